// The channel table (NewChannel, ReleaseChannel) and the login channel,
// against a second stand-in process that plays another server.
#include <atomic>

#include "test_support.h"

namespace {

using namespace hubtest_support;

class Channels : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ASSERT_TRUE(other_.Start());
    ASSERT_TRUE(StartFull());
  }
  void TearDown() override {
    HubTest::TearDown();
    other_.Stop();
  }

  std::string other() { return other_.address(); }
  standin::ControlClient& other_control() { return other_.control(); }

  standin::StandinProcess other_{{"hub", "probe"}};
};

// NewChannel logs in to a new address once and keeps the channel in a table keyed by that address.
// Later calls for the same address return the same shared_ptr and send no login, even with a
// different token.
TEST_F(Channels, OneLoggedInChannelPerAddress) {
  int err = -1;
  auto channel = hubclient::NewChannel(other(), "user-token", err);
  ASSERT_TRUE(channel);
  EXPECT_EQ(err, hubclient::kChannelOk);
  auto logins = other_control().Requests<hubserver::LoginChannelReq>(kLoginChannel);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].token(), "user-token");
  // The channel login sends only the token, with no username field.
  EXPECT_FALSE(logins[0].has_username());

  err = -1;
  auto again = hubclient::NewChannel(other(), "another-token", err);
  EXPECT_EQ(again, channel) << "shared per address; the token is not compared";
  EXPECT_EQ(err, hubclient::kChannelOk);
  EXPECT_EQ(other_control().Calls(kLoginChannel).size(), 1u);

  // Ready for generated stubs: the other server's probe answers over it.
  kelmora::standin::StandinProbe_Stub stub(channel.get());
  pbrpc::RpcController cntl;
  cntl.SetTimeout(5000);
  kelmora::standin::ProbeReq req;
  req.set_text("over the table's channel");
  kelmora::standin::ProbeRsp rsp;
  stub.Echo(&cntl, &req, &rsp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(rsp.text(), "over the table's channel");
  // The echo reports the same peer as the login did, so the stub's calls share the connection the
  // table's login opened.
  EXPECT_EQ(rsp.peer(), other_control().Calls(kLoginChannel)[0].peer()) << "the same connection";

  // The first release drops the table entry. The second finds no entry and only logs.
  hubclient::ReleaseChannel(other());
  hubclient::ReleaseChannel(other());  // not in the table: only the log line
  pbrpc::RpcController after;
  after.SetTimeout(5000);
  stub.Echo(&after, &req, &rsp, nullptr);
  EXPECT_FALSE(after.Failed()) << "a released channel stays valid for its holders";

  // With the entry gone, NewChannel logs in again and makes a new channel object, even for the
  // same address and token.
  auto fresh = hubclient::NewChannel(other(), "user-token", err);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, channel);
  EXPECT_EQ(other_control().Calls(kLoginChannel).size(), 2u) << "a new login";
}

TEST_F(Channels, ErrorCodesTellWhyThereIsNoChannel) {
  const int hub_calls = static_cast<int>(control().Calls(kLoginChannel).size());
  int err = -1;
  EXPECT_FALSE(hubclient::NewChannel(hub(), "t", err));
  EXPECT_EQ(err, hubclient::kChannelIsHubServer);
  EXPECT_EQ(static_cast<int>(control().Calls(kLoginChannel).size()), hub_calls);

  hubserver::LoginChannelRsp refused;
  refused.set_result(4);
  // Respond only answers logins whose token is "stale", with result 4. A return above zero means
  // the rule was registered.
  ASSERT_GT(other_control().Respond(kLoginChannel, refused, {{"token", "stale"}}), 0);
  size_t log_from = LogSize();
  EXPECT_FALSE(hubclient::NewChannel(other(), "stale", err));
  EXPECT_EQ(err, hubclient::kChannelTokenRefused);
  EXPECT_NE(LogSince(log_from).find("failed, response : 4"), std::string::npos);

  // Drop discards the login carrying token "dropped". That failure and the bad address below both
  // give kChannelLoginFailed, not kChannelTokenRefused.
  ASSERT_GT(other_control().Drop(kLoginChannel, {{"token", "dropped"}}), 0);
  EXPECT_FALSE(hubclient::NewChannel(other(), "dropped", err));
  EXPECT_EQ(err, hubclient::kChannelLoginFailed);

  EXPECT_FALSE(hubclient::NewChannel("127.0.0.1:1", "t", err));
  EXPECT_EQ(err, hubclient::kChannelLoginFailed);

  // The three failures above added no table entries, so this login goes out and succeeds.
  EXPECT_TRUE(hubclient::NewChannel(other(), "good", err)) << "failures left no entry behind";
  EXPECT_EQ(err, hubclient::kChannelOk);

  // Once the client has ended, NewChannel fails with kChannelNotRunning before any lookup.
  hubclient::EndHubClient();
  EXPECT_FALSE(hubclient::NewChannel(other(), "good", err));
  EXPECT_EQ(err, hubclient::kChannelNotRunning);
}

TEST_F(Channels, TwoThreadsRacingOnANewAddressGetOneChannel) {
  // Both logins are in flight at once: each thread logs in, one entry wins.
  // b starts once a's login has reached the stand-in, which holds it far
  // longer than b takes to look the address up on a loaded machine.
  ASSERT_GT(other_control().Delay(kLoginChannel, 3000), 0);
  boost::shared_ptr<pbrpc::RpcChannel> got[2];
  int errs[2] = {-1, -1};
  std::thread a([&] { got[0] = hubclient::NewChannel(other(), "t", errs[0]); });
  EXPECT_TRUE(WaitFor([&] { return !other_control().Calls(kLoginChannel).empty(); }));
  std::thread b([&] { got[1] = hubclient::NewChannel(other(), "t", errs[1]); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(errs[0], 0);
  EXPECT_EQ(errs[1], 0);
  // Both threads sent a login, but the table holds one entry and both got that channel. The
  // loser's channel is not returned.
  EXPECT_EQ(other_control().Calls(kLoginChannel).size(), 2u);
  int err = -1;
  // A later call gets the winner's channel from the table.
  EXPECT_EQ(hubclient::NewChannel(other(), "t", err), got[0]);
}

TEST_F(Channels, ChannelOnlyStartRefusesNoAddressAsTheHub) {
  hubclient::EndHubClient();
  ASSERT_TRUE(hubclient::StartHubClient4Dll());
  int err = -1;
  auto channel = hubclient::NewChannel(hub(), "t", err);
  EXPECT_TRUE(channel) << "no hub server address after a channel-only start";
  EXPECT_EQ(err, hubclient::kChannelOk);
  hubclient::EndHubClient4Dll();
}

// LoginChannel keeps one process-wide channel and returns a raw pointer. LogoutChannel returns 99
// when none is open.
TEST_F(Channels, LoginChannelIsOneProcessWideChannel) {
  EXPECT_EQ(hubclient::LoginChannel(hub(), "t"), nullptr) << "the hub's own address";
  EXPECT_EQ(hubclient::LogoutChannel("t"), 99) << "none open";

  pbrpc::RpcChannel* channel = hubclient::LoginChannel(other(), "lc-token");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->address(), other());
  // While a channel is open, LoginChannel returns it whatever address and token it is given, and
  // sends no login.
  EXPECT_EQ(hubclient::LoginChannel("127.0.0.1:1", "x"), channel) << "open: returned as it is";
  auto logins = other_control().Requests<hubserver::LoginChannelReq>(kLoginChannel);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].token(), "lc-token");

  hubserver::LogoutChannelRsp refused;
  refused.set_result(6);
  // The last argument limits the rule to one call. The refused logout returns the server's result,
  // 6, and leaves the channel open.
  ASSERT_GT(other_control().Respond(kLogoutChannel, refused, {}, 1), 0);
  EXPECT_EQ(hubclient::LogoutChannel("lc-token"), 6);
  EXPECT_EQ(hubclient::LoginChannel(other(), "x"), channel) << "a refused logout leaves it open";

  EXPECT_EQ(hubclient::LogoutChannel("lc-token"), 0);
  EXPECT_EQ(hubclient::LogoutChannel("lc-token"), 99) << "closed";
  auto logouts = other_control().Requests<hubserver::LogoutChannelReq>(kLogoutChannel);
  // Only two logout requests reached the server. The call that returned 99 sent nothing.
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[1].token(), "lc-token");
}

TEST_F(Channels, LoginChannelOfAStoppedClientIsMadeAnew) {
  pbrpc::RpcChannel* first = hubclient::LoginChannel(other(), "t");
  ASSERT_NE(first, nullptr);
  // After ending and restarting, the earlier channel is not returned: a second login goes out, and
  // the echo shows the new channel works.
  hubclient::EndHubClient();
  ASSERT_TRUE(StartFull());
  pbrpc::RpcChannel* second = hubclient::LoginChannel(other(), "t");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(other_control().Calls(kLoginChannel).size(), 2u) << "logged in again";
  kelmora::standin::StandinProbe_Stub stub(second);
  pbrpc::RpcController cntl;
  cntl.SetTimeout(5000);
  kelmora::standin::ProbeReq req;
  kelmora::standin::ProbeRsp rsp;
  stub.Echo(&cntl, &req, &rsp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(hubclient::LogoutChannel("t"), 0);
}

// One login answered with result 3 gives nullptr and leaves nothing open. The rule covers only
// that call, so the next LoginChannel logs in and succeeds.
TEST_F(Channels, RefusedLoginChannelLeavesItClosed) {
  hubserver::LoginChannelRsp refused;
  refused.set_result(3);
  ASSERT_GT(other_control().Respond(kLoginChannel, refused, {}, 1), 0);
  EXPECT_EQ(hubclient::LoginChannel(other(), "t"), nullptr);
  EXPECT_NE(hubclient::LoginChannel(other(), "t"), nullptr) << "the next try logs in";
}

}  // namespace
