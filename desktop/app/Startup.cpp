#include "app/Startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/KelmoraNet.h"
#include "app/MemberInfoPage.h"
#include "app/NoticeBanner.h"
#include "app/SingleInstance.h"
#include "core/DeskTrace.h"
#include "core/ProgramObjects.h"
#include "dvcommon/DvPaths.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/MaskSecret.h"
#include "dvcommon/QtNetworkThread.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "signon/CSignonMgr.h"

namespace desk {
namespace {

// How long the end of the program waits for notice queries and for a version
// check still under way.
constexpr std::chrono::seconds kEndWait{5};

// How long the end of the program waits for Qt's network thread, which the
// web pages start, after Qt's own wait of 5 s (dvcommon/QtNetworkThread.h).
constexpr std::chrono::seconds kNetworkThreadEndWait{60};

// Ends the program without the teardown of what its threads still use
// (std::_Exit): for an end under a thread that still runs. The session
// block, which holds the last token, is removed first: the exit skips the
// sign-on manager's end, which would remove it.
[[noreturn]] void endWithoutTeardown() {
  CSignonMgr::removeSessionBlock();
  // Only the standard streams: fflush(nullptr) would wait for the lock of
  // every stream, that of a file a stuck thread is writing among them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// The forced end of the wait for Qt's network thread: a teardown under it
// would crash the program at its end.
[[noreturn]] void endWithNetworkThreadRunning() {
  KM_TRACE(
      "[Error] Qt's network thread still runs %lld s after Qt's own wait at the end; the "
      "program ends without its teardown",
      static_cast<long long>(kNetworkThreadEndWait.count()));
  endWithoutTeardown();
}

// SIGTERM and SIGINT end the event loop as a quit does, so that the
// program-wide objects end in order (the user is logged out).
int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  (void)!::write(g_stopPipe[1], &byte, 1);
}

void quitOnStopSignals(QApplication* app) {
  if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_stopPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
    char byte;
    while (::read(g_stopPipe[0], &byte, 1) > 0) {
    }
    requestQuit();
  });
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

std::optional<CommandLineSignOn> commandLineSignOn(int argc, char** argv) {
  if (argc <= 1 || !argv || !argv[1]) return std::nullopt;
  CommandLineSignOn signOn;
  signOn.user = dvcommon::fromLocal(argv[1]);
  if (argc > 2 && argv[2]) signOn.token = dvcommon::fromLocal(argv[2]);
  return signOn;
}

int desktopMain(int argc, char** argv) {
  // One instance per user: a later start brings the first one forward.
  SingleInstance instance;
  const SingleInstance::Lock lock = instance.acquire();
  if (lock == SingleInstance::Lock::HeldElsewhere) {
    const SingleInstance::Answer answer = SingleInstance::askRunningInstance();
    if (answer == SingleInstance::Answer::InTray) {
      QApplication app(argc, argv);
      showInTrayNotice();
    } else if (answer == SingleInstance::Answer::Unreachable) {
      // A desktop runs, but it cannot be asked: a second one would share
      // its config.db and hub session.
      QApplication app(argc, argv);
      showAlreadyRunningNotice();
    }
    if (answer != SingleInstance::Answer::None) return -1;
  }

  setProgramFolder(dvcommon::programFolder());
  QApplication app(argc, argv);
  // Before the web pages make their network access managers: the end then
  // waits for Qt's network thread after Qt's own wait.
  const bool awaitsNetworkThread =
      dvcommon::awaitQtNetworkThreadAtEnd(kNetworkThreadEndWait, endWithNetworkThreadRunning);
  dvcommon::installLocalCodePageInQt();
  QApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, true);
  quitOnStopSignals(&app);
  KM_TRACE("[In] Desktop start in %s with %d arguments", programFolder().c_str(), argc - 1);
  if (!awaitsNetworkThread)
    KM_TRACE(
        "[Error] Qt's network thread ran before the window was made; the end does not wait "
        "for it");
  if (lock == SingleInstance::Lock::Unavailable) {
    KM_TRACE(
        "[Error] No single-instance lock (%s): this desktop does not keep others from starting",
        instance.unavailableReason().c_str());
  } else if (lock == SingleInstance::Lock::Acquired) {
    // The one desktop of the user: member pages still there were left by one
    // that was killed, and they hold the password.
    MemberInfoPages::removeLeftPages();
  }

  // config.db before anything else: one that this user may not open or
  // write, or that cannot be opened now, ends the program here, left as it
  // is (its box has said why).
  if (const std::optional<ConfigRefusal>& refusal = LocalConfigDb::instance().refusal()) {
    KM_TRACE("[Out] Desktop end: config.db cannot be opened %s",
             refusal->forNow ? "now" : "by this user");
    return 1;
  }

  {
    KelmoraNet window(nullptr);
    // A quit asked for while the window was built (the version check of a
    // start-up sign-on) ends the program here.
    if (!quitRequested()) {
      if (const std::optional<CommandLineSignOn> signOn = commandLineSignOn(argc, argv)) {
        KM_TRACE("[In] Command-line sign-on of %s with token %s",
                 dvcommon::toLocalString(signOn->user).c_str(),
                 dvcommon::maskSecret(dvcommon::toLocalString(signOn->token)).c_str());
        window.commandLineLogin(signOn->user, signOn->token);
      }
      instance.mark([&window] { return bringForward(&window); });
      window.show();
      KM_TRACE("[In] Main window shown");
      if (!quitRequested()) app.exec();
    }
    // The program ends from here on: a modal dialog that the end opens (the
    // logout below turns the sign-on dialog back to its login page, which may
    // tell of a member without organisation in a box) must not wait for a
    // user. The event loop's return has made its loops willing to run again;
    // exit marks them as ending once more, so that every one started from
    // now on returns at once.
    QCoreApplication::exit(0);
  }
  // The program-wide objects end here, before main returns: the user is
  // logged out, the stubs go and the hub client ends; notice queries still
  // under way then fail at once.
  AppStoreService& service = AppStoreService::instance();
  service.end();
  waitForNoticeQueries(kEndWait);
  // A quit during a version check left the check running (it may have been
  // waiting for the network or for this thread).
  const bool checksEnded = service.endVersionChecks(kEndWait);
  if (!checksEnded) KM_TRACE("[Error] A version check still runs; the program ends without it");
  KM_TRACE("[Out] Desktop end");
  // A check that still waits (for the update server) would run on into the
  // teardown of what it uses: the program ends without it.
  if (!checksEnded) endWithoutTeardown();
  return 0;
}

}  // namespace desk
