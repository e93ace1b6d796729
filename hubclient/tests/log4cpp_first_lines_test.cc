// The first log lines of the two libraries that log through log4cpp, the hub
// client and the release watcher, on several threads at once: a host that
// checks for updates on a worker while it talks to the hub. Its finding is
// ThreadSanitizer's (the sanitizer builds run it): log4cpp's hierarchy made
// by one of these threads and used by another, with nothing ordering the
// two, is a report there.
//
// The hierarchy is made once per process, and whether the two libraries meet
// while it is being made (then log4cpp's own guard orders them) differs from
// run to run. So the lines are logged in fresh processes, this program again,
// several times; nothing of such a process has logged before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubclient/logger.h"
#include "releasewatch/logger.h"
#include "testsupport/child_process.h"

namespace {

// Set in the processes that log.
const char kLogHere[] = "KELMORA_FIRST_LINES_HERE";
constexpr int kProcesses = 12;
constexpr int kThreadsPerLibrary = 4;

int LinesWith(const std::string& path, const std::string& part) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// In a fresh process: the first lines of both libraries, on several threads
// released at once.
void LogFirstLinesAtOnce() {
  // The release watcher's file goes into the current folder ("update.log").
  ASSERT_TRUE(release_watch::Logger::useUpdaterLogFile()) << "nothing has logged before";
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kThreadsPerLibrary; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      // From here nothing orders one thread's lines before another's.
      if (i % 2 == 0) {
        hubclient::Logger::Instance(true).info("first lines: hub client");
      } else {
        release_watch::Logger::Instance()->info("first lines: version check");
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return waiting == 2 * kThreadsPerLibrary; });
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  // Each line reached its own library's file, and only that.
  EXPECT_EQ(LinesWith("hubclient.log", "first lines: hub client"), kThreadsPerLibrary);
  EXPECT_EQ(LinesWith("update.log", "first lines: version check"), kThreadsPerLibrary);
  EXPECT_EQ(LinesWith("hubclient.log", "first lines: version check"), 0);
  EXPECT_EQ(LinesWith("update.log", "first lines: hub client"), 0);
}

TEST(Log4cppFirstLines, OfBothLibrariesOnSeveralThreadsAtOnce) {
  if (std::getenv(kLogHere)) {
    LogFirstLinesAtOnce();
    return;
  }
  for (int run = 0; run < kProcesses; ++run) {
    SCOPED_TRACE("process " + std::to_string(run));
    const std::string folder = "run-" + std::to_string(run);
    ::mkdir(folder.c_str(), 0755);
    std::remove((folder + "/hubclient.log").c_str());
    std::remove((folder + "/update.log").c_str());
    testsupport::ChildOptions options;
    options.argv = {testsupport::SelfPath(),
                    "--gtest_filter=Log4cppFirstLines.OfBothLibrariesOnSeveralThreadsAtOnce"};
    options.workingDir = folder;
    options.environment = testsupport::EnvironmentWith({std::string(kLogHere) + "=1"});
    options.stderrTo = testsupport::Output::kPipe;
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.Start(options)) << child.error();
    const dvcommon::ExitStatus status = child.Finish(testsupport::kEventWaitMs);
    ASSERT_TRUE(status.exited && status.code == 0)
        << "exit " << status.code << ", signal " << status.signal << "\n"
        << child.ReadRest(testsupport::Stream::kStdout, 1000)
        << child.ReadRest(testsupport::Stream::kStderr, 1000);
  }
}

}  // namespace
