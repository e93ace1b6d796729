/*
 * Keeps process-wide state for store downloads: a mutex-guarded multimap of StoreItems keyed by
 * app id, through which state and progress reach every item showing the same app; per-app and
 * total counts of running downloads; and replaceable hooks into the release watcher and an upgrade
 * marker. Progress posted from a poll thread is queued to the application object's thread before
 * any item is touched.
 */
#include "store/DownloadQueue.h"

#include <QCoreApplication>
#include <QHash>

#include "releasewatch/releasewatch.h"
#include "store/StoreItem.h"

namespace desk {

// The total of runningByApp's counts, changed only under runningMutex; atomic so that readers need
// not take the lock.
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
  // Null when no item has the app id; with several, whichever the hash finds first.
  return it == m_items.constEnd() ? nullptr : it.value();
}

void StoreItemTable::remove(StoreItem* item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only this pointer's entry goes; other items of the same app stay listed.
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
  // Every item of the app, item itself included when listed, takes item's state and redraws.
  for (StoreItem* other : storeItemsByAppId.items(item->appId())) {
    other->setState(item->state());
    other->refreshState();
  }
}

void adoptAppState(StoreItem* item) {
  // item takes each listed state in turn and so ends with the last one the table returns.
  for (StoreItem* other : storeItemsByAppId.items(item->appId())) {
    item->setState(other->state());
    item->refreshState();
  }
}

StoreItem* firstWaitingItem(const QByteArray& appId) {
  for (StoreItem* item : storeItemsByAppId.items(appId)) {
    if (item->state() == StoreItem::kWaiting) return item;
  }
  return nullptr;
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
  std::lock_guard<std::mutex> lock(runningMutex());
  // operator[] starts a new app at 0, so its first start counts 1.
  ++runningByApp()[appId];
  ++runningDownloads;
}

bool downloadEnded(const QByteArray& appId) {
  std::lock_guard<std::mutex> lock(runningMutex());
  auto it = runningByApp().find(appId);
  // An end with no start on record, for example after clearRunningDownloads, returns false and
  // leaves the total alone. Two starts of one app give 2; two ends erase it; a third end returns
  // false.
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

void postDownloadProgress(const QByteArray& appId, int percent, std::function<void(const QRectF&)> repaint) {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object the progress is dropped.
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [appId, percent, repaint = std::move(repaint)] {
        // Items are looked up when the queued call runs, not when it was posted.
        for (StoreItem* item : storeItemsByAppId.items(appId)) {
          item->setProgress(percent);
          if (repaint) repaint(item->buttonSceneRect());
        }
      },
      Qt::QueuedConnection);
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
}  // namespace

void setReleaseWatchCalls(const ReleaseWatchCalls& replacement) {
  // Each empty member restores its release_watch default, so a partial replacement keeps the other
  // call.
  calls().downloadNewSoftByAppId = replacement.downloadNewSoftByAppId ? replacement.downloadNewSoftByAppId
                                                                      : release_watch::downloadNewSoftByAppId;
  calls().openApp = replacement.openApp ? replacement.openApp : release_watch::openApp;
}

const ReleaseWatchCalls& releaseWatchCalls() { return calls(); }

void setUpgradeMarker(std::function<void(const QByteArray&)> marker) { upgradeMarker() = std::move(marker); }

void markUpgrading(const QByteArray& appId) {
  // Without a marker nothing happens.
  if (upgradeMarker()) upgradeMarker()(appId);
}

}  // namespace desk
