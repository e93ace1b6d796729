#include "ui/DownloadQueue.h"

#include <QCoreApplication>
#include <QHash>
#include <QObject>

#include <vector>

#include "core/DeskTrace.h"
#include "dvcommon/GuiThread.h"
#include "model/LocalApps.h"
#include "releasewatch/releasewatch.h"
#include "ui/StoreItem.h"

namespace desk {

std::atomic<int> runningDownloads{0};
QList<QByteArray> waitingApps;
int autoUpdateCopy = 1;
// Never destroyed: items that a scene deletes at program exit still leave it.
StoreItemTable& storeItemsByAppId = *new StoreItemTable;

// ---- StoreItemTable

void StoreItemTable::insert(StoreItem* item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_items.insert(item->appId(), item);
}

QList<StoreItem*> StoreItemTable::items(const QByteArray& appId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_items.values(appId);
}

StoreItem* StoreItemTable::first(const QByteArray& appId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_items.constFind(appId);
  return it == m_items.constEnd() ? nullptr : it.value();
}

void StoreItemTable::remove(StoreItem* item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_items.remove(item->appId(), item);
}

void StoreItemTable::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_items.clear();
}

int StoreItemTable::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_items.size();
}

// ---- states across the items of one app

void syncAppState(StoreItem* item) {
  for (StoreItem* other : storeItemsByAppId.items(item->appId())) {
    other->setState(item->state());
    other->refreshState();
  }
}

void adoptAppState(StoreItem* item) {
  DV_ASSERT_GUI_THREAD();
  for (StoreItem* other : storeItemsByAppId.items(item->appId())) {
    item->setState(other->state());
    item->refreshState();
    // A download in progress shows its share on the new item too.
    item->setProgress(other->button()->progress());
  }
}

StoreItem* firstWaitingItem(const QByteArray& appId) {
  DV_ASSERT_GUI_THREAD();
  for (StoreItem* item : storeItemsByAppId.items(appId)) {
    if (item->state() == StoreItem::kWaiting) return item;
  }
  return nullptr;
}

// ---- the end of a download

void resetAppItems(const QByteArray& appId) {
  DV_ASSERT_GUI_THREAD();
  const bool stillInstalled = localApps().find(appId).has_value();
  for (StoreItem* item : storeItemsByAppId.items(appId)) {
    if (stillInstalled) {
      item->setOpen();
    } else {
      item->setDownload();
    }
  }
}

// The records of the my-desktop page's slots: File "LocalDesktop", FUNC the
// slot.
#define KM_QUEUE_TRACE(text, slot, appId)                                                                   \
  ::dvcommon::writeTraceRecord("[%s-%s] " text "!\n File : %s, FUNC : %s, Line: %d \n",                     \
                               ::dvcommon::formatLogTime().c_str(), kTraceTag, (appId).constData(), "LocalDesktop", \
                               slot, __LINE__)

void startNextWaitingDownload(const char* slot, bool traceWaiting) {
  DV_ASSERT_GUI_THREAD();
  bool firstEntry = true;
  while (!waitingApps.isEmpty()) {
    const QByteArray appId = waitingApps.takeFirst();
    if (firstEntry && traceWaiting) KM_QUEUE_TRACE("[In] Waiting App:  %s", slot, appId);
    StoreItem* item = firstWaitingItem(appId);
    if (!item) {
      if (firstEntry) KM_QUEUE_TRACE("[In] Falied Waiting App:  %s", slot, appId);
      firstEntry = false;
      continue;
    }
    firstEntry = false;
    if (item->startFromQueue()) return;
  }
}

void releaseWaitingItems(const QByteArray& appId) {
  DV_ASSERT_GUI_THREAD();
  for (StoreItem* item : storeItemsByAppId.items(appId)) {
    if (item->state() == StoreItem::kWaiting) item->setOwnState();
  }
}

// ---- running downloads

namespace {
std::mutex& runningMutex() {
  static std::mutex mutex;
  return mutex;
}
// Started and not yet ended downloads per app (an app may run twice when
// the pages were reloaded meanwhile). Under runningMutex.
QHash<QByteArray, int>& runningByApp() {
  static QHash<QByteArray, int> running;
  return running;
}
}  // namespace

void downloadStarted(const QByteArray& appId) {
  DV_ASSERT_GUI_THREAD();
  std::lock_guard<std::mutex> lock(runningMutex());
  ++runningByApp()[appId];
  ++runningDownloads;
}

bool downloadEnded(const QByteArray& appId) {
  std::lock_guard<std::mutex> lock(runningMutex());
  auto it = runningByApp().find(appId);
  if (it == runningByApp().end()) return false;
  if (--it.value() == 0) runningByApp().erase(it);
  --runningDownloads;
  return true;
}

void clearRunningDownloads() {
  std::lock_guard<std::mutex> lock(runningMutex());
  runningByApp().clear();
  runningDownloads = 0;
}

// ---- progress from a poll thread

namespace {

struct PendingProgress {
  QByteArray appId;
  int percent;
  std::function<void(const QRectF&)> repaint;
};

// Reports handed over by poll threads, taken by the GUI thread. Everything
// they carry passes this lock (which the thread sanitizer sees, unlike Qt's
// own lock of its posted events); the queued call only wakes the GUI thread.
std::mutex& pendingMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<PendingProgress>& pendingProgress() {
  static std::vector<PendingProgress> pending;
  return pending;
}

// Lives on the GUI thread; deliver() applies the reports handed over so far.
class ProgressInbox : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void deliver() {
    std::vector<PendingProgress> batch;
    {
      std::lock_guard<std::mutex> lock(pendingMutex());
      batch.swap(pendingProgress());
    }
    for (const PendingProgress& report : batch) {
      for (StoreItem* item : storeItemsByAppId.items(report.appId)) {
        item->setProgress(report.percent);
        if (report.repaint) report.repaint(item->buttonSceneRect());
      }
    }
  }
};

ProgressInbox* progressInbox() {
  static ProgressInbox* const inbox = [] {
    auto* made = new ProgressInbox;
    made->moveToThread(QCoreApplication::instance()->thread());
    return made;
  }();
  return inbox;
}

}  // namespace

void postDownloadProgress(const QByteArray& appId, int percent, std::function<void(const QRectF&)> repaint) {
  if (!QCoreApplication::instance()) return;
  ProgressInbox* inbox = progressInbox();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(pendingMutex());
    // One wake-up is queued while reports wait; it is ahead of anything
    // this thread queues after the report (the completion signals).
    wake = pendingProgress().empty();
    pendingProgress().push_back({appId, percent, std::move(repaint)});
  }
  if (wake) QMetaObject::invokeMethod(inbox, "deliver", Qt::QueuedConnection);
}

// ---- outside calls

namespace {
ReleaseWatchCalls& calls() {
  static ReleaseWatchCalls current{release_watch::downloadNewSoftByAppId, release_watch::openApp};
  return current;
}
std::function<void(const QByteArray&)>& upgradeMarker() {
  static std::function<void(const QByteArray&)> marker;
  return marker;
}
std::atomic<QObject*>& repaintPage() {
  static std::atomic<QObject*> page{nullptr};
  return page;
}
}  // namespace

void setReleaseWatchCalls(const ReleaseWatchCalls& replacement) {
  calls().downloadNewSoftByAppId = replacement.downloadNewSoftByAppId ? replacement.downloadNewSoftByAppId
                                                                      : release_watch::downloadNewSoftByAppId;
  calls().openApp = replacement.openApp ? replacement.openApp : release_watch::openApp;
}

const ReleaseWatchCalls& releaseWatchCalls() { return calls(); }

void setUpgradeMarker(std::function<void(const QByteArray&)> marker) { upgradeMarker() = std::move(marker); }

void markUpgrading(const QByteArray& appId) {
  if (upgradeMarker()) upgradeMarker()(appId);
}

void setRepaintSource(QObject* page) { repaintPage().store(page); }

void dropRepaintSource(QObject* page) { repaintPage().compare_exchange_strong(page, nullptr); }

QObject* repaintSource() { return repaintPage().load(); }

}  // namespace desk

#include "DownloadQueue.moc"
