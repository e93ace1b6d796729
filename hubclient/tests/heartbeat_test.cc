// Heartbeats in fake time (the RPC library's clock): the connected-flag
// events a host sees, re-logins, and the heartbeats of the channel table and
// the login channel. Each beat comes when the clock reaches its period and
// not a millisecond before; the servers are real stand-in processes.
#include <boost/make_shared.hpp>

#include "test_support.h"

namespace {

using namespace hubtest_support;

constexpr auto kPeriod = std::chrono::seconds(10);

class Heartbeat : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    pbrpc::SetClock(&clock_);
  }
  void TearDown() override {
    HubTest::TearDown();
    pbrpc::SetClock(nullptr);
  }

  // Moves the fake time on by one heartbeat period.
  void Beat() { clock_.Advance(kPeriod); }

  // Starts the stand-in again on its port after a Stop().
  bool StartAgain() {
    const int port = standin().port();
    return testsupport::WaitFor([&] { return standin().Start(port); }, testsupport::kEventWaitMs,
                                100);
  }

  pbrpc::FakeClock clock_;
};

TEST_F(Heartbeat, HostSeesEachChangeOfTheConnectionOnce) {
  auto handler = boost::make_shared<RecordingHandler>();
  ASSERT_NO_FATAL_FAILURE(StartAndLogInWithTenSecondBeats(handler));
  auto beats = [&] { return control().Calls(kHeartBeat).size(); };

  // Beat 1 comes at 10 s, not before; its first try fails, the second
  // answers: no event.
  ASSERT_GT(control().Fail(kHeartBeat, "lost once", {}, 1), 0);
  clock_.Advance(kPeriod - std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(beats(), 0u) << "no beat before its period";
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return beats() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(handler->Events().empty());

  // Beat 2: both tries fail: disconnected, once.
  ASSERT_GT(control().Fail(kHeartBeat, "lost twice", {}, 2), 0);
  Beat();
  ASSERT_TRUE(handler->WaitForCount(1));
  EXPECT_EQ(handler->Events()[0], "disconnected " + hub());

  // Beat 3: answered again: connected, once.
  Beat();
  ASSERT_TRUE(handler->WaitForCount(2));
  EXPECT_EQ(handler->Events()[1], "connected " + hub());
  EXPECT_EQ(beats(), 5u) << "two tries, two tries, one";

  // Beat 4: the hub forgot the session and takes the re-login: no event.
  hubserver::HeartBeatResponse unknown;
  unknown.set_result(1);
  ASSERT_GT(control().Respond(kHeartBeat, unknown, {}, 1), 0);
  Beat();
  ASSERT_TRUE(WaitFor([&] { return !control().Calls(kReLogin).empty(); }));
  auto relogins = control().Requests<hubserver::ReLoginReq>(kReLogin);
  EXPECT_EQ(relogins[0].token(), "tok-alice");
  EXPECT_EQ(relogins[0].username(), "alice");
  EXPECT_FALSE(relogins[0].has_appid());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(handler->Events().size(), 2u);

  // The hub goes away and comes back on its port, without the session.
  standin().Stop();
  Beat();
  ASSERT_TRUE(handler->WaitForCount(3));
  EXPECT_EQ(handler->Events()[2], "disconnected " + hub());
  ASSERT_TRUE(StartAgain());
  Beat();
  ASSERT_TRUE(handler->WaitForCount(4));
  EXPECT_EQ(handler->Events()[3], "connected " + hub());
  relogins = control().Requests<hubserver::ReLoginReq>(kReLogin);
  ASSERT_FALSE(relogins.empty()) << "the new hub learnt the session again";
  EXPECT_EQ(relogins[0].token(), "tok-alice");

  // The hub forgets the session and refuses the token.
  ASSERT_GT(control().Respond(kHeartBeat, unknown, {}, 1), 0);
  hubserver::ReLoginRsp refused;
  refused.set_result(7);
  ASSERT_GT(control().Respond(kReLogin, refused), 0);
  size_t log_from = LogSize();
  Beat();
  ASSERT_TRUE(handler->WaitForCount(5));
  EXPECT_EQ(handler->Events()[4], "relogin-failed 1");
  ASSERT_TRUE(WaitFor(
      [&] { return LogSince(log_from).find("[INFO] - ReLogin result : 7") != std::string::npos; }));
  std::string token;
  EXPECT_EQ(hubclient::Login("bob", "pw", token), 0) << "the refused login is gone";

  for (const auto& thread : handler->Threads()) EXPECT_EQ(thread, "pbrpc-timer");
  EXPECT_EQ(handler->Events().size(), 5u);
}

TEST_F(Heartbeat, IntervalOfTheAnswerSetsThePeriod) {
  ASSERT_TRUE(StartFull());
  struct Case {
    int answered;  // heartbeatInterval of the login answer, -1 none
    int period_s;
  } cases[] = {{10, 10}, {300, 300}, {9, 60}, {301, 60}, {-1, 60}};
  for (const auto& c : cases) {
    ASSERT_GT(control().Respond(kLogin, LoginAnswer(0, "tok", c.answered), {}, 1), 0);
    std::string token;
    ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
    control().Calls("", true);
    clock_.Advance(std::chrono::seconds(c.period_s) - std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(control().Calls(kHeartBeat).empty()) << c.answered;
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(WaitFor([&] { return !control().Calls(kHeartBeat).empty(); })) << c.answered;
    ASSERT_EQ(hubclient::Logout(token), 0);
  }
}

TEST_F(Heartbeat, TableAndLoginChannelsLogInAgainWhenTheirServerForgets) {
  auto handler = boost::make_shared<RecordingHandler>();
  ASSERT_TRUE(StartFull(handler));
  standin::StandinProcess table_server({"hub"});
  standin::StandinProcess login_server({"hub"});
  ASSERT_TRUE(table_server.Start());
  ASSERT_TRUE(login_server.Start());

  hubserver::LoginChannelRsp accepted;
  accepted.set_result(0);
  accepted.set_heartbeatinterval(10);
  ASSERT_GT(table_server.control().Respond(kLoginChannel, accepted, {}, 1), 0);
  ASSERT_GT(login_server.control().Respond(kLoginChannel, accepted, {}, 1), 0);
  int err = -1;
  auto channel = hubclient::NewChannel(table_server.address(), "table-token", err);
  ASSERT_TRUE(channel);
  ASSERT_NE(hubclient::LoginChannel(login_server.address(), "lc-token"), nullptr);

  // First beats: both servers forgot; the table's server refuses once.
  hubserver::HeartBeatResponse unknown;
  unknown.set_result(1);
  ASSERT_GT(table_server.control().Respond(kHeartBeat, unknown, {}, 2), 0);
  ASSERT_GT(login_server.control().Respond(kHeartBeat, unknown, {}, 1), 0);
  hubserver::LoginChannelRsp refused;
  refused.set_result(4);
  ASSERT_GT(table_server.control().Respond(kLoginChannel, refused, {}, 1), 0);

  Beat();
  ASSERT_TRUE(WaitFor([&] { return table_server.control().Calls(kLoginChannel).size() >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return login_server.control().Calls(kLoginChannel).size() >= 2; }));
  auto lc = login_server.control().Requests<hubserver::LoginChannelReq>(kLoginChannel);
  EXPECT_EQ(lc[1].token(), "lc-token");
  EXPECT_EQ(hubclient::NewChannel(table_server.address(), "x", err), channel)
      << "a refused re-login leaves the entry";
  EXPECT_EQ(table_server.control().Calls(kLoginChannel).size(), 2u);

  // The next beat of the table's channel logs in again, accepted.
  Beat();
  ASSERT_TRUE(WaitFor([&] { return table_server.control().Calls(kLoginChannel).size() >= 3; }));
  auto table = table_server.control().Requests<hubserver::LoginChannelReq>(kLoginChannel);
  EXPECT_EQ(table[2].token(), "table-token");

  EXPECT_TRUE(handler->Events().empty()) << "channel heartbeats never reach the host";
  EXPECT_EQ(hubclient::LogoutChannel("lc-token"), 0);
  hubclient::ReleaseChannel(table_server.address());
}

}  // namespace
