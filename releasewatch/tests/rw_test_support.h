// What the release-watch tests share: temporary folder trees, the test host
// driven through its standard input and output, and files read whole.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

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
  testsupport::ChildProcess child;
  testsupport::ChildOptions options;
  options.argv = argv;
  options.stdoutTo = testsupport::Output::kInherit;
  if (!child.Start(options)) return false;
  const dvcommon::ExitStatus status = child.Finish(60000);
  return status.exited && status.code == 0;
}

// A program started with its standard input and output on pipes: the test
// writes command lines and waits for answer lines, taken in any order. Its
// standard error goes to the test's own.
class HostProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=value" pairs added to the test's
    std::string cwd;
  };

  explicit HostProcess(const Options& o) {
    testsupport::ChildOptions options;
    options.argv = o.argv;
    options.workingDir = o.cwd;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), o.env.begin(), o.env.end());
    options.environment = env;
    options.input = true;
    if (!child_.Start(options)) ADD_FAILURE() << child_.error();
  }

  ~HostProcess() {
    child_.CloseInput();
    if (child_.running() && !child_.Wait(10000)) child_.End();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return child_.pid(); }

  void send(const std::string& line) { child_.Send(line); }
  void closeInput() { child_.CloseInput(); }

  // The rest of the first line not yet taken that starts with prefix, which
  // is taken now; empty when none came within the time limit or the output
  // ended.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    if (std::optional<std::string> found = take(prefix)) return found;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      std::optional<std::string> line =
          child_.ReadLine(testsupport::Stream::kStdout, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (!line) return std::nullopt;
      lines_.push_back(*line);
      if (line->compare(0, prefix.size(), prefix) == 0) return line->substr(prefix.size());
      pending_.push_back(*line);
    }
  }

  // Sends a command and waits for its answer line.
  std::string ask(const std::string& command, const std::string& answerPrefix) {
    send(command);
    return waitFor(answerPrefix).value_or("<no answer: " + answerPrefix + ">");
  }

  // True when a line not yet taken starts with prefix.
  bool seen(const std::string& prefix) {
    drain();
    for (const std::string& line : pending_)
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Every line so far, for failure messages.
  std::string output() {
    drain();
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  // The exit code once the program ended (input closed first); -1 when it
  // did not end in time or was ended by a signal.
  int exitCode(std::chrono::milliseconds limit = 30s) {
    child_.CloseInput();
    const auto status = child_.Wait(static_cast<int>(limit.count()));
    if (!status) return -1;
    return status->exited ? status->code : -1;
  }

 private:
  // Takes the first line not yet taken that starts with prefix.
  std::optional<std::string> take(const std::string& prefix) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        std::string rest = it->substr(prefix.size());
        pending_.erase(it);
        return rest;
      }
    }
    return std::nullopt;
  }

  // Moves the lines that have come so far into the lists.
  void drain() {
    while (std::optional<std::string> line = child_.ReadLine(testsupport::Stream::kStdout, 0)) {
      lines_.push_back(*line);
      pending_.push_back(*line);
    }
  }

  testsupport::ChildProcess child_;
  std::vector<std::string> lines_;  // every line read, for output()
  std::list<std::string> pending_;  // the lines not yet taken
};

}  // namespace rwtest
