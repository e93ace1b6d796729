// ChildProcess and the waiting helpers, against a small child program of
// their own (child_helper.cc).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dvcommon/ProcStat.h"
#include "testsupport/child_process.h"
#include "testsupport/wait.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::Output;
using testsupport::Stream;

// The helper binary comes first, then the arguments unchanged.
ChildOptions helper(const std::vector<std::string>& args) {
  ChildOptions options;
  options.argv = {testsupport::BinPath("testsupport_child_helper")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return options;
}

TEST(ChildProcess, ArgumentsReachTheChildAsTheyAreWithoutAShell) {
  // Shell metacharacters, a quote, a glob and an empty word each come back as they were only if no
  // shell splits or expands them; the empty word must read as "" and not as the end.
  const std::vector<std::string> args = {"two words", "$HOME", "a;b|c", "'quoted'", "*", ""};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess child;
  ASSERT_TRUE(child.Start(helper(all))) << child.error();
  for (const std::string& want : args)
    EXPECT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), want);
  // After the last argument the stream has ended, so ReadLine gives nullopt rather than a line.
  EXPECT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), std::nullopt)
      << "the output ended";
  const dvcommon::ExitStatus status = child.Finish(testsupport::kEventWaitMs);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_FALSE(child.running());
}

// The child writes far more to its standard error than a pipe holds before
// its first line of output; reading the output must not wait on it.
TEST(ChildProcess, AChildFloodingOneStreamIsNotBlockedWhileTheOtherIsRead) {
  ChildProcess child;
  // 40000 lines of about 35 bytes each are far more than a Linux pipe's default 64 KiB, so the
  // child would block if standard error were not drained.
  ChildOptions options = helper({"flood", "40000"});
  options.stderrTo = Output::kPipe;
  ASSERT_TRUE(child.Start(options)) << child.error();
  EXPECT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), "done");
  EXPECT_EQ(child.Finish(testsupport::kEventWaitMs).code, 0);
  // The child has ended, so all of its standard error is there to read without a limit; numbering
  // each line shows none was lost or reordered.
  std::istringstream err(child.ReadRest(Stream::kStderr, 0));
  int lines = 0;
  for (std::string line; std::getline(err, line); ++lines) {
    ASSERT_EQ(line, "line " + std::to_string(lines) + " of a long flood of lines");
  }
  EXPECT_EQ(lines, 40000);
}

TEST(ChildProcess, ReadTaggedSkipsOtherLinesAndALastLineNeedsNoNewline) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(helper({"tagged"}))) << child.error();
  // "noise" is passed over and the text after the prefix is returned.
  EXPECT_EQ(child.ReadTagged(Stream::kStdout, "PORT ", testsupport::kEventWaitMs), "4321");
  EXPECT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), "last");
  EXPECT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), std::nullopt);
  // Default options do not pipe standard error, so nothing can be read from it.
  EXPECT_EQ(child.ReadTagged(Stream::kStderr, "x", 100), std::nullopt)
      << "standard error is not piped";
}

TEST(ChildProcess, LinesGoToItsInputAndClosingTheInputEndsIt) {
  ChildProcess child;
  ChildOptions options = helper({"echo"});
  // Gives the child a pipe on its standard input for Send.
  options.input = true;
  ASSERT_TRUE(child.Start(options)) << child.error();
  ASSERT_TRUE(child.Send("first"));
  EXPECT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), "got first");
  ASSERT_TRUE(child.Send("second line"));
  EXPECT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), "got second line");
  // The echo loop ends only at the end of its input, so an exit code of 0 within the limit shows
  // that Finish closed the input.
  EXPECT_EQ(child.Finish(testsupport::kEventWaitMs).code, 0);
  // Once the child has ended, Send fails instead of writing.
  EXPECT_FALSE(child.Send("after the end"));
}

TEST(ChildProcess, EndsAsAskedAndTellsHow) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool input;
    // Finish with this limit, or End with this grace when negative.
    int finish_ms;
    int end_grace_ms;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {"an exit code is passed on", {"exit", "7"}, false, testsupport::kEventWaitMs, 0, true, 7, 0},
      {"a child that outlives the limit is killed",
       {"stubborn"},
       false,
       300,
       0,
       false,
       -1,
       SIGKILL},
      {"End asks with SIGTERM first", {"echo"}, true, -1, 3000, false, -1, SIGTERM},
      {"End kills what ignores SIGTERM", {"stubborn"}, false, -1, 300, false, -1, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    ChildOptions options = helper(c.args);
    options.input = c.input;
    ASSERT_TRUE(child.Start(options)) << child.error();
    // Waiting for "ready" makes sure SIGTERM is already ignored; a SIGTERM that came before that
    // would end the child and the row would show SIGTERM.
    if (c.args[0] == "stubborn") {
      ASSERT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), "ready");
    }
    const pid_t pid = child.pid();
    const auto t0 = testsupport::SteadyClock::now();
    const dvcommon::ExitStatus status =
        c.finish_ms >= 0 ? child.Finish(c.finish_ms) : child.End(c.end_grace_ms);
    // It returns at its limit at the latest, plus what a loaded machine adds
    // (far less than 5 s); a stubborn child that is not killed runs a minute
    // (child_helper.cc).
    EXPECT_LT(testsupport::MillisSince(t0),
              (c.finish_ms >= 0 ? c.finish_ms : c.end_grace_ms) + 5000)
        << "it outlasted its limit";
    EXPECT_EQ(status.exited, c.exited);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    // After the end the object holds no pid, and kill(pid, 0) failing with ESRCH shows no unreaped
    // zombie is left.
    EXPECT_EQ(child.pid(), -1);
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "reaped, so the pid is gone";
  }
}

// The echo child blocks on its input; the round trip proves it runs before the scope ends.
TEST(ChildProcess, LeavingTheScopeEndsARunningChild) {
  pid_t pid = -1;
  {
    ChildProcess child;
    ChildOptions options = helper({"echo"});
    options.input = true;
    ASSERT_TRUE(child.Start(options)) << child.error();
    pid = child.pid();
    ASSERT_TRUE(child.Send("x"));
    ASSERT_EQ(child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs), "got x");
  }
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

// A program that a child starts and leaves running (its parent ends
// first) becomes a child of this process while a guard lives, and ends,
// reaped, with the guard's scope.
TEST(DescendantGuard, WhatAChildLeftRunningEndsWithTheGuardsScope) {
  pid_t left = -1;
  {
    testsupport::DescendantGuard guard;
    ChildProcess child;
    ChildOptions options;
    // The shell starts sleep in the background, prints its pid and exits, leaving sleep without
    // its parent.
    options.argv = {"/bin/sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"};
    ASSERT_TRUE(child.Start(options)) << child.error();
    const auto line = child.ReadLine(Stream::kStdout, testsupport::kEventWaitMs);
    ASSERT_TRUE(line);
    left = std::stoi(*line);
    ASSERT_TRUE(child.Wait(testsupport::kEventWaitMs));
    // Checked at once, without a wait: the kernel gives the shell's child a
    // new parent before the shell can be reaped.
    const auto stat = dvcommon::readProcStat(left);
    ASSERT_TRUE(stat) << "the left program is gone";
    EXPECT_EQ(stat->parentPid, ::getpid()) << "the left program is no child of this process";
  }
  // A left program that is still there is killed here, so that a failing test leaves no 600 s
  // sleep behind.
  const bool gone = !dvcommon::readProcStat(left);
  if (!gone) ::kill(left, SIGKILL);
  EXPECT_TRUE(gone) << "the left program outlived the guard";
}

// One object is reused after a failed Start; both errors must name what could not be started or
// opened.
TEST(ChildProcess, AProgramThatCannotStartIsReported) {
  ChildProcess child;
  ChildOptions options;
  options.argv = {testsupport::BinPath("no-such-program")};
  EXPECT_FALSE(child.Start(options));
  EXPECT_NE(child.error().find("no-such-program"), std::string::npos) << child.error();
  EXPECT_FALSE(child.running());

  ChildOptions unwritable = helper({"args", "x"});
  unwritable.stdoutTo = Output::kFile;
  unwritable.stdoutFile = "/no/such/folder/out.txt";
  EXPECT_FALSE(child.Start(unwritable));
  EXPECT_NE(child.error().find("/no/such/folder/out.txt"), std::string::npos) << child.error();
}

// The child gets "/" as its folder and an environment holding only ONLY=this; its output goes to a
// file in the test's own folder, checked line by line.
TEST(ChildProcess, WorkingFolderEnvironmentAndOutputFile) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ChildProcess child;
  ChildOptions options = helper({"cwd"});
  options.workingDir = "/";
  options.environment = std::vector<std::string>{"ONLY=this"};
  options.stdoutTo = Output::kFile;
  options.stdoutFile = std::string(cwd) + "/cwd.txt";
  ASSERT_TRUE(child.Start(options)) << child.error();
  EXPECT_EQ(child.Finish(testsupport::kEventWaitMs).code, 0);
  std::ifstream in(options.stdoutFile);
  std::string line;
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "/");
  EXPECT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "this");
}

// Echo replies "got <line>"; WaitFor and Ask return the rest of the matching line after the
// prefix, which is empty for "got b".
TEST(CommandChild, AnswersAreTakenByPrefixInAnyOrderAndOnlyOnce) {
  testsupport::CommandChild child;
  ASSERT_TRUE(child.Start(helper({"echo"}))) << child.error();
  child.Send("a");
  child.Send("b");
  EXPECT_EQ(child.WaitFor("got b"), "") << "a line before it stays";
  EXPECT_TRUE(child.Seen("got a"));
  // Sends "c 3" and waits for the line with prefix "got c ", giving "3".
  EXPECT_EQ(child.Ask("c 3", "got c "), "3");
  EXPECT_EQ(child.WaitFor("got a"), "");
  EXPECT_FALSE(child.Seen("got a")) << "taken once";
  EXPECT_EQ(child.Output(), "got a\ngot b\ngot c 3\n");
  EXPECT_EQ(child.ExitCode(), 0) << "closing the input ends it";
  EXPECT_EQ(child.WaitFor("got", std::chrono::milliseconds(0)), std::nullopt);
}

// EnvironmentWith starts from this process's environment: "NAME=value" sets or replaces a name, a
// bare "NAME" removes it.
TEST(CommandChild, AnEnvironmentWithChangesSetsReplacesAndRemovesNames) {
  ::setenv("KELMORA_TEST_KEPT", "1", 1);
  ::setenv("KELMORA_TEST_REPLACED", "1", 1);
  ::setenv("KELMORA_TEST_REMOVED", "1", 1);
  const std::vector<std::string> env = testsupport::EnvironmentWith(
      {"KELMORA_TEST_REPLACED=2", "KELMORA_TEST_REMOVED", "KELMORA_TEST_NEW=3"});
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("KELMORA_TEST_KEPT=1"), 1);
  // Exactly one entry with this prefix shows the old value was replaced, not kept beside the new
  // one.
  EXPECT_EQ(count("KELMORA_TEST_REPLACED="), 1);
  EXPECT_EQ(count("KELMORA_TEST_REPLACED=2"), 1);
  EXPECT_EQ(count("KELMORA_TEST_REMOVED"), 0);
  EXPECT_EQ(count("KELMORA_TEST_NEW=3"), 1);
}

TEST(Wait, WaitForSeesAConditionComeTrueAndGivesUpAtTheLimit) {
  const auto t0 = testsupport::SteadyClock::now();
  // Under the default limit the condition comes true after 30 ms; with a 50 ms limit a false
  // condition returns false no earlier than 50 ms.
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::MillisSince(t0) >= 30; }));
  const auto t1 = testsupport::SteadyClock::now();
  EXPECT_FALSE(testsupport::WaitFor([] { return false; }, 50));
  EXPECT_GE(testsupport::MillisSince(t1), 50);
  int asked = 0;
  // With a zero limit the condition is still asked twice, once at the start and once at the limit,
  // so the second asking returns true.
  EXPECT_TRUE(testsupport::PollUntil([&] { return ++asked == 2; }, 0, [] {}))
      << "asked once more at the limit";
}

}  // namespace
