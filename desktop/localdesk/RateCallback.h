// The download-rate callback and its hand-over to the GUI thread.
//
// updateInfo runs on the release watcher's poll threads, one call at a time
// under rateInfoMutex. It never touches a store item itself: the progress
// step is handed over to the GUI thread (dvcommon/GuiThread.h), and a
// download's final report lowers runningDownloads (atomic, once per
// download) and reaches the page through the queued signals of CallBackObj,
// which are emitted on the GUI thread, handed over after the progress.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>

#include <string>

#include "releasewatch/releasewatch.h"

namespace desk {

class CallBackObj : public QObject {
  Q_OBJECT
 public:
  // The program's one instance, made with the program's globals.
  static CallBackObj& instance();

  // Hands addApp_sl over to the GUI thread, then reports the download to the
  // app-store service on the calling thread and waits for the answer.
  void emitAddApp(const std::string& appId);
  // Hands resetApp_sl over to the GUI thread.
  void emitResetApp(const std::string& appId);

 signals:
  void addApp_sl(QByteArray appId);
  void resetApp_sl(QByteArray appId);
};

// Held by updateInfo for its whole run; the GUI thread never takes it.
QMutex& rateInfoMutex();

// The desktop's DownloadRateCallback.
void updateInfo(release_watch::RateInfo& info);

}  // namespace desk
