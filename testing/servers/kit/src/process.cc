#include "standin/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace standin {

namespace {

// Reads the "PORT <n>" line the stand-in prints once it listens.
int ReadPortLine(int fd, int timeout_ms) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now())
                                    .count());
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return -1;  // the stand-in ended
    if (c == '\n') {
      if (line.rfind("PORT ", 0) == 0) return std::atoi(line.c_str() + 5);
      line.clear();
    } else {
      line += c;
    }
  }
  return -1;
}

}  // namespace

StandinProcess::StandinProcess(std::vector<std::string> services,
                               std::vector<std::string> extra_args, std::string host)
    : services_(std::move(services)), extra_args_(std::move(extra_args)), host_(std::move(host)) {}

StandinProcess::~StandinProcess() { Stop(); }

std::string StandinProcess::ExecutablePath() {
  if (const char* dir = std::getenv("KELMORA_BIN_DIR")) {
    return std::string(dir) + "/kelmora-standin";
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return self.substr(0, self.rfind('/') + 1) + "kelmora-standin";
}

bool StandinProcess::Start(int port) {
  if (pid_ > 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;

  std::string exe = ExecutablePath();
  std::vector<std::string> args = {exe, "--host", host_, "--port", std::to_string(port)};
  if (!services_.empty()) {
    std::string list;
    for (const auto& s : services_) list += (list.empty() ? "" : ",") + s;
    args.push_back("--services");
    args.push_back(list);
  }
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  pid_ = pid;
  int got = ReadPortLine(fds[0], 10000);
  ::close(fds[0]);
  if (got <= 0) {
    Stop();
    return false;
  }
  port_ = got;
  control_.reset(new ControlClient(address()));
  return true;
}

void StandinProcess::Stop() {
  control_.reset();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool StandinProcess::Restart(int down_ms) {
  int port = port_;
  Stop();
  if (down_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(down_ms));
  // The port may be held briefly by the kernel; try again for a short while.
  for (int i = 0; i < 50; ++i) {
    if (Start(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

ControlClient& StandinProcess::control() { return *control_; }

}  // namespace standin
