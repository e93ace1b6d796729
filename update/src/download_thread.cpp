// The download thread, the three modes and the information box of check
// mode.
#include "download_thread.h"

#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>

#include <cstring>

#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "install.h"
#include "releasewatch/command_line.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "update_notes.h"

namespace updater {

namespace {

constexpr char kNull[] = "null";

void logError(const std::string& text) { release_watch::Logger::Instance()->error(text); }

bool empty(const char* text) { return !text || !*text; }

const char* orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

DownLoadThread::DownLoadThread(int count, const char* mode, const char* a2, const char* a3,
                               const char* a4, const char* a5, const char* a6, const char* a7,
                               QObject* parent)
    : QThread(parent),
      count_(count),
      mode_(orEmpty(mode)),
      a2_(orEmpty(a2)),
      a3_(orEmpty(a3)),
      a4_(orEmpty(a4)),
      a5_(orEmpty(a5)),
      a6_(orEmpty(a6)),
      a7_(orEmpty(a7)) {
  DV_ASSERT_GUI_THREAD();
}

void DownLoadThread::run() {
  if (std::strcmp(mode_, release_watch::kModeDesktop) == 0) {
    if (runDesktopMode(a2_, a3_, a4_, a5_) == 1) {
      emit success();
    } else {
      emit failed();
    }
  }
  if (std::strcmp(mode_, release_watch::kModeCheck) == 0) runCheckMode(a6_, a2_, a3_, a4_, a5_);
  if (std::strcmp(mode_, release_watch::kModeDownload) == 0)
    runDownloadMode(a6_, a2_, a3_, a4_, a5_, a7_);
  runEnded_.store(true, std::memory_order_release);
}

bool waitForEnd(DownLoadThread& thread, std::chrono::milliseconds endPoll,
                const std::function<void()>& whileWaiting) {
  const unsigned long pollMs = static_cast<unsigned long>(endPoll.count());
  while (!thread.wait(pollMs)) {
    if (whileWaiting) whileWaiting();
  }
  // wait() has seen the end; run() sets its flag before it returns, so a
  // flag still unset now is never set.
  if (thread.runEnded()) return true;
  logError("the download thread ended without running");
  return false;
}

int runCheckMode(const char* appId, const char* server, const char* token, const char* versionPath,
                 const char* exePath) {
  if (empty(server) || empty(token) || empty(versionPath) || empty(exePath)) {
    logError("params is null");
    return 0;
  }
  const int result = downloadAndInstall(server, token, versionPath, exePath, kNull, kNull);
  // The app may start again, whatever came of its update. The flag lies
  // where the release watcher put it; its side record goes with it.
  const std::string flag = filesFolder() + release_watch::kFlagFilePrefix + orEmpty(appId);
  ::unlink(flag.c_str());
  ::unlink(release_watch::updaterRecordPath(flag).c_str());
  if (result != 1) showInfoBox(dvcommon::utf8ToLocal(kCheckFailedText));
  return 1;
}

int runDownloadMode(const char* appId, const char* server, const char* token,
                    const char* versionPath, const char* exePath, const char* rateAddress) {
  if (empty(server) || empty(token) || empty(versionPath) || empty(exePath)) {
    logError("params have null");
    return 0;
  }
  downloadAndInstall(server, token, versionPath, exePath, orEmpty(appId), orEmpty(rateAddress));
  return 1;
}

int runDesktopMode(const char* server, const char* token, const char* versionPath,
                   const char* exePath) {
  if (empty(server) || empty(token) || empty(versionPath) || empty(exePath)) {
    logError("params have null");
    return 0;
  }
  if (downloadAndInstall(server, token, versionPath, exePath, kNull, kNull) == 1) return 1;
  logError("download failed!");
  return 0;
}

void showInfoBox(std::string text) {
  // Nothing is shown without an application, or when the program's end
  // drops the box unshown.
  dvcommon::runOnGuiThread([&text] {
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), dvcommon::fromLocal(text),
                    QMessageBox::NoButton);
    // Two buttons of no standard role, as the old form of the box made them:
    // the first is the default, and Escape closes nothing.
    QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::ActionRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::ActionRole);
    box.setDefaultButton(ok);
    box.exec();
  });
}

}  // namespace updater
