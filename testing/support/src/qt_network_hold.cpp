// kelmora-qt-network-hold: a library that a test preloads (LD_PRELOAD) into
// a Qt program of the build so that Qt's network thread ("Qt bearer
// thread", dvcommon/QtNetworkThread.h) is late at the program's end, as it
// is by chance on a loaded machine, and a program that does not wait for it
// crashes for certain instead of now and then (testsupport/qt_network_hold.h
// names its lines and its environment).
//
// The hold: at the end, Qt's post routine for its network object (in
// ~QApplication) asks the network thread to delete that object
// (deleteLater: a DeferredDelete event to the object, a
// QNetworkConfigurationManagerPrivate, which lives in that thread) and
// waits 5 s at most for the thread to end. Qt calls its event-notify
// callbacks (QInternal::EventNotifyCallback, data[0] the receiver, data[1]
// the QEvent) in every thread that delivers an event, its daemon threads
// such as this one too, and a callback may be registered before any
// application object exists. The library's callback, in the thread whose
// kernel name is dvcommon::kQtNetworkThreadName, holds that one event
// kHoldMs (8 s) before the thread delivers it: past Qt's wait, within the
// program's own wait (60 s in the desktop, testsupport::kEventWait in the
// GUI test main), and records how long the hold took. A program that waits
// sees the thread delete the object and end, then returns from main and
// ends as usual.
//
// The teardown: a program that does not wait returns from main with the
// thread still held; exit() then runs the exit handlers in the reverse
// order of their registration, those that destroy Qt's global objects
// (registered when each was first used, after this library's constructor)
// before this library's own, registered first. That handler lets the
// thread go on and gives it 3 s: the thread deletes its object among the
// destroyed globals (the object's destructor unloads Qt's bearer plugins)
// and the process ends by SIGSEGV, as it would under load.
//
// The library takes LD_PRELOAD out of the environment at its start, so
// that the programs the program starts (a browser, an updater) run without
// it. It holds at most once. Not built for the sanitizer builds.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QEvent>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dvcommon/QtNetworkThread.h"
#include "testsupport/qt_network_hold.h"

namespace {

using namespace std::chrono_literals;
namespace hold = testsupport::qtnetworkhold;

// The class of the object that Qt's end asks the thread to delete.
constexpr char kNetworkObjectClass[] = "QNetworkConfigurationManagerPrivate";

// How long the teardown gives the thread it let go.
constexpr auto kAfterLetGo = 3s;

// The file of the lines (empty: standard error); read at the start. A plain
// array: the constructor below may run before the library's dynamic
// initialisation.
char g_record[4096] = {};

std::atomic<bool> g_holdTaken{false};  // the one hold began
std::atomic<bool> g_held{false};       // the thread waits in the hold now
std::atomic<bool> g_letGo{false};      // the teardown ends the hold

// One line, with write(2) only: the exit handler and the held thread write
// while the program tears its streams down.
void record(const char* line) {
  const bool toFile = g_record[0] != '\0';
  const int fd =
      toFile ? ::open(g_record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : STDERR_FILENO;
  if (fd < 0) return;
  const std::string text =
      (toFile ? std::string() : std::string("kelmora-qt-network-hold: ")) + line + "\n";
  (void)!::write(fd, text.data(), text.size());
  if (toFile) ::close(fd);
}

bool isNetworkThread() {
  thread_local const bool is = [] {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    return std::strcmp(name, dvcommon::kQtNetworkThreadName) == 0;
  }();
  return is;
}

// Qt's event-notify callback: called for every event of every thread, the
// event not yet delivered. Never handles an event itself (returns false).
bool holdNetworkThread(void** data) {
  if (!isNetworkThread()) return false;
  const auto* receiver = static_cast<const QObject*>(data[0]);
  const auto* event = static_cast<const QEvent*>(data[1]);
  if (event->type() != QEvent::DeferredDelete || receiver == nullptr ||
      std::strcmp(receiver->metaObject()->className(), kNetworkObjectClass) != 0)
    return false;
  if (g_holdTaken.exchange(true)) return false;
  g_held = true;
  record(hold::kHeld);
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + std::chrono::milliseconds(hold::kHoldMs);
  while (!g_letGo && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!g_letGo) {
    // The length as it was, for the tests to hold against kHoldMs: a hold
    // that ended early would let a program that does not wait end well.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    record((hold::kWentOn + std::to_string(took.count()) + hold::kWentOnUnit).c_str());
  }
  g_held = false;
  return false;
}

void letGoAtTeardown() {
  if (!g_held) return;
  record(hold::kLetGo);
  g_letGo = true;
  std::this_thread::sleep_for(kAfterLetGo);
}

__attribute__((constructor)) void start() {
  if (const char* path = std::getenv(hold::kRecordVariable))
    std::strncpy(g_record, path, sizeof g_record - 1);
  ::unsetenv("LD_PRELOAD");
  // The handler first: Qt's global objects that the callback's registration
  // makes come after it, and go before it at the teardown.
  std::atexit(letGoAtTeardown);
  QInternal::registerCallback(QInternal::EventNotifyCallback, holdNetworkThread);
}

}  // namespace
