// What the release-watch tests share: temporary folder trees, programs run
// to their end, and files read whole.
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
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/wait.h"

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
bool eventually(Pred pred, std::chrono::milliseconds limit = testsupport::kEventWait) {
  return testsupport::WaitFor(pred, static_cast<int>(limit.count()), 10);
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
  const dvcommon::ExitStatus status = child.Finish(testsupport::kEventWaitMs);
  return status.exited && status.code == 0;
}

// A test host: command lines on its standard input, answer lines on its
// standard output; its standard error goes to the test's own.
using HostProcess = testsupport::CommandChild;

}  // namespace rwtest
