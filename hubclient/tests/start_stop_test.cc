// Full and channel-only starts and stops, against the hub stand-in.
#include <boost/make_shared.hpp>

#include "pbrpc/pbrpc.h"
#include "test_support.h"

namespace {

using namespace hubtest_support;

class StartStop : public HubTest {};

TEST_F(StartStop, StopsWithoutStartOnlyLog) {
  // Both stops run with nothing started and in the reverse of the usual order; they must only log
  // and leave the current channel null.
  hubclient::EndHubClient();
  hubclient::EndHubClient4Dll();
  EXPECT_EQ(hubclient::GetCurrentChannel(), nullptr);
  EXPECT_FALSE(hubclient::GetCurrentChannelExt());
}

TEST_F(StartStop, SecondFullStartKeepsTheFirstAddressAndHandler) {
  auto first = boost::make_shared<RecordingHandler>();
  auto second = boost::make_shared<RecordingHandler>();
  ASSERT_TRUE(hubclient::StartHubClient(hub(), first));
  pbrpc::RpcChannel* channel = hubclient::GetCurrentChannel();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->address(), hub());
  EXPECT_EQ(hubclient::GetCurrentChannelExt().get(), channel);
  // A count of 2 is the test's pointer plus the copy the library holds while running.
  EXPECT_EQ(first.use_count(), 2) << "the library keeps the handler";

  // An unreachable address still answers true here because a client already runs, and nothing
  // changes: same channel, no hold on the second handler, no second probe.
  EXPECT_TRUE(hubclient::StartHubClient("127.0.0.1:1", second));
  EXPECT_EQ(hubclient::GetCurrentChannel(), channel);
  EXPECT_EQ(second.use_count(), 1) << "the second handler is dropped";
  EXPECT_EQ(control().Calls(kHeartBeat).size(), 1u) << "one probe, by the first start";

  // A channel-only start shares the running client; its stop leaves it.
  EXPECT_TRUE(hubclient::StartHubClient4Dll());
  // Ending the channel-only start must not stop the full client it shared.
  hubclient::EndHubClient4Dll();
  EXPECT_EQ(hubclient::GetCurrentChannel(), channel);

  hubclient::EndHubClient();
  EXPECT_EQ(hubclient::GetCurrentChannel(), nullptr);
  EXPECT_EQ(first.use_count(), 1) << "the stop releases the handler";
}

TEST_F(StartStop, FullStartFailsWhileChannelOnlyStartRuns) {
  ASSERT_TRUE(hubclient::StartHubClient4Dll());
  // A repeated channel-only start also answers true, and with one running a full start fails
  // before any HeartBeat is sent.
  EXPECT_TRUE(hubclient::StartHubClient4Dll());
  EXPECT_EQ(hubclient::GetCurrentChannel(), nullptr) << "no server channel, no log line";
  EXPECT_FALSE(StartFull());
  EXPECT_TRUE(control().Calls(kHeartBeat).empty()) << "no probe";

  hubclient::EndHubClient4Dll();
  int err = -1;
  // Once every channel-only start has ended, NewChannel fails and sets err to kChannelNotRunning.
  EXPECT_FALSE(hubclient::NewChannel("127.0.0.1:1", "t", err));
  EXPECT_EQ(err, hubclient::kChannelNotRunning);
}

TEST_F(StartStop, EndHubClientStopsAChannelOnlyStart) {
  ASSERT_TRUE(hubclient::StartHubClient4Dll());
  // EndHubClient ends a channel-only start too, not only a full one.
  hubclient::EndHubClient();
  int err = -1;
  hubclient::NewChannel("127.0.0.1:1", "t", err);
  EXPECT_EQ(err, hubclient::kChannelNotRunning);
}

TEST_F(StartStop, ChannelOnlyStartAfterAFullStartCanBeEnded) {
  ASSERT_TRUE(StartFull());
  hubclient::EndHubClient();
  ASSERT_TRUE(hubclient::StartHubClient4Dll());
  EXPECT_EQ(hubclient::GetCurrentChannel(), nullptr);
  EXPECT_FALSE(StartFull()) << "a full start never answers true without a server channel";
  hubclient::EndHubClient4Dll();
  int err = -1;
  hubclient::NewChannel("127.0.0.1:1", "t", err);
  EXPECT_EQ(err, hubclient::kChannelNotRunning) << "EndHubClient4Dll ends every channel-only start";
}

TEST_F(StartStop, ProbeRetriesOnceThenGivesUp) {
  ASSERT_GT(control().Fail(kHeartBeat, "down for the test", {}, 1), 0);
  ASSERT_TRUE(StartFull()) << "the second try answers";
  EXPECT_EQ(control().Calls(kHeartBeat, true).size(), 2u);
  hubclient::EndHubClient();

  // With two failures queued, both tries fail and the start gives up after the second probe.
  ASSERT_GT(control().Fail(kHeartBeat, "down for the test", {}, 2), 0);
  size_t log_from = LogSize();
  EXPECT_FALSE(StartFull());
  EXPECT_EQ(control().Calls(kHeartBeat).size(), 2u);
  EXPECT_EQ(hubclient::GetCurrentChannel(), nullptr) << "stays stopped";
  std::string token;
  // With no client running, Login answers 99.
  EXPECT_EQ(hubclient::Login("alice", "pw", token), 99);
  std::string log = LogSince(log_from);
  EXPECT_NE(log.find("[ERROR] - StartService HeartBeat Request Failed : down for the test"),
            std::string::npos);
  EXPECT_NE(log.find("[ERROR] - StartService Failed"), std::string::npos);
  EXPECT_NE(log.find("[INFO] - [StartHubClient] address : " + hub() + " failed"),
            std::string::npos);

  // The queued failures are used up, so a failed start leaves nothing that blocks the next one.
  EXPECT_TRUE(StartFull()) << "a later start succeeds";
}

TEST_F(StartStop, NothingListeningFailsAtOnce) {
  // A refused connection must fail within 5 s rather than wait out a call time-out.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(hubclient::StartHubClient("127.0.0.1:1", nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(hubclient::GetCurrentChannel(), nullptr);
}

TEST_F(StartStop, CurrentChannelCarriesHubCalls) {
  ASSERT_TRUE(StartFull());
  // The current channel can be handed straight to a generated hub stub.
  hubserver::HubServerService_Stub stub(hubclient::GetCurrentChannel());
  pbrpc::RpcController cntl;
  cntl.SetTimeout(5000);
  hubserver::HeartBeatRequest req;
  hubserver::HeartBeatResponse rsp;
  stub.HeartBeat(&cntl, &req, &rsp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
}

}  // namespace
