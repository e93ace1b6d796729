// The end of a GUI test program (gui_main.cpp) whose test made a network
// access manager: the GUI test main waits for Qt's network thread beyond
// Qt's own wait of 5 s (testsupport/qt_network_end.h). The program
// (testsupport_gui_network_child, gui_network_child.cc) runs with
// kelmora-qt-network-hold preloaded, which holds that thread 8 s past Qt's
// wait, and still ends with 0 once the thread went on; a main that did not
// wait would tear down under the thread still held, which the library lets
// go then: the program would end by SIGSEGV after its tests passed. Not in
// the sanitizer builds, which build no such library.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/qt_network_hold.h"
#include "testsupport/wait.h"

namespace {

namespace hold = testsupport::qtnetworkhold;

// The program's own wait may take testsupport::kEventWait.
constexpr int kChildEndMs = testsupport::kEventWaitMs + 60 * 1000;

TEST(GuiMainEnd, TheEndWaitsForQtsNetworkThreadHeldPastQtsOwnWait) {
  const std::string record =
      ::testing::TempDir() + "gui_main_network_hold-" + std::to_string(::getpid()) + ".txt";
  std::remove(record.c_str());
  testsupport::ChildOptions options;
  options.argv = {testsupport::BinPath("testsupport_gui_network_child")};
  options.environment = testsupport::EnvironmentWith(
      {std::string("LD_PRELOAD=") + KELMORA_QT_NETWORK_HOLD,
       std::string(hold::kRecordVariable) + "=" + record, "GTEST_FILTER"});
  testsupport::ChildProcess child;
  ASSERT_TRUE(child.Start(options)) << child.error();
  const std::optional<dvcommon::ExitStatus> status = child.Wait(kChildEndMs);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  const std::string output = child.ReadRest(testsupport::Stream::kStdout, kChildEndMs);
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal
                              << " (11: SIGSEGV, a teardown under Qt's network thread); it "
                                 "printed:\n"
                              << output;
  if (status->exited) {
    EXPECT_EQ(status->code, 0) << output;
  }
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  std::ifstream in(record);
  ASSERT_TRUE(in.is_open()) << "the thread was never held";
  std::ostringstream lines;
  lines << in.rdbuf();
  // A hold within Qt's own wait would let a main that does not wait end well.
  EXPECT_GE(hold::MeasuredHoldMs(lines.str()), hold::kHoldMs) << lines.str();
  std::remove(record.c_str());
}

}  // namespace
