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
#define KM_QUEUE_TRACE(text, slot, appId)                                               \
  ::dvcommon::writeTraceRecord("[%s-%s] " text "!\n File : %s, FUNC : %s, Line: %d \n", \
                               ::dvcommon::formatLogTime().c_str(), kTraceTag,          \
                               (appId).constData(), "LocalDesktop", slot, __LINE__)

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

// Reports handed over by poll threads, taken by the GUI thread; the call
// handed over to the GUI thread only wakes it.
std::mutex& pendingMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<PendingProgress>& pendingProgress() {
  static std::vector<PendingProgress> pending;
  return pending;
}

// GUI thread: applies the reports handed over so far.
void deliverProgress() {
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

}  // namespace

void postDownloadProgress(const QByteArray& appId, int percent,
                          std::function<void(const QRectF&)> repaint) {
  if (!QCoreApplication::instance()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(pendingMutex());
    wake = pendingProgress().empty();
    pendingProgress().push_back({appId, percent, std::move(repaint)});
  }
  // One wake-up is handed over while reports wait; it is ahead of anything
  // this thread hands over after the report (the completion signals).
  if (wake) dvcommon::postToGuiThread(deliverProgress);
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
  calls().downloadNewSoftByAppId = replacement.downloadNewSoftByAppId
                                       ? replacement.downloadNewSoftByAppId
                                       : release_watch::downloadNewSoftByAppId;
  calls().openApp = replacement.openApp ? replacement.openApp : release_watch::openApp;
}

const ReleaseWatchCalls& releaseWatchCalls() { return calls(); }

void setUpgradeMarker(std::function<void(const QByteArray&)> marker) {
  upgradeMarker() = std::move(marker);
}

void markUpgrading(const QByteArray& appId) {
  if (upgradeMarker()) upgradeMarker()(appId);
}

void setRepaintSource(QObject* page) { repaintPage().store(page); }

void dropRepaintSource(QObject* page) { repaintPage().compare_exchange_strong(page, nullptr); }

QObject* repaintSource() { return repaintPage().load(); }

}  // namespace desk
