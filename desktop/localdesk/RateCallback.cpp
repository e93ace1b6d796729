#include "localdesk/RateCallback.h"

#include <QString>

#include "dvcommon/GuiThread.h"
#include "localdesk/LocalDesktop.h"
#include "localdesk/LocalTrace.h"
#include "service/AppStoreService.h"
#include "ui/DownloadQueue.h"

namespace desk {

CallBackObj& CallBackObj::instance() {
  static CallBackObj object;
  return object;
}

// The signals are emitted on the GUI thread, handed over after the
// download's progress, whose queued slots then run after that progress.
void CallBackObj::emitAddApp(const std::string& appId) {
  const QByteArray id = QByteArray::fromStdString(appId);
  dvcommon::postToGuiThread([this, id] { emit addApp_sl(id); });
  AppStoreService::instance().appDnloadsPlus(QString::fromStdString(appId));
}

void CallBackObj::emitResetApp(const std::string& appId) {
  const QByteArray id = QByteArray::fromStdString(appId);
  dvcommon::postToGuiThread([this, id] { emit resetApp_sl(id); });
}

QMutex& rateInfoMutex() {
  static QMutex mutex;
  return mutex;
}

namespace {

// A download's final report: its slot is free again (once per download).
void endDownload(const std::string& appId) {
  downloadEnded(QByteArray::fromStdString(appId));
  LOCALDESK_TRACE("updateInfo", "[Downling Count] =======>> %d", runningDownloads.load());
}

}  // namespace

void updateInfo(release_watch::RateInfo& info) {
  QMutexLocker lock(&rateInfoMutex());
  // The record comes from outside: its id is read up to the array's end.
  const std::string appId(info.appId, strnlen(info.appId, sizeof(info.appId)));
  LOCALDESK_TRACE("updateInfo", "[In] App download AppID: %s state: %d  progress :%d zipState : %d",
                  appId.c_str(), info.state, info.persent, info.unzip_state);
  if (info.state != 0) {
    endDownload(appId);
    CallBackObj::instance().emitResetApp(appId);
  } else if (info.persent != 100) {
    // Store items belong to the GUI thread: the progress and the repaint are
    // handed over there, in order with the outcome signals.
    postDownloadProgress(QByteArray::fromStdString(appId), info.persent, [](const QRectF& button) {
      if (LocalDesktop* page = LocalDesktop::instance()) {
        QRectF rect = button;
        emit page->updateRectF(rect);
      }
    });
  } else if (info.unzip_state == 0) {
    endDownload(appId);
    CallBackObj::instance().emitAddApp(appId);
  } else if (info.unzip_state == 1) {
    endDownload(appId);
    CallBackObj::instance().emitResetApp(appId);
  }
}

}  // namespace desk
