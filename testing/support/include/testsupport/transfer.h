// What the transfer tests share: temporary folders, file contents, and
// recorders of progress calls and log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ferryclient/internal/final_call.h"
#include "ferryclient/transfer_types.h"
#include "testsupport/wait.h"

namespace testsupport::transfer {

namespace fs = boost::filesystem;

// A folder of its own below the test's working folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    fs::path p = fs::current_path() / fs::unique_path("tmp-%%%%-%%%%-%%%%");
    fs::create_directories(p);
    path_ = fs::canonical(p).string();
  }
  ~TempDir() {
    boost::system::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Empty callbacks: a synchronous call, a start that keeps the log callback.
const TransferProgressCallback kNoProgress;
const TransferLogCallback kNoLog;

inline std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when a failure on an entry says that it went away (removed, renamed,
// or a folder on its way replaced) while a walk met it.
inline bool WentAway(const boost::system::error_code& ec) {
  return ec == boost::system::errc::no_such_file_or_directory ||
         ec == boost::system::errc::not_a_directory;
}

// Calls visit(path, rel, status) for every entry below root, folders before
// what they hold: rel is its path relative to root ("a/b", "/" between
// names), status as its links lead (a link to a folder is not walked into). The tree may change
// while it is walked (a download beside the test writes it, renames its parts, removes them): an
// entry or a folder that goes away before it is reached is taken as gone, never as an error. Any
// other failure throws boost::filesystem::filesystem_error.
template <typename Visit>
void WalkTree(const std::string& root, Visit visit) {
  // The folders still to walk, each with its path relative to root.
  std::vector<std::pair<fs::path, std::string>> folders{{fs::path(root), std::string()}};
  while (!folders.empty()) {
    const auto [folder, folder_rel] = folders.back();
    folders.pop_back();
    boost::system::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::path path = it->path();
      const std::string name = path.filename().string();
      const std::string rel = folder_rel.empty() ? name : folder_rel + "/" + name;
      boost::system::error_code entry_ec;
      const fs::file_status own = fs::symlink_status(path, entry_ec);
      if (WentAway(entry_ec)) continue;
      if (entry_ec) throw fs::filesystem_error("tree walk", path, entry_ec);
      // A link whose target is missing is still an entry (file_not_found).
      const fs::file_status status = fs::is_symlink(own) ? fs::status(path, entry_ec) : own;
      if (entry_ec && !WentAway(entry_ec)) throw fs::filesystem_error("tree walk", path, entry_ec);
      visit(path, rel, status);
      if (fs::is_directory(own)) folders.emplace_back(path, rel);
    }
    if (ec && !WentAway(ec)) throw fs::filesystem_error("tree walk", folder, ec);
  }
}

// Every regular file and folder below root, as "relative path" -> content
// (folders map to "<dir>"). A file that goes away before it is read is left
// out (WalkTree).
inline std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fs::exists(root)) return out;
  WalkTree(root, [&](const fs::path& path, const std::string& rel, const fs::file_status& status) {
    if (fs::is_directory(status)) {
      out.emplace_back(rel, "<dir>");
      return;
    }
    std::ifstream in(path.string(), std::ios::binary);
    if (!in.is_open()) return;  // gone since the walk met it
    std::stringstream ss;
    ss << in.rdbuf();
    out.emplace_back(rel, ss.str());
  });
  std::sort(out.begin(), out.end());
  return out;
}

// One call of a progress callback.
struct ProgressCall {
  std::string task;
  int result;
  int percent;
  uint64_t done;
  uint64_t total;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;
  bool final_call;  // the task's final call, as the engine marks it

  std::tuple<std::string, int, int, uint64_t, uint64_t> tuple() const {
    return std::make_tuple(task, result, percent, done, total);
  }
};

inline std::ostream& operator<<(std::ostream& os, const ProgressCall& c) {
  return os << "(" << c.task << ", " << c.result << ", " << c.percent << ", " << c.done << ", "
            << c.total << ")";
}

// Records the progress calls of every task given its callback().
class ProgressRecorder {
 public:
  TransferProgressCallback callback() {
    return [this](const std::string& task, int result, int percent, uint64_t done, uint64_t total) {
      if (on_call_) on_call_(task, result);
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({task, result, percent, done, total, std::this_thread::get_id(),
                        std::chrono::steady_clock::now(), ferryclient::InFinalProgressCall()});
      cv_.notify_all();
    };
  }
  // Runs in every call, before it is recorded (on the callback thread).
  void set_on_call(std::function<void(const std::string&, int)> fn) { on_call_ = std::move(fn); }

  // Waits until a call of task satisfies pred; false after timeout_ms.
  bool WaitFor(const std::string& task, std::function<bool(const ProgressCall&)> pred,
               int timeout_ms = kEventWaitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& c : calls_) {
        if (c.task == task && pred(c)) return true;
      }
      return false;
    });
  }
  // Waits for the final call of a failed task (result other than 0).
  bool WaitFailed(const std::string& task, int timeout_ms = kEventWaitMs) {
    return WaitFor(
        task, [](const ProgressCall& c) { return c.result != 0; }, timeout_ms);
  }
  // Waits for the final call of task, whatever it holds: a test that expects
  // another final call fails as soon as the task has ended. The call goes to
  // *call when given; false after timeout_ms.
  bool WaitFinal(const std::string& task, ProgressCall* call = nullptr,
                 int timeout_ms = kEventWaitMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& c : calls_) {
        if (c.task != task || !c.final_call) continue;
        if (call) *call = c;
        return true;
      }
      return false;
    });
  }
  // Waits for exactly this call.
  bool WaitForCall(const std::string& task, int result, int percent, uint64_t done, uint64_t total,
                   int timeout_ms = kEventWaitMs) {
    return WaitFor(
        task,
        [&](const ProgressCall& c) {
          return c.result == result && c.percent == percent && c.done == done && c.total == total;
        },
        timeout_ms);
  }

  std::vector<ProgressCall> Calls(const std::string& task) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ProgressCall> out;
    for (const auto& c : calls_) {
      if (c.task == task) out.push_back(c);
    }
    return out;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ProgressCall> calls_;
  std::function<void(const std::string&, int)> on_call_;
};

// Records log lines.
class LogRecorder {
 public:
  TransferLogCallback callback() {
    return [this](int priority, const std::string& text) {
      std::function<void(int, const std::string&)> on_line;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(priority, text);
        on_line = on_line_;
      }
      if (on_line) on_line(priority, text);
    };
  }
  // Runs after each line is recorded, on the thread that logs it (which
  // waits for it): a test acts at a point that a line marks. Empty: none.
  void set_on_line(std::function<void(int, const std::string&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_line_ = std::move(fn);
  }
  // Lines that contain part.
  int Count(const std::string& part, int priority = 0) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      if (l.second.find(part) != std::string::npos && (priority == 0 || l.first == priority)) ++n;
    }
    return n;
  }
  bool Has(const std::string& part, int priority = 0) const { return Count(part, priority) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  std::string Dump() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += std::to_string(l.first) + " " + l.second + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
  std::function<void(int, const std::string&)> on_line_;
};

}  // namespace testsupport::transfer
