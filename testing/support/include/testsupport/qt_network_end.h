// The end of a test program that may make a network access manager (a web
// view does): it waits for Qt's network thread (dvcommon/QtNetworkThread.h)
// as long as any wait for an event, and fails the program when the thread
// still runs then, since a thread that does not end is a fault of its own
// and a teardown under it would crash the program after its tests. Header
// only; the program links DvCommon.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "dvcommon/QtNetworkThread.h"
#include "testsupport/wait.h"

namespace testsupport {

namespace qtnetworkend {
// The program's name for its lines on standard error.
inline const char* g_program = "test";

[[noreturn]] inline void failWithTheThreadRunning() {
  std::fflush(stdout);
  std::fprintf(stderr,
               "%s: Qt's network thread (\"Qt bearer thread\") did not end within %d s at the "
               "program's end; the program ends without its teardown\n",
               g_program, kEventWaitMs / 1000);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}
}  // namespace qtnetworkend

// Call right after the program made its QApplication, before anything makes
// a network access manager. False, with a line on standard error, when
// Qt's network thread already runs (the end could not wait for it).
inline bool AwaitQtNetworkThreadAtEnd(const char* program) {
  qtnetworkend::g_program = program;
  if (dvcommon::awaitQtNetworkThreadAtEnd(kEventWait, qtnetworkend::failWithTheThreadRunning))
    return true;
  std::fprintf(stderr, "%s: Qt's network thread runs before the tests begin\n", program);
  return false;
}

}  // namespace testsupport
