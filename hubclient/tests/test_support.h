// What the hub client tests share: a fixture with the hub stand-in as a real
// process, the test peer process, a recording connection handler and
// readers of the log file.
#pragma once

#include <pthread.h>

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
#include "testsupport/child_process.h"
#include "testsupport/wait.h"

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

using testsupport::WaitFor;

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
  bool WaitForCount(size_t count, int timeout_ms = testsupport::kEventWaitMs) {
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
    testsupport::ChildOptions options;
    options.argv = {Executable(program)};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.input = true;
    options.stdoutTo = testsupport::Output::kNull;
    options.stderrTo = testsupport::Output::kPipe;
    child_.Start(options);
  }
  ~PeerProcess() { Finish(10000); }

  bool started() const { return child_.running(); }

  void Send(const std::string& line) { child_.Send(line); }

  // The next report line (without "@@ "), or "" after timeout_ms.
  std::string NextReport(int timeout_ms = testsupport::kEventWaitMs) {
    return child_.ReadTagged(testsupport::Stream::kStderr, "@@ ", timeout_ms).value_or("");
  }

  // Closes its input and waits for it to end; the exit status, or -1.
  int Finish(int timeout_ms = testsupport::kEventWaitMs) { return child_.Finish(timeout_ms).code; }

  static std::string Executable(const std::string& program = kTestPeer) {
    return testsupport::BinPath(program);
  }

 private:
  testsupport::ChildProcess child_;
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
