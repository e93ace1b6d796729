// update: the updater program. Started by the release-watch library with an
// updater command line (releasewatch/command_line.h), it fetches one
// package, runs it and ends:
//
//   update check    <server> <token> <versionPath> <target> <appId>
//   update desktop  <server> <token> <versionPath> <target> <minVersion> <versionNo>
//   update download <server> <token> <versionPath> <target> <appId> <rateAddress>
//
// <token> is the placeholder "-" when the release watcher handed the token
// over through a pipe (releasewatch/token_handover.h); in mode download the
// rate service then serves on the listening socket handed over with it.
//
// Fewer than six arguments end it at once with exit code 0 and no log. With
// exactly seven and "desktop" it shows its dialogs (the finish dialog with
// <versionNo>); in every other case the mode runs without windows and the
// program ends when it is done. The exit code is 0 in every mode.
//
// Threads: the GUI thread runs main, the dialogs and the event loop; the
// download thread runs the mode (download_thread.h).
#include <QApplication>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "dialogs.h"
#include "download_thread.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "install.h"
#include "releasewatch/command_line.h"
#include "releasewatch/logger.h"
#include "releasewatch/token_handover.h"
#include "update_notes.h"

namespace {

// Runs f on the GUI thread whenever the download thread emits signal. The
// signal is taken directly on the emitting thread and handed over through
// DvCommon's GUI-thread kit, in the order of emission: a queued connection
// would leave Qt's own bookkeeping of the emission (made on the download
// thread) to be freed on the GUI thread with no order that ThreadSanitizer
// can see. The functions run only while the event loop runs; what is left
// when it has ended is dropped unrun.
template <typename Signal, typename F>
void onGuiThread(updater::DownLoadThread* thread, Signal signal, F f) {
  QObject::connect(
      thread, signal, thread, [f] { dvcommon::postToGuiThread(f); }, Qt::DirectConnection);
}

}  // namespace

int main(int argc, char* argv[]) {
  constexpr int kLeastArguments = 6;
  constexpr int kDesktopArguments = 7;
  constexpr std::chrono::milliseconds kEndPoll{50};
  const int arguments = argc - 1;
  if (arguments < kLeastArguments) return 0;
  // The token handed over apart from the command line, which every local
  // user can read, replaces word 3 (a placeholder then); without a
  // hand-over word 3 is the token. Taken before any thread or package runs.
  static std::string handedOverToken;
  if (std::optional<std::string> token = release_watch::takeHandedOverToken()) {
    handedOverToken = std::move(*token);
    argv[release_watch::UpdaterCommandLine::kToken] = &handedOverToken[0];
  }
  // Download mode's rate socket, bound by the release watcher: made
  // close-on-exec at once, so that no package inherits it.
  updater::useHandedOverRateSocket(release_watch::takeHandedOverRateSocket());
  release_watch::Logger::useUpdaterLogFile();
  // argv[i] for 1..7, the empty text where the command line ends.
  auto arg = [argc, argv](int i) -> const char* { return i < argc ? argv[i] : ""; };

  int result = 0;
  {
    QApplication app(argc, argv);
    dvcommon::installLocalCodePageInQt();
    updater::UpdateDialog updateDialog;
    updater::FinishDialog finishDialog;
    updater::FailedDialog failedDialog;

    std::unique_ptr<updater::DownLoadThread> thread;
    if (arguments == kDesktopArguments && std::strcmp(arg(1), release_watch::kModeDesktop) == 0) {
      const std::vector<std::string> notes = updater::readUpdateInfo();
      updateDialog.show();
      finishDialog.setVersionText(arg(7));
      finishDialog.setUpdateNotes(notes);
      thread.reset(new updater::DownLoadThread(6, arg(1), arg(2), arg(3), arg(4), arg(5), "", ""));
      onGuiThread(thread.get(), &QThread::finished, [&updateDialog] { updateDialog.hide(); });
      onGuiThread(thread.get(), &updater::DownLoadThread::success,
                  [&finishDialog] { finishDialog.show(); });
      onGuiThread(thread.get(), &updater::DownLoadThread::failed,
                  [&failedDialog] { failedDialog.show(); });
    } else {
      thread.reset(
          new updater::DownLoadThread(8, arg(1), arg(2), arg(3), arg(4), arg(5), arg(6), arg(7)));
      onGuiThread(thread.get(), &QThread::finished, [] { QCoreApplication::quit(); });
    }
    thread->start();
    // A thread that could not start never ends the event loop.
    if (thread->isRunning() || thread->isFinished()) {
      result = app.exec();
    } else {
      release_watch::Logger::Instance()->error("the download thread did not start");
    }
    // A mode still waiting for the GUI thread (check mode's box) is released
    // with its box unshown: nothing serves the queued calls any more.
    updater::waitForEnd(*thread, kEndPoll, [] { dvcommon::dropQueuedGuiCalls(); });
  }
  // The rate service's thread still serves and is not stopped: the process
  // ends here without running the static destructors under it.
  std::fflush(stdout);  // the log's console lines
  std::fflush(stderr);
  ::_exit(result);
}
