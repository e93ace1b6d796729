// A program for the tests of the wait for Qt's network thread at the end
// (qt_network_thread_tests.cpp): a QCoreApplication, the wait's call and a
// network access manager, in the order and with the delay that argv[1]
// names:
//   idle    the call (bound 1 s), no network access manager
//   prompt  the call, then a network access manager
//   late    as prompt; at the end Qt's network thread is held 8 s, so that
//           it deletes its manager object after Qt's own wait of 5 s
//   never   as prompt, the call with a bound of 1 s; the thread is held
//           until the process's teardown
//   first   a network access manager, then the call (bound 1 s)
// It prints one line for each step:
//   call added | call refused
//   network thread runs         once a network access manager was made
//   held                        the thread is held (printed by it)
//   held 8 s                    the thread goes on after 8 s
//   returned: no network thread | returned: network thread runs
//                               main returns, the application ended
//   forced end                  the wait's forced end, which exits 3
// Exit 0 after main returned, 2 on a wrong command line.
//
// The hold: a post routine added after the network access manager was made
// runs before Qt's own (Qt runs them in the reverse order of their
// addition) and arms it; the next event that Qt's network thread delivers
// then waits in Qt's event-notify callback, which Qt calls in every thread
// that delivers an event, its daemon threads too. That event is the delete
// that Qt's routine asks for next, or one before it: either way the delete
// comes after the hold.
//
// An exit handler registered first of all lets a thread still held go on
// at the teardown and gives it 3 s: exit handlers run in the reverse order
// of their registration, so this one runs after those that destroyed Qt's
// global statics (registered when they were first used, after it). A
// thread left running then deletes its object as it would under load, and
// the process crashes.
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QNetworkAccessManager>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dvcommon/QtNetworkThread.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;

enum class Hold { kNone, kLate, kUntilTeardown };
Hold g_hold = Hold::kNone;
constexpr std::chrono::seconds kLate{8};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

void holdHere() {
  std::printf("held\n");
  g_held = true;
  const auto until = testsupport::SteadyClock::now() + kLate;
  while (!g_release && (g_hold == Hold::kUntilTeardown || testsupport::SteadyClock::now() < until))
    std::this_thread::sleep_for(1ms);
  if (!g_release) std::printf("held %lld s\n", static_cast<long long>(kLate.count()));
  g_held = false;
}

// Qt's event-notify callback. Reads nothing that another thread handed over
// through Qt (its locks are not seen by ThreadSanitizer): the thread's name
// is the kernel's, the rest this program's atomics.
bool holdNetworkThread(void**) {
  thread_local const bool isNetworkThread = [] {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    return std::strcmp(name, dvcommon::kQtNetworkThreadName) == 0;
  }();
  if (isNetworkThread && g_armed.exchange(false)) holdHere();
  return false;  // delivered as usual
}

// The post routine that runs before Qt's.
void armHold() { g_armed = true; }

void releaseAtTeardown() {
  if (!g_held) return;
  g_release = true;
  std::this_thread::sleep_for(3s);
}

[[noreturn]] void forcedEnd() {
  std::printf("forced end\n");
  std::fflush(stdout);
  std::_Exit(3);
}

void makeNetworkManager() {
  QNetworkAccessManager manager;
  std::printf("network thread %s\n", dvcommon::qtNetworkThreadRuns() ? "runs" : "does not run");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::atexit(releaseAtTeardown);
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  std::chrono::milliseconds bound = testsupport::kEventWait;
  if (mode == "idle" || mode == "first") {
    bound = 1s;
  } else if (mode == "late") {
    g_hold = Hold::kLate;
  } else if (mode == "never") {
    g_hold = Hold::kUntilTeardown;
    bound = 1s;
  } else if (mode != "prompt") {
    return 2;
  }
  QInternal::registerCallback(QInternal::EventNotifyCallback, holdNetworkThread);
  {
    QCoreApplication app(argc, argv);
    if (mode == "first") makeNetworkManager();
    std::printf("call %s\n",
                dvcommon::awaitQtNetworkThreadAtEnd(bound, forcedEnd) ? "added" : "refused");
    if (mode != "idle" && mode != "first") makeNetworkManager();
    if (g_hold != Hold::kNone) qAddPostRoutine(armHold);
  }
  std::printf("returned: %s\n",
              dvcommon::qtNetworkThreadRuns() ? "network thread runs" : "no network thread");
  return 0;
}
