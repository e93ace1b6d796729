// The stand-in kit as tests use it: a real kelmora-standin process, answers
// and failures set on demand, restart on the same port.
#include <gtest/gtest.h>

#include <chrono>

#include "standin/fixture.h"

namespace {

using kelmora::standin::ProbeReq;
using kelmora::standin::ProbeRsp;
using standin::StandinProcess;

const char kEcho[] = "kelmora.standin.StandinProbe.Echo";

class Kit : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"probe"}; }

  void SetUp() override {
    StandinFixture::SetUp();
    channel_.reset(new pbrpc::RpcChannel(&client_, standin().address()));
    stub_.reset(new kelmora::standin::StandinProbe_Stub(channel_.get()));
  }

  // One probe call; returns the controller's outcome.
  bool Call(const std::string& text, ProbeRsp* rsp, int timeout_ms = 3000,
            pbrpc::RpcController* out = nullptr) {
    pbrpc::RpcController local;
    pbrpc::RpcController* cntl = out ? out : &local;
    cntl->SetTimeout(timeout_ms);
    ProbeReq req;
    req.set_text(text);
    stub_->Echo(cntl, &req, rsp, nullptr);
    return !cntl->Failed();
  }

  pbrpc::RpcClient client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<kelmora::standin::StandinProbe_Stub> stub_;
};

TEST_F(Kit, HostsWhatWasAskedAndRecordsCalls) {
  kelmora::standin::StatusRsp status;
  ASSERT_TRUE(standin().control().Status(&status));
  ASSERT_EQ(status.services_size(), 1);
  EXPECT_EQ(status.services(0), "probe");
  EXPECT_EQ(status.pid(), standin().pid());
  EXPECT_EQ(status.port(), standin().port());

  ProbeRsp rsp;
  ASSERT_TRUE(Call("one", &rsp));
  EXPECT_EQ(rsp.text(), "one");
  ASSERT_TRUE(Call("two", &rsp));
  auto reqs = standin().control().Requests<ProbeReq>(kEcho);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].text(), "one");
  EXPECT_EQ(reqs[1].text(), "two");
  EXPECT_EQ(standin().control().Calls(kEcho, true).size(), 2u);
  EXPECT_TRUE(standin().control().Calls(kEcho).empty()) << "cleared";
}

TEST_F(Kit, AnswersSetPerRequestAndForSomeCalls) {
  ProbeRsp canned;
  canned.set_text("canned for alice");
  ASSERT_GT(standin().control().Respond(kEcho, canned, {{"text", "alice"}}), 0);
  ProbeRsp once;
  once.set_text("only twice");
  ASSERT_GT(standin().control().Respond(kEcho, once, {{"text", "bob"}}, 2), 0);

  ProbeRsp rsp;
  ASSERT_TRUE(Call("alice", &rsp));
  EXPECT_EQ(rsp.text(), "canned for alice");
  ASSERT_TRUE(Call("carol", &rsp));
  EXPECT_EQ(rsp.text(), "carol") << "no rule: the service answers";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Call("bob", &rsp));
    EXPECT_EQ(rsp.text(), "only twice");
  }
  ASSERT_TRUE(Call("bob", &rsp));
  EXPECT_EQ(rsp.text(), "bob") << "the rule expired";

  ASSERT_TRUE(standin().control().Clear(kEcho));
  ASSERT_TRUE(Call("alice", &rsp));
  EXPECT_EQ(rsp.text(), "alice");
}

TEST_F(Kit, FailuresOnDemand) {
  ProbeRsp rsp;
  // Refused with an error answer.
  standin().control().Fail(kEcho, "refused by test", {{"text", "f"}}, 1);
  pbrpc::RpcController failed;
  EXPECT_FALSE(Call("f", &rsp, 3000, &failed));
  EXPECT_EQ(failed.ErrorText(), "refused by test");

  // Delayed past the caller's time-out, then within it.
  standin().control().Delay(kEcho, 400, {{"text", "slow"}});
  pbrpc::RpcController late;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Call("slow", &rsp, 100, &late));
  EXPECT_EQ(late.ErrorCode(), pbrpc::RPC_ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_TRUE(Call("slow", &rsp, 3000));
  EXPECT_EQ(rsp.text(), "slow");

  // Connection dropped without an answer; the next call reconnects.
  standin().control().Drop(kEcho, {{"text", "drop"}}, 1);
  pbrpc::RpcController dropped;
  EXPECT_FALSE(Call("drop", &rsp, 3000, &dropped));
  EXPECT_EQ(dropped.ErrorCode(), pbrpc::RPC_ERROR_CONNECTION_CLOSED);
  EXPECT_TRUE(Call("after", &rsp));
}

TEST_F(Kit, RestartKeepsThePortAndLosesTheState) {
  ProbeRsp rsp;
  ProbeRsp canned;
  canned.set_text("canned");
  standin().control().Respond(kEcho, canned);
  ASSERT_TRUE(Call("x", &rsp));
  EXPECT_EQ(rsp.text(), "canned");
  int port = standin().port();
  pid_t pid = standin().pid();

  ASSERT_TRUE(standin().Restart(100));
  EXPECT_EQ(standin().port(), port);
  EXPECT_NE(standin().pid(), pid);
  // The old connection is gone; the channel reconnects on the next call.
  pbrpc::RpcController first;
  if (!Call("y", &rsp, 3000, &first)) {
    EXPECT_EQ(first.ErrorCode(), pbrpc::RPC_ERROR_CONNECTION_CLOSED);
    ASSERT_TRUE(Call("y", &rsp));
  }
  EXPECT_EQ(rsp.text(), "y") << "rules were lost with the old process";

  // Stopped: the connection is refused.
  standin().Stop();
  pbrpc::RpcController refused;
  Call("z", &rsp, 3000, &refused);
  EXPECT_TRUE(refused.Failed());
  EXPECT_FALSE(refused.IsRequestSent());
}

TEST_F(Kit, DropConnectionsClosesEveryOtherClient) {
  ProbeRsp rsp;
  ASSERT_TRUE(Call("a", &rsp));
  EXPECT_EQ(client_.ConnectionCount(), 1);
  ASSERT_TRUE(standin().control().DropConnections());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (client_.ConnectionCount() != 0 && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(client_.ConnectionCount(), 0);
  EXPECT_TRUE(Call("b", &rsp));
}

}  // namespace
