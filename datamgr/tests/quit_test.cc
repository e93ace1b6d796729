// A host of the data manager that quits while its pooled tasks download, as
// a real process. A program of its own: every task of the host's pool ends
// at the same moment, and under ThreadSanitizer Qt's own bookkeeping of those
// idle pool threads is passed over in this program only
// (tsan_qt_threadpool_idle.supp), so that the other transfer tests judge the
// data manager's code without that suppression.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/transfer_fixture.h"
#include "testsupport/child_process.h"

namespace {

using namespace dvdm_test;

// A host that quits while large catalogue folders download, as a real
// process: the data manager goes with it within a bounded time; the tasks
// that ran end with their failure result, the queued ones never start.
TEST_F(TransferTest, AHostThatQuitsDuringLargeDownloadsEndsWithoutWaitingForThem) {
  fillAppliance(appliance());
  // The chunks' answers come long after the bound of the host's end.
  ASSERT_GT(storage_->control().Delay(kChunk, 4 * testsupport::kEventWaitMs), 0);
  testsupport::ChildOptions options;
  options.argv = {testsupport::BinPath("datamgr_quit_host"), hub_->address(), catalogue_->address(),
                  kToken};
  options.workingDir = base_.path().toStdString();
  testsupport::CommandChild host;
  ASSERT_TRUE(host.Start(options)) << host.error();
  const auto threads = host.WaitFor("@ threads ");
  ASSERT_TRUE(threads) << host.Output();
  const int running = std::stoi(*threads);  // the data manager's pool
  ASSERT_EQ(host.WaitFor("@ init "), "0") << host.Output();

  const int requests = running + 2;
  for (int n = 1; n <= requests; ++n) {
    const QString into = downDir() + "/host-" + QString::number(n);
    ASSERT_TRUE(QDir().mkpath(into));
    ASSERT_EQ(host.Ask("download " + into.toStdString() + " 1 11", "@ queued "),
              std::to_string(n) + " 1");
  }
  // Every pool thread runs a task, and the appliance holds their chunks.
  for (int started = 0; started < running; ++started) {
    ASSERT_TRUE(host.WaitFor("@ progress ")) << host.Output();
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return !storage_->control().Calls(kChunk).empty(); }));

  host.Send("quit");
  EXPECT_TRUE(host.WaitFor("@ quitting")) << host.Output();
  ASSERT_TRUE(host.Ended(testsupport::kEventWait)) << "the host waited for its downloads";
  EXPECT_EQ(host.ExitCode(), 0) << host.Output();

  // Each task that started ended once, with a failure; the queued ones never
  // started.
  std::map<int, std::vector<std::pair<int, int>>> progressOf;
  std::istringstream out(host.Output());
  for (std::string line; std::getline(out, line);) {
    int n = 0, result = 0, percent = 0;
    if (std::sscanf(line.c_str(), "@ progress %d %d %d", &n, &result, &percent) == 3) {
      progressOf[n].push_back({result, percent});
    }
  }
  EXPECT_EQ(progressOf.size(), static_cast<size_t>(running)) << host.Output();
  for (const auto& [n, calls] : progressOf) {
    SCOPED_TRACE("request " + std::to_string(n));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(0, 0));
    EXPECT_NE(calls[1].first, 0);
    EXPECT_EQ(calls[1].second, 0);
  }
  EXPECT_FALSE(QFileInfo::exists(downDir() + "/host-1/survey/images/photo-2.tif"));
}

}  // namespace
