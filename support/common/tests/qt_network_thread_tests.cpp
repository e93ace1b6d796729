// The wait for Qt's network thread at a program's end
// (dvcommon/QtNetworkThread.h), each case a program of its own
// (dvcommon_qt_network_end, qt_network_end_child.cpp) that makes a
// QCoreApplication and a network access manager and ends; the thread is
// held by hand at the end, past Qt's own wait, where a case says so, and a
// thread still held when the program tears down is let go then, so that a
// program that does not wait for it crashes at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/wait.h"

namespace {

// A case: the program's mode, its exit code and what it prints.
struct EndCase {
  const char* mode;
  int exitCode;
  std::vector<std::string> lines;   // printed, in this order
  std::vector<std::string> absent;  // never printed
};

const EndCase kCases[] = {
    // No network access manager: no thread, the end does not wait (a wait
    // would take its bound of 1 s and then the forced end).
    {"idle", 0, {"call added", "returned: no network thread"}, {"forced end"}},
    // The thread ends within Qt's own wait.
    {"prompt",
     0,
     {"call added", "network thread runs", "returned: no network thread"},
     {"forced end", "held"}},
    // The thread is late past Qt's wait: the end waits for it, and the
    // program ends cleanly once it went on (without the wait the thread is
    // still held when the teardown lets it go, and the process crashes).
    {"late",
     0,
     {"call added", "network thread runs", "held", "held 8 s", "returned: no network thread"},
     {"forced end"}},
    // The thread does not end within the bound of 1 s: the forced end is
    // taken, and main never returns.
    {"never",
     3,
     {"call added", "network thread runs", "held", "forced end"},
     {"returned: network thread runs", "returned: no network thread"}},
    // A network access manager made before the call: it refuses, and adds
    // no routine (one would run before Qt's, wait its 1 s for a thread
    // not yet asked to end, and take the forced end). Nothing waits for the
    // thread's end beyond Qt's own wait, which returns as the thread is
    // about to end: whether it is still there when main returns is open.
    {"first", 0, {"network thread runs", "call refused"}, {"call added", "forced end"}},
};

// The program's own wait may take testsupport::kEventWait.
constexpr int kChildEndMs = testsupport::kEventWaitMs + 60 * 1000;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(QtNetworkThreadAtEnd, TheEndWaitsForTheThreadForcesItsEndAtTheBoundAndRefusesALateCall) {
  // The cases run at once: the late one alone takes 8 s.
  std::vector<std::unique_ptr<testsupport::ChildProcess>> children;
  for (const EndCase& c : kCases) {
    testsupport::ChildOptions options;
    options.argv = {testsupport::BinPath("dvcommon_qt_network_end"), c.mode};
    children.push_back(std::make_unique<testsupport::ChildProcess>());
    ASSERT_TRUE(children.back()->Start(options)) << children.back()->error();
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    const EndCase& c = kCases[i];
    SCOPED_TRACE(c.mode);
    testsupport::ChildProcess& child = *children[i];
    const std::optional<dvcommon::ExitStatus> status = child.Wait(kChildEndMs);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    const std::string output = child.ReadRest(testsupport::Stream::kStdout, kChildEndMs);
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal << "; it printed:\n"
                                << output;
    EXPECT_EQ(status->code, c.exitCode) << output;
    const std::vector<std::string> printed = splitLines(output);
    auto at = printed.begin();
    for (const std::string& line : c.lines) {
      at = std::find(at, printed.end(), line);
      if (at == printed.end()) {
        ADD_FAILURE() << "\"" << line << "\" not printed (in this order):\n" << output;
        break;
      }
    }
    for (const std::string& line : c.absent) {
      if (std::find(printed.begin(), printed.end(), line) != printed.end())
        ADD_FAILURE() << "\"" << line << "\" printed:\n" << output;
    }
  }
}

}  // namespace
