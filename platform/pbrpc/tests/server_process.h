// The echo server as a child process (pbrpc_test_server), watched from
// outside: its log lines, its connection count, its memory, its allocator's
// figures and its CPU time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/Spawn.h"
#include "testsupport/wait.h"

namespace pbrpc {
namespace test {

class ServerProcess {
 public:
  // program: the server's executable in the build's bin folder, the plain
  // one or pbrpc_seam_server (the same over the library with its test seams).
  explicit ServerProcess(const std::vector<std::string>& options,
                         const std::string& program = "pbrpc_test_server") {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    dvcommon::SpawnOptions spawn;
    const char* dir = std::getenv("KELMORA_BIN_DIR");
    spawn.argv = {std::string(dir ? dir : ".") + "/" + program};
    spawn.argv.insert(spawn.argv.end(), options.begin(), options.end());
    spawn.stdoutFd = out[1];
    spawn.stderrFd = err[1];
    pid_ = dvcommon::spawnProcess(spawn);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    // The log is drained all the time, so that a chatty server never blocks.
    log_reader_ = std::thread([this, fd = err[0]] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    std::string line = ReadLine(testsupport::kEventWaitMs);
    if (std::sscanf(line.c_str(), "port %d", &port_) != 1) port_ = 0;
  }

  ~ServerProcess() {
    if (pid_ > 0) dvcommon::endProcess(pid_, std::chrono::seconds(20));
    if (log_reader_.joinable()) log_reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The server's count of open connections; -1 when it does not answer.
  int Connections() {
    ::kill(pid_, SIGUSR1);
    int n = -1;
    std::sscanf(ReadLine(testsupport::kEventWaitMs).c_str(), "connections %d", &n);
    return n;
  }

  // The server's memory budget as it counts: everything it holds for its
  // peers, and of that what its pools keep; -1 when the server does not
  // answer.
  struct Budget {
    long long held = -1;
    long long pooled = -1;
  };
  Budget BudgetBytes() {
    ::kill(pid_, SIGUSR1);
    Budget b;
    int n = -1;
    std::sscanf(ReadLine(testsupport::kEventWaitMs).c_str(), "connections %d held %lld pooled %lld",
                &n, &b.held, &b.pooled);
    return b;
  }

  // The server's allocator: the bytes its blocks in use hold, and the
  // freed bytes it keeps for reuse (resident or not); -1 when the server
  // does not answer.
  struct Allocator {
    long long in_use = -1;
    long long kept_free = -1;
  };
  Allocator AllocatorBytes() {
    ::kill(pid_, SIGUSR2);
    Allocator a;
    std::sscanf(ReadLine(testsupport::kEventWaitMs).c_str(), "allocator %lld %lld", &a.in_use,
                &a.kept_free);
    return a;
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Log lines that contain part.
  int CountLog(const std::string& part) {
    std::istringstream in(Log());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
  }

  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 unknown.
  long StatusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, field.size() + 1, field + ":") == 0) {
        return std::atol(line.c_str() + field.size() + 1);
      }
    }
    return -1;
  }
  // CPU time the process's threads have used, in ms (the schedstat of
  // each task).
  double CpuMs() const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    double ns = 0;
    if (DIR* dir = ::opendir(tasks.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        double task_ns = 0;
        if (in >> task_ns) ns += task_ns;
      }
      ::closedir(dir);
    }
    return ns / 1e6;
  }

 private:
  std::string ReadLine(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || out_ < 0) return std::string();
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return std::string();
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int out_ = -1;
  std::string pending_;
  std::mutex mu_;
  std::string log_;
  std::thread log_reader_;
};

}  // namespace test
}  // namespace pbrpc
