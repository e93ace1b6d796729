// The desktop's download queue: the app downloads that store items started
// and that have not ended (at most MaxRunningDownloads at once), the apps
// waiting for a free slot, and the table of every store item by app id.
//
// A download is carried out by the release watcher; its reports reach the
// desktop on the release watcher's poll threads (the download-rate
// callback). What each side may touch:
//
//   GUI thread   everything: the store items, storeItemsByAppId,
//                waitingApps, autoUpdateCopy, downloadStarted.
//   poll thread  runningDownloads (read), downloadEnded, postDownloadProgress.
//                It never dereferences a StoreItem: the progress step is
//                posted to the GUI thread, where it finds the app's items in
//                the table as the table stands then.
//
// The GUI thread's functions below check their thread (dvcommon/GuiThread.h).
//
// Locks: the table's mutex and the running count's mutex are leaves, never
// held together and never held while a store item runs code.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMultiHash>
#include <QRectF>

#include <atomic>
#include <functional>
#include <mutex>

class QObject;

namespace desk {

class StoreItem;

// Downloads at once; a request beyond this waits in waitingApps.
constexpr int MaxRunningDownloads = 5;

// Downloads that store items started and that have not ended: raised on the
// GUI thread by downloadStarted, lowered once per download by downloadEnded.
extern std::atomic<int> runningDownloads;

// The app ids waiting for a free slot, first in first out. An app shown by
// several store items is queued once per item (the next-download step drops
// the surplus). GUI thread.
extern QList<QByteArray> waitingApps;

// The desktop's copy of the auto-update switch (config.db "autoupdate"; a
// missing key, -1, counts as on): upgrades are offered only while it is not
// 0. Reloaded by each category menu entry. GUI thread.
extern int autoUpdateCopy;

// Every store item that a store page built, by app id, the newest first. A
// page inserts each item right after adoptAppState; an item leaves the table
// when it is destroyed; the page reset empties it (without deleting items).
// The table is guarded so that a stray read from another thread is no data
// race, but its items may only be used on the GUI thread.
class StoreItemTable {
 public:
  // Files item under its app id, before the app's earlier items.
  void insert(StoreItem* item);
  // The items of appId, newest first.
  QList<StoreItem*> items(const QByteArray& appId) const;
  // The first item of appId (the newest), or null.
  StoreItem* first(const QByteArray& appId) const;
  // Takes every entry of item out (its destructor).
  void remove(StoreItem* item);
  void clear();
  int size() const;

 private:
  mutable std::mutex m_mutex;
  QMultiHash<QByteArray, StoreItem*> m_items;
};
extern StoreItemTable& storeItemsByAppId;

// Every item of the given item's app takes its state (and refreshes its
// button and action to match).
void syncAppState(StoreItem* item);
// A new item takes the state of the app's items already in the table (a new
// item of an app that is downloading shows "下载中" at once).
void adoptAppState(StoreItem* item);

// ---- the count of running downloads

// A download of appId started (GUI thread): runningDownloads rises by one.
void downloadStarted(const QByteArray& appId);
// A download of appId reported its end (any thread): runningDownloads falls
// by one, exactly once per started download. A further end of an app with no
// download left running changes nothing and gives false.
bool downloadEnded(const QByteArray& appId);
// Forgets every running download (tests, between cases).
void clearRunningDownloads();

// ---- reports from a poll thread

// From any thread: on the GUI thread, sets percent as the progress of every
// store item of appId that the table holds then, and calls repaint with each
// item's button rectangle in scene coordinates (the my-desktop page emits
// updateRectF with it). An app without store items changes nothing. Handed
// over (dvcommon::postToGuiThread) in order with what the same thread hands
// over after it.
void postDownloadProgress(const QByteArray& appId, int percent,
                          std::function<void(const QRectF&)> repaint);

// The first store item of appId in state 6 ("等待"), in the table's order;
// null when there is none (the next-download step).
StoreItem* firstWaitingItem(const QByteArray& appId);

// ---- the end of a download (GUI thread; the my-desktop page's slots)

// After a failed download or installation: the app's store items offer
// "打开" while the app is still installed (a failed upgrade leaves the old
// version), else "下载".
void resetAppItems(const QByteArray& appId);

// Starts at most one waiting download, the last step of both completion
// slots: the first queued app that still has an item in state 6 ("等待")
// runs that item's request; a first entry without one is dropped with the
// "Falied Waiting App" trace, further such entries silently. A request that
// could not start (no login, or refused by the release watcher: its message
// shown and the app out of the queue) frees no slot of its own, so the step
// goes on with the next entry. Each entry leaves the queue before its
// request runs (a request may queue the app anew, or show a box whose event
// loop runs other completions). slot names the trace records' function;
// traceWaiting writes the "Waiting App" record of the first entry (the
// install completion does).
void startNextWaitingDownload(const char* slot, bool traceWaiting);

// A start from the queue that could not run: every item of appId still in
// state 6 ("等待") returns to the state it has without the queue
// (StoreItem::setOwnState), enabled. Items of the app in other states are
// left as they are.
void releaseWaitingItems(const QByteArray& appId);

// ---- what a request calls outside the store

// The release watcher's calls as the store makes them: the download request
// (release_watch::downloadNewSoftByAppId) and the pending-update test
// (release_watch::openApp). Tests replace them; null restores the release
// watcher's own.
struct ReleaseWatchCalls {
  int (*downloadNewSoftByAppId)(const char* appId, const char* installFolder) = nullptr;
  int (*openApp)(const char* appId) = nullptr;
};
void setReleaseWatchCalls(const ReleaseWatchCalls& calls);
const ReleaseWatchCalls& releaseWatchCalls();

// The my-desktop page's mark of an app being upgraded
// (LocalDesktop::setAppUpgrading): run by a started upgrade with the app id.
// Set by the page when it is built; nothing runs while it is unset.
void setUpgradeMarker(std::function<void(const QByteArray& appId)> marker);
// Runs the marker with appId (a started upgrade).
void markUpgrading(const QByteArray& appId);

// The my-desktop page as the source of the download repaints: its signal
// updateRectF(QRectF&) carries a download's button rectangle, which each store
// scene follows from its start (MainScene). The page sets itself when it is
// built and drops itself when it goes (a later page stays); null before.
// Any thread.
void setRepaintSource(QObject* page);
void dropRepaintSource(QObject* page);
QObject* repaintSource();

}  // namespace desk
