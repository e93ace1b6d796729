// A program of the build as a child process of a test or a benchmark:
// started by argument vector (dvcommon/Spawn.h, no shell), its standard
// output and error read line by line, finished with a time limit and ended
// by its process id. Free of Qt and of GoogleTest.
//
//   testsupport::ChildOptions options;
//   options.argv = {testsupport::BinPath("kelmora-standin"), "--port", "0"};
//   testsupport::ChildProcess child;
//   ASSERT_TRUE(child.Start(options)) << child.error();
//   auto port = child.ReadTagged(testsupport::Stream::kStdout, "PORT ", 10000);
//
// Threads: one ChildProcess is used from one thread at a time. While the
// child runs, a reader thread of its own drains its piped output into
// buffers, so a child that writes much is never blocked by a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dvcommon/Spawn.h"
#include "testsupport/wait.h"

namespace testsupport {

// Where the child's standard output or error goes.
enum class Output {
  kInherit,  // the caller's own
  kPipe,     // a pipe to this object: ReadLine, ReadTagged, ReadRest
  kNull,     // /dev/null
  kFile,     // a file, created or truncated
};

enum class Stream { kStdout, kStderr };

struct ChildOptions {
  // argv[0] is the program's path (see BinPath); with searchPath a bare
  // name looked up in PATH.
  std::vector<std::string> argv;
  bool searchPath = false;
  // Working folder of the child; empty keeps the caller's.
  std::string workingDir;
  // Environment of the child as "NAME=value" entries; unset keeps the
  // caller's.
  std::optional<std::vector<std::string>> environment;
  // A pipe to the child's standard input (Send, CloseInput); otherwise it
  // reads /dev/null.
  bool input = false;
  Output stdoutTo = Output::kPipe;
  Output stderrTo = Output::kInherit;
  // The files for Output::kFile.
  std::string stdoutFile;
  std::string stderrFile;
  // Further descriptors the child gets, as dvcommon::SpawnOptions::passFds
  // (the caller's descriptor, its number in the child).
  std::vector<std::pair<int, int>> passFds;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child that still runs (End with its default grace).
  ~ChildProcess();

  // Starts the child. False when it could not be started (error() says
  // why) or when this object already runs one.
  bool Start(const ChildOptions& options);
  const std::string& error() const { return error_; }

  // Started and not yet reaped.
  bool running() const { return pid_ > 0; }
  // Its process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  // Writes line and a newline to its standard input; false when there is no
  // input pipe or the child closed it.
  bool Send(const std::string& line);
  // Closes its standard input (the end of input many helpers wait for).
  void CloseInput();

  // The next line of a piped stream without its newline; the last piece of
  // a stream that ended without one also counts as a line. Empty after
  // timeout_ms, at the stream's end, and for a stream that is not piped.
  std::optional<std::string> ReadLine(Stream stream, int timeout_ms);
  // Skips lines until one starts with prefix and returns the rest of it;
  // empty as ReadLine.
  std::optional<std::string> ReadTagged(Stream stream, const std::string& prefix, int timeout_ms);
  // Everything not read yet, once the stream has ended or timeout_ms passed.
  std::string ReadRest(Stream stream, int timeout_ms);

  // Waits up to timeout_ms for the child to end (a negative timeout waits
  // for good) and reaps it. Empty while it still runs.
  std::optional<dvcommon::ExitStatus> Wait(int timeout_ms);
  // Closes its input and waits up to timeout_ms for it to end; a child
  // still running then is killed (SIGKILL). How it ended.
  dvcommon::ExitStatus Finish(int timeout_ms);
  // Ends it by its process id: SIGTERM, then SIGKILL after grace_ms.
  dvcommon::ExitStatus End(int grace_ms = 3000);
  // Sends a signal to the running child; false when none runs.
  bool Signal(int signal);

  // How the last child ended (after Wait, Finish or End).
  const std::optional<dvcommon::ExitStatus>& status() const { return status_; }

 private:
  struct Pipe {
    int fd = -1;         // read end; owned by the reader thread while it runs
    bool open = false;   // more may come
    std::string buffer;  // read, not yet handed out
  };

  Pipe& pipe(Stream s) { return s == Stream::kStdout ? out_ : err_; }
  void ReaderLoop();
  // Called once the child is reaped: reads what is left in the pipes and
  // ends the reader thread.
  void StopReader();
  void Reaped(const dvcommon::ExitStatus& status);

  pid_t pid_ = -1;
  int input_ = -1;
  int wake_[2] = {-1, -1};
  std::string error_;
  std::optional<dvcommon::ExitStatus> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  Pipe out_, err_;  // buffer and open under mu_
};

// A child driven by command lines, as the test hosts and probes of several
// modules are: the test writes a line to its standard input and waits for
// an answer line that starts with a prefix. Answers come on one piped
// stream and are taken in any order: a line that does not start with the
// awaited prefix stays for a later WaitFor or Seen.
//
//   testsupport::CommandChild host;
//   ASSERT_TRUE(host.Start(options)) << host.error();
//   EXPECT_EQ(host.Ask("download a-1", "@ result download "), "a-1 0");
//
// Threads: one thread at a time, as ChildProcess.
class CommandChild {
 public:
  // How long a test waits for an answer line: the child may wait up to
  // kEventWait for an event of its own before it answers.
  static constexpr std::chrono::milliseconds kAnswerWait = kEventWait + std::chrono::seconds(60);

  CommandChild() = default;
  CommandChild(const CommandChild&) = delete;
  CommandChild& operator=(const CommandChild&) = delete;
  // Closes its input and gives it end_wait to end by itself (see
  // set_end_wait) before ending it by its process id.
  ~CommandChild();

  // Starts the child with an input pipe and the answers stream piped (the
  // other stream as options say). False as ChildProcess::Start.
  bool Start(ChildOptions options, Stream answers = Stream::kStdout);
  const std::string& error() const { return child_.error(); }
  // Its process id while it runs, else -1.
  pid_t pid() const { return child_.pid(); }
  // How long the destructor waits for a child whose input it closed.
  void set_end_wait(std::chrono::milliseconds wait) { end_wait_ = wait; }

  void Send(const std::string& line) { child_.Send(line); }
  void CloseInput() { child_.CloseInput(); }

  // The rest of the first line not yet taken that starts with prefix, which
  // is taken now; empty when none came within limit or the stream ended.
  // The default bound outlasts a wait for an event in the child itself.
  std::optional<std::string> WaitFor(const std::string& prefix,
                                     std::chrono::milliseconds limit = kAnswerWait);
  // Sends command and waits for its answer line (WaitFor's default bound);
  // a text that says which answer did not come when none came.
  std::string Ask(const std::string& command, const std::string& answer_prefix);
  // True when a line that came and was not taken yet starts with prefix.
  bool Seen(const std::string& prefix);
  // Every answer-stream line so far, one a line, for failure messages.
  std::string Output();

  // True once the child ended (reaped within limit); its input stays open.
  bool Ended(std::chrono::milliseconds limit);
  // Its exit code once it ended, its input closed first; -1 when it did not
  // end within limit or a signal ended it.
  int ExitCode(std::chrono::milliseconds limit = kEventWait);

 private:
  std::optional<std::string> Take(const std::string& prefix);
  // Moves the lines that came so far into the lists.
  void Drain();

  ChildProcess child_;
  Stream answers_ = Stream::kStdout;
  std::chrono::milliseconds end_wait_ = std::chrono::seconds(10);
  std::vector<std::string> lines_;  // every line read, for Output
  std::list<std::string> pending_;  // the lines not yet taken
};

// Ends with its scope every process that this one started, and every
// process that those started in turn, whichever way the scope ends (a
// failed ASSERT among them). While it lives this process is the reaper of
// its descendants (PR_SET_CHILD_SUBREAPER): a process whose parent ends
// becomes a child of this one, not of init. When it goes it kills
// (SIGKILL) and reaps every child that this process still has, until none
// is left. A child that is still not reaped kReapWaitMs after its SIGKILL
// (one that the kernel cannot end, stuck in an uninterruptible wait) is
// left running and named on standard error, so that the scope ends all the
// same. So a program that a test's child starts and leaves running (an
// updater with its finish dialog) ends with the test, and never holds the
// test program's output open after the program ended, which would keep
// CTest waiting until the program's time limit.
//
// A test or fixture holds one before it starts anything, declared before
// the ChildProcess and CommandChild objects it starts them with (a fixture:
// as its first member), so that those end their own children first.
class DescendantGuard {
 public:
  // How long the processes killed in one round may take to end and be
  // reaped. A process ends at its SIGKILL as soon as the kernel runs it:
  // within milliseconds, a second or two for a large sanitizer process on a
  // loaded machine (its memory is given back as it ends). Twenty seconds is
  // ten times that, and short beside CTest's limit: only a process that
  // cannot end, or one that was never killed, outlasts it.
  static constexpr int kReapWaitMs = 20 * 1000;

  DescendantGuard();
  ~DescendantGuard();
  DescendantGuard(const DescendantGuard&) = delete;
  DescendantGuard& operator=(const DescendantGuard&) = delete;

  // The processes whose parent this process is now, zombies included.
  static std::vector<pid_t> Children();

 private:
  int was_reaper_ = 0;  // the setting before, put back at the end
};

// The environment of this process with changes: "NAME=value" sets NAME,
// a bare "NAME" removes it. For ChildOptions::environment.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes);

// The local user that tests run a program as when they need another user
// than their own (tests run as root): nobody.
constexpr uid_t kOtherUser = 65534;
// argv run as kOtherUser, its group and no other groups (through setpriv,
// which then runs it in its own process); for ChildOptions::argv. Only root
// may change the user. argv[0] is an absolute path. A program that
// kOtherUser cannot reach where it stands (a build below a folder closed to
// others, as root's home is) runs from a copy in a folder open to all, with
// the libraries of its own folder that it loads beside it
// (ReachableByOtherUser).
std::vector<std::string> AsOtherUser(const std::vector<std::string>& argv);
// The folder of a copy of program and of the libraries of program's folder
// that it loads, open to all, made once a process and removed at its end;
// empty when kOtherUser reaches program where it stands (every folder above
// it may be searched by others, and others may run it), and when no copy
// can be made (said on standard error: the program then fails to start as
// that user).
std::string ReachableByOtherUser(const std::string& program);

// Path of a program of the build: $KELMORA_BIN_DIR/<program> (CTest sets
// it), else beside the running program.
std::string BinPath(const std::string& program);
// Path of the running program (/proc/self/exe).
std::string SelfPath();

}  // namespace testsupport
