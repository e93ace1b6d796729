// The wait for Qt's network thread at the program's end (QtNetworkThread.h).
#include "dvcommon/QtNetworkThread.h"

#include <QCoreApplication>

#include <cstdlib>
#include <thread>

#include "dvcommon/ProcStat.h"

namespace dvcommon {
namespace {

// How often the routine looks whether the thread has ended.
constexpr std::chrono::milliseconds kPoll{10};

// Set by the call, read by the routine; both on the application's thread.
std::chrono::milliseconds g_bound{0};
ForcedEnd g_forcedEnd = nullptr;

// The post routine. Real time, not dvcommon::clock(): a fake clock that a
// test left installed must not hold the end of the process.
void awaitAtEnd() {
  const auto deadline = std::chrono::steady_clock::now() + g_bound;
  while (qtNetworkThreadRuns()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (g_forcedEnd) g_forcedEnd();
      std::_Exit(EXIT_FAILURE);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

bool qtNetworkThreadRuns() {
  for (const ProcStat& thread : readProcThreads()) {
    if (thread.comm == kQtNetworkThreadName && !thread.ended()) return true;
  }
  return false;
}

bool awaitQtNetworkThreadAtEnd(std::chrono::milliseconds bound, ForcedEnd forcedEnd) {
  if (qtNetworkThreadRuns()) return false;
  g_bound = bound;
  g_forcedEnd = forcedEnd;
  // One routine, added anew: it runs after every routine added from now on,
  // Qt's for its network thread among them.
  qRemovePostRoutine(awaitAtEnd);
  qAddPostRoutine(awaitAtEnd);
  return true;
}

}  // namespace dvcommon
