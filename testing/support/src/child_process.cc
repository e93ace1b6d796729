/*
 * Starts child processes through dvcommon::spawnProcess, with an optional stdin pipe and each
 * output stream inherited, sent to /dev/null, written to a file or piped. A reader thread moves
 * piped output into per-stream buffers under mu_ and signals cv_, and ReadLine, ReadTagged and
 * ReadRest take text from those buffers. Wait, Finish and End reap the child and then stop the
 * reader, so output already buffered can still be read after the child ends. DescendantGuard makes
 * the process a child subreaper for its scope and kills what is left at its end. CommandChild
 * sends command lines to a child and matches its answer lines by prefix.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "dvcommon/ProcStat.h"

extern char** environ;

namespace testsupport {

namespace {

// Closes fd only when it is open, and sets it to -1 either way, so a second call does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptor the child gets for one output stream; *pipe_read is set to
// the read end for Output::kPipe. -1 keeps the caller's.
bool OpenOutput(Output to, const std::string& file, int* child_end, int* pipe_read,
                std::string* error) {
  *child_end = -1;
  *pipe_read = -1;
  // kInherit succeeds with both ends at -1. Any other case that leaves child_end negative fails,
  // with errno taken from the failed open or pipe2.
  switch (to) {
    case Output::kInherit:
      return true;
    case Output::kNull:
      *child_end = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case Output::kFile:
      *child_end = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case Output::kPipe: {
      int fds[2];
      // The read end is nonblocking so that the reader thread can empty it until EAGAIN and then
      // return to poll.
      if (::pipe2(fds, O_CLOEXEC) != 0) break;
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      *pipe_read = fds[0];
      *child_end = fds[1];
      break;
    }
  }
  if (*child_end < 0) {
    *error = std::string("cannot open ") + (to == Output::kFile ? file : "an output") + ": " +
             std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// A running child is ended with End's default grace. The reader is stopped and stdin is closed
// even when the child was already reaped.
ChildProcess::~ChildProcess() {
  if (running()) End();
  StopReader();
  CloseFd(input_);
}

// Refuses while a child runs. Otherwise it first clears what an earlier child left (reader, input
// pipe, error, status and both buffers).
bool ChildProcess::Start(const ChildOptions& options) {
  if (running()) {
    error_ = "a child runs already";
    return false;
  }
  StopReader();
  CloseFd(input_);
  error_.clear();
  status_.reset();
  out_ = Pipe();
  err_ = Pipe();

  dvcommon::SpawnOptions spawn;
  spawn.argv = options.argv;
  spawn.workingDir = options.workingDir;
  spawn.environment = options.environment;
  spawn.searchPath = options.searchPath;
  spawn.passFds = options.passFds;

  // Descriptors the child gets; closed here once it has them.
  int in_child = -1, out_child = -1, err_child = -1;
  auto close_child_ends = [&] {
    CloseFd(in_child);
    CloseFd(out_child);
    CloseFd(err_child);
  };
  // The read end becomes the child's stdin, and the write end stays in input_ for Send.
  if (options.input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
      return false;
    }
    in_child = fds[0];
    input_ = fds[1];
  }
  // When the second OpenOutput fails, the first one's descriptors are already open, so every end
  // is closed. error_ holds the message of the call that failed.
  if (!OpenOutput(options.stdoutTo, options.stdoutFile, &out_child, &out_.fd, &error_) ||
      !OpenOutput(options.stderrTo, options.stderrFile, &err_child, &err_.fd, &error_)) {
    close_child_ends();
    CloseFd(input_);
    CloseFd(out_.fd);
    CloseFd(err_.fd);
    return false;
  }
  spawn.stdinFd = in_child;
  spawn.stdoutFd = out_child;
  spawn.stderrFd = err_child;

  int err = 0;
  const pid_t pid = dvcommon::spawnProcess(spawn, &err);
  // Runs whether spawn succeeded or not. If the parent kept a pipe's write end, the reader would
  // never see that stream end.
  close_child_ends();
  if (pid < 0) {
    error_ = "cannot start " +
             (options.argv.empty() ? std::string("(no program)") : options.argv[0]) + ": " +
             std::strerror(err);
    CloseFd(input_);
    CloseFd(out_.fd);
    CloseFd(err_.fd);
    return false;
  }
  pid_ = pid;
  out_.open = out_.fd >= 0;
  err_.open = err_.fd >= 0;
  // The reader thread runs only when at least one output is a pipe.
  if (out_.open || err_.open) {
    if (::pipe2(wake_, O_CLOEXEC) == 0) {
      reader_ = std::thread(&ChildProcess::ReaderLoop, this);
    } else {
      error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
      // Without the wake pipe the reader could not be stopped, so the child just started is ended
      // with no grace and Start fails.
      End(0);
      return false;
    }
  }
  return true;
}

// Runs on reader_ until both streams have ended. It reads its own copies of the descriptors, so it
// takes mu_ only to append data or to mark a stream closed.
void ChildProcess::ReaderLoop() {
  // fd of each stream as this thread sees it; -1 once that stream ended.
  int fds[2] = {out_.fd, err_.fd};
  Pipe* pipes[2] = {&out_, &err_};
  bool stopping = false;
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (!stopping) {
      // poll ignores an entry whose fd is negative, so a stream that has ended drops out. A byte
      // from StopReader on wake_[0] sets stopping, after which poll is no longer called.
      pollfd p[3] = {{wake_[0], POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      // A poll failure other than EINTR leaves the loop with the streams still open.
      if (::poll(p, 3, -1) < 0 && errno != EINTR) break;
      stopping = (p[0].revents & POLLIN) != 0;
    }
    // Reads every stream that has data until it would block; at a stop
    // request, what is in the pipes is the child's last output.
    for (int i = 0; i < 2; ++i) {
      while (fds[i] >= 0) {
        const ssize_t n = ::read(fds[i], buf, sizeof(buf));
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mu_);
          pipes[i]->buffer.append(buf, static_cast<size_t>(n));
          cv_.notify_all();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // While running, EAGAIN goes back to poll. Once stopping, EAGAIN counts as the end, so a
        // pipe still held open elsewhere cannot keep StopReader's join waiting.
        if (n < 0 && errno == EAGAIN && !stopping) break;
        // The end of the stream, or a stop with nothing left.
        ::close(fds[i]);
        fds[i] = -1;
        // open is cleared under mu_ and cv_ is notified, so waits in ReadLine and ReadRest, whose
        // predicates check !p.open, wake up.
        std::lock_guard<std::mutex> lock(mu_);
        pipes[i]->open = false;
        pipes[i]->fd = -1;
        cv_.notify_all();
      }
    }
  }
}

// If the wake write fails, the join waits until the streams end by themselves. The wake
// descriptors are closed whether or not a reader ran.
void ChildProcess::StopReader() {
  if (reader_.joinable()) {
    const char stop = 's';
    (void)!::write(wake_[1], &stop, 1);
    reader_.join();
  }
  CloseFd(wake_[0]);
  CloseFd(wake_[1]);
}

// Stops the reader only after the child is gone, so the reader's last reads pick up everything the
// child wrote.
void ChildProcess::Reaped(const dvcommon::ExitStatus& status) {
  status_ = status;
  pid_ = -1;
  CloseFd(input_);
  StopReader();
}

// Appends a newline and writes until every byte is out. Returns false when there is no input pipe
// or a write fails or writes nothing.
bool ChildProcess::Send(const std::string& line) {
  if (input_ < 0) return false;
  const std::string bytes = line + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    // A child that ended leaves a broken pipe: the write fails with EPIPE,
    // which a test process must not die of.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // SIGPIPE is blocked only for this thread around the write. A SIGPIPE it raised is taken off
    // the pending set with a zero-timeout sigtimedwait before the old mask returns, so it is never
    // delivered.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    // errno is saved because sigtimedwait and pthread_sigmask run before it is checked.
    const int err = errno;
    if (n < 0 && err == EPIPE) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_signal, nullptr, &none);  // the SIGPIPE this thread raised
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() { CloseFd(input_); }

// Waits up to timeout_ms for a complete line or the end of the stream, and returns the line
// without its newline. For example, a buffer "ab\ncd" gives "ab" and keeps "cd". After the stream
// ends, "cd" is returned once, and after that nullopt.
std::optional<std::string> ChildProcess::ReadLine(Stream stream, int timeout_ms) {
  Pipe& p = pipe(stream);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [&] { return p.buffer.find('\n') != std::string::npos || !p.open; });
  const size_t nl = p.buffer.find('\n');
  if (nl != std::string::npos) {
    std::string line = p.buffer.substr(0, nl);
    p.buffer.erase(0, nl + 1);
    return line;
  }
  if (!p.open && !p.buffer.empty()) {
    std::string line;
    line.swap(p.buffer);
    return line;
  }
  return std::nullopt;
}

// Lines without the prefix are dropped. Every ReadLine gets only what is left of one deadline,
// floored at 0, so the whole wait stays within timeout_ms. For example, prefix "OK " and the line
// "OK 5" give "5".
std::optional<std::string> ChildProcess::ReadTagged(Stream stream, const std::string& prefix,
                                                    int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    std::optional<std::string> line =
        ReadLine(stream, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (!line) return std::nullopt;
    if (line->compare(0, prefix.size(), prefix) == 0) return line->substr(prefix.size());
  }
}

// If the timeout passes first, returns what is buffered so far and leaves the stream open for
// later reads.
std::string ChildProcess::ReadRest(Stream stream, int timeout_ms) {
  Pipe& p = pipe(stream);
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !p.open; });
  std::string rest;
  rest.swap(p.buffer);
  return rest;
}

std::optional<dvcommon::ExitStatus> ChildProcess::Wait(int timeout_ms) {
  // Once the child is reaped, this returns the stored status, which is nullopt when no child was
  // ever started.
  if (!running()) return status_;
  std::optional<dvcommon::ExitStatus> status =
      dvcommon::waitExit(pid_, std::chrono::milliseconds(timeout_ms));
  if (status) Reaped(*status);
  return status;
}

// Closes stdin first so that a child reading it sees the end of its input. A child not reaped
// within timeout_ms is sent SIGKILL and waited for again. A default ExitStatus stands in when no
// status is known.
dvcommon::ExitStatus ChildProcess::Finish(int timeout_ms) {
  CloseInput();
  if (!running()) return status_.value_or(dvcommon::ExitStatus());
  if (std::optional<dvcommon::ExitStatus> status = Wait(timeout_ms)) return *status;
  ::kill(pid_, SIGKILL);
  return Wait(-1).value_or(dvcommon::ExitStatus());
}

dvcommon::ExitStatus ChildProcess::End(int grace_ms) {
  if (!running()) return status_.value_or(dvcommon::ExitStatus());
  Reaped(dvcommon::endProcess(pid_, std::chrono::milliseconds(grace_ms)));
  return *status_;
}

// False when no child runs or kill fails.
bool ChildProcess::Signal(int signal) { return running() && ::kill(pid_, signal) == 0; }

namespace {

// Reaps the child pid if it has ended: true when it was reaped now or is no
// child of this process, false while it runs.
bool ReapedNow(pid_t pid) {
  // waitpid with WNOHANG returns 0 while the child runs, its pid once reaped, and -1 (retried only
  // on EINTR) when it is no child of ours, so any nonzero result counts as gone.
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, nullptr, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  return reaped != 0;
}

}  // namespace

// The former subreaper setting is saved for the destructor. While the setting is on, orphaned
// descendants are reparented to this process, so Children sees them.
DescendantGuard::DescendantGuard() {
  ::prctl(PR_GET_CHILD_SUBREAPER, &was_reaper_);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

DescendantGuard::~DescendantGuard() {
  // A child killed here may leave children of its own, which then become
  // this process's: rounds until none is left. A round that finds one that
  // the last round killed already waits for it again (it is reaped at once).
  for (std::vector<pid_t> children = Children(); !children.empty(); children = Children()) {
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    // Polled, not waited for: a child that does not end would hold the
    // scope, and the test program, until CTest's limit.
    const bool reaped = WaitFor(
        [&children] {
          children.erase(std::remove_if(children.begin(), children.end(), ReapedNow),
                         children.end());
          return children.empty();
        },
        kReapWaitMs);
    // If any child outlives kReapWaitMs, each one is reported and no further round runs.
    if (!reaped) {
      for (pid_t pid : children) {
        std::fprintf(stderr, "DescendantGuard: process %d still runs %d ms after its SIGKILL\n",
                     static_cast<int>(pid), kReapWaitMs);
      }
      break;
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, was_reaper_);
}

// Lists the numeric /proc entries whose parent pid is this process. A failure while reading the
// folder ends the scan with what was found so far.
std::vector<pid_t> DescendantGuard::Children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while the list is read is gone (readProcStat).
    const auto stat = dvcommon::readProcStat(static_cast<pid_t>(std::stol(name)));
    if (stat && stat->parentPid == self) out.push_back(stat->pid);
  }
  return out;
}

// Returns the empty string when readlink fails.
std::string SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

namespace {

// True when a user that is neither the owner nor in the group of anything
// on the way may search every folder above path and run path itself.
bool OthersReach(const std::string& path) {
  // Checks the others-execute bit of path and of each folder prefix, but not of "/" (the loop
  // needs slash > 0). For "/a/b/prog" it checks "/a/b/prog", "/a/b" and "/a".
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (::stat(path.substr(0, slash).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// The libraries that program loads from its own folder, by path, as the
// dynamic loader lists them.
std::vector<std::string> OwnLibraries(const std::string& program) {
  // folder keeps its trailing slash, so for "/b/bin/tool" it is "/b/bin/", and a library in
  // "/b/binx" does not match. If ldd cannot start, the list is empty. Finish has already stopped
  // the reader, so ReadRest needs no wait.
  const std::string folder = program.substr(0, program.rfind('/') + 1);
  ChildOptions options;
  options.argv = {"/usr/bin/ldd", program};
  ChildProcess ldd;
  if (!ldd.Start(options)) return {};
  ldd.Finish(kEventWaitMs);
  const std::string listing = ldd.ReadRest(Stream::kStdout, 0);
  std::vector<std::string> out;
  std::size_t at = 0;
  // "\tlibname.so => /path/libname.so (0x...)"
  while ((at = listing.find("=> ", at)) != std::string::npos) {
    at += 3;
    const std::size_t end = listing.find(" (", at);
    if (end == std::string::npos) break;
    const std::string path = listing.substr(at, end - at);
    if (path.compare(0, folder.size(), folder) == 0) out.push_back(path);
  }
  return out;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  // Mode 0755 lets other users read and run the copy.
  return !error && ::chmod(to.c_str(), 0755) == 0;
}

}  // namespace

// Results are cached per program under a static mutex. An empty string, cached as well, means the
// program is reachable as it is. A failure is not cached, so a later call tries again in a new
// folder. The program and its own libraries are copied flat into one folder, each under its last
// path component.
std::string ReachableByOtherUser(const std::string& program) {
  static std::mutex mu;
  static std::map<std::string, std::string> copies;  // program, its folder
  std::lock_guard<std::mutex> lock(mu);
  if (const auto found = copies.find(program); found != copies.end()) return found->second;
  if (OthersReach(program)) return copies[program] = std::string();
  char folder[] = "/tmp/kelmora-other-user-XXXXXX";
  if (!::mkdtemp(folder) || ::chmod(folder, 0755) != 0) {
    std::fprintf(stderr, "testsupport: no folder for a copy of %s: %s\n", program.c_str(),
                 std::strerror(errno));
    return std::string();
  }
  static std::vector<std::string> made;
  // The atexit handler is registered once and removes every folder made, including those whose
  // copy failed.
  if (made.empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& f : made) std::filesystem::remove_all(f, ignored);
    });
  }
  made.push_back(folder);
  std::vector<std::string> files = OwnLibraries(program);
  files.push_back(program);
  for (const std::string& file : files) {
    const std::string to = std::string(folder) + file.substr(file.rfind('/'));
    if (!CopyFile(file, to)) {
      std::fprintf(stderr, "testsupport: cannot copy %s to %s\n", file.c_str(), folder);
      return std::string();
    }
  }
  return copies[program] = folder;
}

// setpriv sets the real and effective uid and gid to kOtherUser and clears the supplementary
// groups. Without a copy, argv runs as given. With a copy, {"/b/tool", "-x"} becomes env with
// LD_LIBRARY_PATH set to the copy folder, then "<folder>/tool" and "-x".
std::vector<std::string> AsOtherUser(const std::vector<std::string>& argv) {
  const std::string id = std::to_string(kOtherUser);
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                  "--clear-groups", "--"};
  const std::string copy = argv.empty() ? std::string() : ReachableByOtherUser(argv[0]);
  if (copy.empty()) {
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // The copy loads its libraries from its own folder, ahead of the build's.
  out.push_back("/usr/bin/env");
  out.push_back("LD_LIBRARY_PATH=" + copy);
  out.push_back(copy + argv[0].substr(argv[0].rfind('/')));
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

// A set, non-empty KELMORA_BIN_DIR wins. Otherwise the running executable's folder is used. When
// SelfPath is empty, rfind gives npos, npos + 1 is 0, and the result is the bare program name.
std::string BinPath(const std::string& program) {
  if (const char* dir = std::getenv("KELMORA_BIN_DIR")) {
    if (*dir) return std::string(dir) + "/" + program;
  }
  const std::string self = SelfPath();
  return self.substr(0, self.rfind('/') + 1) + program;
}

// Closing stdin lets a child that ends at the end of its input do so. A child still running after
// end_wait_ is ended.
CommandChild::~CommandChild() {
  child_.CloseInput();
  if (child_.running() && !child_.Wait(static_cast<int>(end_wait_.count()))) child_.End();
}

// Forces an input pipe and a pipe for the answers stream. The other output stream keeps the
// setting from options.
bool CommandChild::Start(ChildOptions options, Stream answers) {
  answers_ = answers;
  options.input = true;
  (answers == Stream::kStdout ? options.stdoutTo : options.stderrTo) = Output::kPipe;
  return child_.Start(options);
}

// Takes the first pending line with the prefix and removes it.
std::optional<std::string> CommandChild::Take(const std::string& prefix) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->compare(0, prefix.size(), prefix) == 0) {
      std::string rest = it->substr(prefix.size());
      pending_.erase(it);
      return rest;
    }
  }
  return std::nullopt;
}

// A zero timeout takes only complete lines already buffered, plus a last piece once the stream has
// ended. lines_ keeps every line for Output, while pending_ keeps only lines that no WaitFor
// matched.
void CommandChild::Drain() {
  while (std::optional<std::string> line = child_.ReadLine(answers_, 0)) {
    lines_.push_back(*line);
    pending_.push_back(*line);
  }
}

// Pending lines are searched first, then new lines within one deadline. A new matching line goes
// to lines_ but not to pending_, and a line that does not match is saved in pending_ for a later
// Take.
std::optional<std::string> CommandChild::WaitFor(const std::string& prefix,
                                                 std::chrono::milliseconds limit) {
  if (std::optional<std::string> found = Take(prefix)) return found;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    std::optional<std::string> line =
        child_.ReadLine(answers_, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (!line) return std::nullopt;
    lines_.push_back(*line);
    if (line->compare(0, prefix.size(), prefix) == 0) return line->substr(prefix.size());
    pending_.push_back(*line);
  }
}

std::string CommandChild::Ask(const std::string& command, const std::string& answer_prefix) {
  Send(command);
  // A missing answer becomes a placeholder text naming the prefix, so a test comparing strings
  // fails with that text.
  return WaitFor(answer_prefix).value_or("<no answer: " + answer_prefix + ">");
}

// Looks only at pending_ and removes nothing. A line already taken by WaitFor does not count.
bool CommandChild::Seen(const std::string& prefix) {
  Drain();
  for (const std::string& line : pending_)
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::string CommandChild::Output() {
  Drain();
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  return all;
}

bool CommandChild::Ended(std::chrono::milliseconds limit) {
  return !child_.running() || child_.Wait(static_cast<int>(limit.count())).has_value();
}

// Returns -1 when the child does not end within limit or its status does not mark a normal exit.
int CommandChild::ExitCode(std::chrono::milliseconds limit) {
  child_.CloseInput();
  if (!Ended(limit)) return -1;
  const std::optional<dvcommon::ExitStatus>& status = child_.status();
  return status && status->exited ? status->code : -1;
}

// A change "NAME=value" replaces NAME, and a change without '=' just removes it. For {"A=1", "B"},
// A and B are dropped from environ and "A=1" is appended after the kept entries.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::set<std::string> changed;
  for (const std::string& c : changes) changed.insert(c.substr(0, c.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!changed.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const std::string& c : changes)
    if (c.find('=') != std::string::npos) env.push_back(c);
  return env;
}

}  // namespace testsupport
