// Heartbeats at their shortest real interval (10 s): the connected-flag
// events a host sees, re-logins, and the heartbeats of the channel table and
// the login channel.
#include <boost/make_shared.hpp>

#include "test_support.h"

namespace {

using namespace hubtest_support;

constexpr int kBeatWaitMs = 16000;  // one 10 s period, with room

class Heartbeat : public HubTest {
 protected:
  // Starts the stand-in again on its port after a Stop().
  bool StartAgain() {
    for (int i = 0; i < 50; ++i) {
      if (standin().Start(standin().port())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(Heartbeat, HostSeesEachChangeOfTheConnectionOnce) {
  auto handler = boost::make_shared<RecordingHandler>();
  ASSERT_TRUE(StartFull(handler));
  ASSERT_GT(control().Respond(kLogin, LoginAnswer(0, "tok-alice", 10), {{"username", "alice"}}), 0);
  std::string token;
  ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
  control().Calls("", true);

  // Beat 1: the first try fails, the second answers: no event.
  ASSERT_GT(control().Fail(kHeartBeat, "lost once", {}, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return control().Calls(kHeartBeat).size() >= 2; }, kBeatWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(handler->Events().empty());

  // Beat 2: both tries fail: disconnected, once.
  ASSERT_GT(control().Fail(kHeartBeat, "lost twice", {}, 2), 0);
  ASSERT_TRUE(handler->WaitForCount(1, kBeatWaitMs));
  EXPECT_EQ(handler->Events()[0], "disconnected " + hub());

  // Beat 3: answered again: connected, once.
  ASSERT_TRUE(handler->WaitForCount(2, kBeatWaitMs));
  EXPECT_EQ(handler->Events()[1], "connected " + hub());

  // The beats come every 10 s (first tries of beats 1, 2 and 3).
  auto beats = control().Calls(kHeartBeat);
  ASSERT_GE(beats.size(), 5u);
  EXPECT_NEAR(beats[2].at_ms() - beats[0].at_ms(), 10000, 1000);
  EXPECT_NEAR(beats[4].at_ms() - beats[2].at_ms(), 10000, 1000);

  // Beat 4: the hub forgot the session and takes the re-login: no event.
  hubserver::HeartBeatResponse unknown;
  unknown.set_result(1);
  ASSERT_GT(control().Respond(kHeartBeat, unknown, {}, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return !control().Calls(kReLogin).empty(); }, kBeatWaitMs));
  auto relogins = control().Requests<hubserver::ReLoginReq>(kReLogin);
  EXPECT_EQ(relogins[0].token(), "tok-alice");
  EXPECT_EQ(relogins[0].username(), "alice");
  EXPECT_FALSE(relogins[0].has_appid());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler->Events().size(), 2u);

  // The hub goes away and comes back on its port, without the session.
  standin().Stop();
  ASSERT_TRUE(handler->WaitForCount(3, kBeatWaitMs));
  EXPECT_EQ(handler->Events()[2], "disconnected " + hub());
  ASSERT_TRUE(StartAgain());
  ASSERT_TRUE(handler->WaitForCount(4, kBeatWaitMs));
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
  ASSERT_TRUE(handler->WaitForCount(5, kBeatWaitMs));
  EXPECT_EQ(handler->Events()[4], "relogin-failed 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(LogSince(log_from).find("[INFO] - ReLogin result : 7"), std::string::npos);
  EXPECT_EQ(hubclient::Login("bob", "pw", token), 0) << "the refused login is gone";

  for (const auto& thread : handler->Threads()) EXPECT_EQ(thread, "pbrpc-timer");
  EXPECT_EQ(handler->Events().size(), 5u);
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

  ASSERT_TRUE(WaitFor([&] { return table_server.control().Calls(kLoginChannel).size() >= 2; },
                      kBeatWaitMs));
  ASSERT_TRUE(WaitFor([&] { return login_server.control().Calls(kLoginChannel).size() >= 2; },
                      kBeatWaitMs));
  auto lc = login_server.control().Requests<hubserver::LoginChannelReq>(kLoginChannel);
  EXPECT_EQ(lc[1].token(), "lc-token");
  EXPECT_EQ(hubclient::NewChannel(table_server.address(), "x", err), channel)
      << "a refused re-login leaves the entry";
  EXPECT_EQ(table_server.control().Calls(kLoginChannel).size(), 2u);

  // The next beat of the table's channel logs in again, accepted.
  ASSERT_TRUE(WaitFor([&] { return table_server.control().Calls(kLoginChannel).size() >= 3; },
                      kBeatWaitMs));
  auto table = table_server.control().Requests<hubserver::LoginChannelReq>(kLoginChannel);
  EXPECT_EQ(table[2].token(), "table-token");

  EXPECT_TRUE(handler->Events().empty()) << "channel heartbeats never reach the host";
  EXPECT_EQ(hubclient::LogoutChannel("lc-token"), 0);
  hubclient::ReleaseChannel(table_server.address());
}

}  // namespace
