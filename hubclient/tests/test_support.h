// What the hub client tests share: a fixture with the hub stand-in as a real
// process, the test peer process, a recording connection handler and
// readers of the log file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hubclient/hubclient.h"
#include "hubclient_service.pb.h"
#include "hubserver_service.pb.h"
#include "pbrpc/pbrpc.h"
#include "standin/fixture.h"

extern char** environ;

namespace hubtest_support {

constexpr char kLogin[] = "hubserver.HubServerService.Login";
constexpr char kLoginMap[] = "hubserver.HubServerService.LoginMap";
constexpr char kLogout[] = "hubserver.HubServerService.Logout";
constexpr char kLogoutMap[] = "hubserver.HubServerService.LogoutMap";
constexpr char kHeartBeat[] = "hubserver.HubServerService.HeartBeat";
constexpr char kReLogin[] = "hubserver.HubServerService.ReLogin";
constexpr char kLoginChannel[] = "hubserver.HubServerService.LoginChannel";
constexpr char kLogoutChannel[] = "hubserver.HubServerService.LogoutChannel";
constexpr char kSendUserMsg[] = "hubserver.HubServerService.SendUserMsg";
constexpr char kDispatch[] = "hubserver.HubServerService.DispatchMapMessage";

constexpr char kTestPeer[] = "hubclient_test_peer";

inline std::string ThreadName() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The log file's bytes from offset on (the test's own process log).
inline std::string LogSince(size_t offset) {
  std::string all = ReadFile("hubclient.log");
  return offset < all.size() ? all.substr(offset) : std::string();
}
inline size_t LogSize() { return ReadFile("hubclient.log").size(); }

// Waits until pred holds or timeout_ms passed; true when it held.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Records the connection events with the thread each came on.
class RecordingHandler : public hubclient::ConnectionEventHandler {
 public:
  bool NotifyConnected(const std::string& address) override { return Add("connected " + address); }
  bool NotifyDisconnected(const std::string& address) override {
    return Add("disconnected " + address);
  }
  bool NotifyReloginFailed(int code) override {
    return Add("relogin-failed " + std::to_string(code));
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> Threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  // Waits until there are count events.
  bool WaitForCount(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return events_.size() >= count; });
  }

 private:
  bool Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    threads_.push_back(ThreadName());
    cv_.notify_all();
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> threads_;
};

// A test program (the test peer by default) as a child process. Its report
// lines ("@@ ...") come from its standard error; closing its input ends it.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args,
                       const std::string& program = kTestPeer) {
    std::string exe = Executable(program);
    std::vector<std::string> argv_s = {exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    in_ = in[1];
    err_ = err[0];
  }
  ~PeerProcess() { Finish(10000); }

  bool started() const { return pid_ > 0; }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (in_ >= 0) (void)!::write(in_, l.data(), l.size());
  }

  // The next report line (without "@@ "), or "" after timeout_ms.
  std::string NextReport(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind("@@ ", 0) == 0) return line.substr(3);
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0 || err_ < 0) return std::string();
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof(buf));
      if (n <= 0) {
        ::close(err_);
        err_ = -1;
        continue;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes its input and waits for it to end; the exit status, or -1.
  int Finish(int timeout_ms) {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    int status = -1;
    if (pid_ > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (err_ >= 0) {
      ::close(err_);
      err_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string Executable(const std::string& program = kTestPeer) {
    const char* dir = std::getenv("KELMORA_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + program;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int err_ = -1;
  std::string buffer_;
};

// A hub stand-in per test, and a hub client state left clean after it: the
// login state outlives a stop, so a test's login is logged out before the
// client is stopped.
class HubTest : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"hub"}; }

  void TearDown() override {
    ResetClient();
    StandinFixture::TearDown();
  }

  std::string hub() { return standin().address(); }
  standin::ControlClient& control() { return standin().control(); }

  // Logs out whatever is logged in (a full start is made for it when none
  // runs) and stops the client.
  void ResetClient() {
    if (!standin().running()) standin().Start(standin().port());
    if (!hubclient::GetCurrentChannel()) {
      hubclient::EndHubClient();
      hubclient::StartHubClient(hub(), boost::shared_ptr<hubclient::ConnectionEventHandler>());
    }
    hubclient::Logout("");
    hubclient::LogoutMap("", "");
    hubclient::EndHubClient();
  }

  bool StartFull(const boost::shared_ptr<hubclient::ConnectionEventHandler>& handler =
                     boost::shared_ptr<hubclient::ConnectionEventHandler>()) {
    return hubclient::StartHubClient(hub(), handler);
  }

  // A full start with handler, then alice logged in with a heartbeat every
  // 10 s; the stand-in's call records start empty after it. Call it inside
  // ASSERT_NO_FATAL_FAILURE.
  void StartAndLogInWithTenSecondBeats(
      const boost::shared_ptr<hubclient::ConnectionEventHandler>& handler) {
    ASSERT_TRUE(StartFull(handler));
    ASSERT_GT(control().Respond(kLogin, LoginAnswer(0, "tok-alice", 10), {{"username", "alice"}}),
              0);
    std::string token;
    ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
    control().Calls("", true);
  }

  static hubserver::LoginRsp LoginAnswer(int result, const std::string& token,
                                         int heartbeat_interval = -1) {
    hubserver::LoginRsp rsp;
    rsp.set_result(result);
    if (!token.empty()) rsp.set_token(token);
    if (heartbeat_interval >= 0) rsp.set_heartbeatinterval(heartbeat_interval);
    return rsp;
  }
};

}  // namespace hubtest_support
