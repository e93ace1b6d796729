// What the release-watch tests share: temporary folder trees, the test host
// driven through its standard input and output, and files read whole.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/Spawn.h"

namespace rwtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Polls pred every 10 ms until it holds or limit has passed.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The four parts of a version as the two words of a stamp.
inline std::string stampOf(const std::string& version) {
  unsigned parts[4] = {0, 0, 0, 0};
  std::sscanf(version.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  const uint32_t words[2] = {parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]};
  std::string bytes;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((w >> (8 * i)) & 0xff);
  return bytes;
}

// A fresh folder, removed with everything in it at the end of the scope.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "rwtest-XXXXXX").string();
    root_ = ::mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~TempTree() {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // root + "/" + relative; folders on the way are created.
  std::string path(const std::string& relative) const {
    const std::string p = root_ + "/" + relative;
    fs::create_directories(fs::path(p).parent_path());
    return p;
  }
  std::string folder(const std::string& relative) const {
    const std::string p = root_ + "/" + relative;
    fs::create_directories(p);
    return p;
  }
  // Copies an executable file into the tree.
  std::string copy(const std::string& from, const std::string& relative) const {
    const std::string to = path(relative);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }

 private:
  std::string root_;
};

// Runs a program to its end; true when it ended with exit code 0.
inline bool runProgram(const std::vector<std::string>& argv) {
  dvcommon::SpawnOptions options;
  options.argv = argv;
  const pid_t pid = dvcommon::spawnProcess(options);
  const auto status = dvcommon::waitExit(pid, std::chrono::milliseconds(60000));
  return status && status->exited && status->code == 0;
}

// A program started with its standard input and output on pipes: the test
// writes command lines and waits for answer lines.
class HostProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value" pairs added to the test's
    std::string cwd;
  };

  explicit HostProcess(const Options& o) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    dvcommon::SpawnOptions options;
    options.argv = o.argv;
    options.workingDir = o.cwd;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), o.env.begin(), o.env.end());
    options.environment = env;
    options.stdinFd = in[0];
    options.stdoutFd = out[1];
    options.stderrFd = out[1];
    pid_ = dvcommon::spawnProcess(options);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
  }

  ~HostProcess() {
    closeInput();
    if (pid_ > 0 && !dvcommon::waitExit(pid_, 10s)) dvcommon::endProcess(pid_);
    // Programs the host started may still hold its output open.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The rest of the first line not yet taken that starts with prefix, which
  // is taken now; empty when none came within the time limit.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->compare(0, prefix.size(), prefix) == 0) {
          found = it->substr(prefix.size());
          pending_.erase(it);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // Sends a command and waits for its answer line.
  std::string ask(const std::string& command, const std::string& answerPrefix) {
    send(command);
    return waitFor(answerPrefix).value_or("<no answer: " + answerPrefix + ">");
  }

  // True when a line not yet taken starts with prefix.
  bool seen(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& line : pending_)
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Every line so far, for failure messages.
  std::string output() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // The exit code once the program ended (input closed first); -1 when it
  // did not end in time or was ended by a signal.
  int exitCode(std::chrono::milliseconds limit = 30s) {
    closeInput();
    const auto status = dvcommon::waitExit(pid_, limit);
    if (!status) return -1;
    pid_ = -1;
    return status->exited ? status->code : -1;
  }

 private:
  void readLines(int fd) {
    std::string pending;
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard<std::mutex> lock(mu_);
      while ((nl = pending.find('\n')) != std::string::npos) {
        lines_.push_back(pending.substr(0, nl));
        pending_.push_back(lines_.back());
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending.empty()) {
      lines_.push_back(pending);
      pending_.push_back(pending);
    }
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;    // every line, for output()
  std::list<std::string> pending_;    // the lines not yet taken
  bool ended_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace rwtest
