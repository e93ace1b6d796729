// The stand-in kit as tests use it: a real kelmora-standin process, answers
// and failures set on demand, restart on the same port.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dvcommon/ProcStat.h"
#include "standin/fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/wait.h"

namespace {

using kelmora::standin::ProbeReq;
using kelmora::standin::ProbeRsp;
using kelmora::standin::Rule;
using standin::ControlClient;
using standin::StandinProcess;

constexpr auto kEcho = standin::Method(&kelmora::standin::StandinProbe::Echo);

// Whether control().Respond(method, payload) compiles.
template <typename Method, typename Payload, typename = void>
struct CanRespond : std::false_type {};
template <typename Method, typename Payload>
struct CanRespond<Method, Payload,
                  decltype(void(std::declval<ControlClient&>().Respond(
                      std::declval<const Method&>(), std::declval<const Payload&>())))>
    : std::true_type {};
static_assert(CanRespond<decltype(kEcho), ProbeRsp>::value, "the method's answer type");
static_assert(!CanRespond<decltype(kEcho), ProbeReq>::value,
              "an answer of another type does not compile");

class Kit : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"probe"}; }

  void SetUp() override {
    StandinFixture::SetUp();
    channel_.reset(new pbrpc::RpcChannel(&client_, standin().address()));
    stub_.reset(new kelmora::standin::StandinProbe_Stub(channel_.get()));
  }

  // One probe call; returns the controller's outcome.
  bool Call(const std::string& text, ProbeRsp* rsp, int timeout_ms = testsupport::kEventWaitMs,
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
  std::vector<ProbeReq> reqs = standin().control().Requests(kEcho);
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
  EXPECT_FALSE(Call("f", &rsp, testsupport::kEventWaitMs, &failed));
  EXPECT_EQ(failed.ErrorText(), "refused by test");

  // Delayed past the caller's time-out, then within it.
  standin().control().Delay(kEcho, 2000, {{"text", "slow"}});
  pbrpc::RpcController late;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Call("slow", &rsp, 100, &late));
  EXPECT_EQ(late.ErrorCode(), pbrpc::RPC_ERROR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000))
      << "the call waited for the delayed answer";
  EXPECT_TRUE(Call("slow", &rsp));
  EXPECT_EQ(rsp.text(), "slow");

  // Connection dropped without an answer; the next call reconnects.
  standin().control().Drop(kEcho, {{"text", "drop"}}, 1);
  pbrpc::RpcController dropped;
  EXPECT_FALSE(Call("drop", &rsp, testsupport::kEventWaitMs, &dropped));
  EXPECT_EQ(dropped.ErrorCode(), pbrpc::RPC_ERROR_CONNECTION_CLOSED);
  EXPECT_TRUE(Call("after", &rsp));
}

// Each rule could never fire as written: the stand-in refuses it with the
// reason, the control call returns -1 and the fixture fails the test with
// the reason (caught here by EXPECT_NONFATAL_FAILURE).
TEST_F(Kit, RulesThatCouldNeverFireAreRefusedWithTheReason) {
  const std::string echo = kEcho.name();
  ProbeRsp answer;
  answer.set_text("never");
  struct Case {
    const char* what;
    std::function<int(ControlClient&)> add;
    const char* reason;
  };
  const Case cases[] = {
      {"misspelled method",
       [](ControlClient& c) { return c.Drop("kelmora.standin.StandinProbe.Ecko"); },
       "service kelmora.standin.StandinProbe has no method \"Ecko\" (its methods: Echo)"},
      {"service not hosted",
       [](ControlClient& c) { return c.Fail("hubserver.HubServerService.Login", "x"); },
       "hosts no service hubserver.HubServerService (it hosts kelmora.standin.StandinProbe)"},
      {"control service is not hosted",
       [](ControlClient& c) { return c.Drop("kelmora.standin.StandinControl.Status"); },
       "hosts no service kelmora.standin.StandinControl"},
      {"short name", [](ControlClient& c) { return c.Delay("Echo", 10); },
       "did you mean kelmora.standin.StandinProbe.Echo?"},
      {"misspelled field",
       [](ControlClient& c) {
         return c.Drop(kEcho, {{"txt", "a"}});
       },
       "match \"txt\": kelmora.standin.ProbeReq has no field \"txt\" (its fields: text, sleep_ms)"},
      {"path through a scalar",
       [](ControlClient& c) {
         return c.Drop(kEcho, {{"text.size", "1"}});
       },
       "field text of kelmora.standin.ProbeReq is no message"},
      {"value the field cannot hold",
       [](ControlClient& c) {
         return c.Drop(kEcho, {{"sleep_ms", "soon"}});
       },
       "\"soon\" is no 32-bit integer"},
      {"answer of another type", [echo](ControlClient& c) { return c.Respond(echo, ProbeReq()); },
       "the answer is a kelmora.standin.ProbeReq, but the method answers kelmora.standin.ProbeRsp"},
      {"answer without its type",
       [echo, answer](ControlClient& c) {
         Rule r;
         r.set_method(echo);
         r.set_action(Rule::RESPOND);
         answer.SerializeToString(r.mutable_response());
         return c.AddRule(r);
       },
       "an answer must name its type (response_type kelmora.standin.ProbeRsp)"},
      {"one answer for every method", [answer](ControlClient& c) { return c.Respond("*", answer); },
       "one answer cannot suit every method"},
      {"every method, on a field none has",
       [](ControlClient& c) {
         return c.Drop("*", {{"username", "alice"}});
       },
       "match \"username\" fits the request of no hosted method"},
      {"no call at all", [](ControlClient& c) { return c.Drop(kEcho, {}, 0); },
       "times is 0; give -1 (for ever) or a count of at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int id = 0;
    EXPECT_NONFATAL_FAILURE(id = c.add(standin().control()), c.reason);
    EXPECT_EQ(id, -1);
  }
  // Nothing was added: the service answers every call itself.
  ProbeRsp rsp;
  ASSERT_TRUE(Call("alice", &rsp));
  EXPECT_EQ(rsp.text(), "alice");

  // Reading calls or clearing rules of a misspelled method is refused as
  // well, rather than finding no calls or nothing to clear.
  std::vector<kelmora::standin::CallRecord> calls;
  EXPECT_NONFATAL_FAILURE(calls = standin().control().Calls("kelmora.standin.StandinProbe.echo"),
                          "has no method \"echo\"");
  EXPECT_TRUE(calls.empty());
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(standin().control().Clear("probe.Echo")),
                          "hosts no service probe");
  EXPECT_EQ(standin().control().Calls(kEcho).size(), 1u);

  // Rules that can fire are taken, for every method too.
  EXPECT_GT(standin().control().Respond(kEcho, answer, {{"text", "bob"}}), 0);
  ASSERT_TRUE(Call("bob", &rsp));
  EXPECT_EQ(rsp.text(), "never");
  EXPECT_GT(standin().control().Fail("*", "every method", {{"sleep_ms", "0"}}, 1), 0);
  pbrpc::RpcController failed;
  EXPECT_FALSE(Call("carol", &rsp, testsupport::kEventWaitMs, &failed));
  EXPECT_EQ(failed.ErrorText(), "every method");
}

// standinctl prints the stand-in's reason and fails the command.
TEST_F(Kit, StandinctlReportsARefusedRule) {
  auto run = [&](std::vector<std::string> args, std::string* err) {
    testsupport::ChildOptions options;
    options.argv = {testsupport::BinPath("standinctl"), standin().address()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stderrTo = testsupport::Output::kPipe;
    testsupport::ChildProcess ctl;
    if (!ctl.Start(options)) return -1;
    const dvcommon::ExitStatus status = ctl.Finish(testsupport::kEventWaitMs);
    *err = ctl.ReadRest(testsupport::Stream::kStderr, 0);
    return status.exited ? status.code : -1;
  };
  std::string err;
  EXPECT_EQ(run({"fail", "kelmora.standin.StandinProbe.Ecko", "down"}, &err), 1);
  EXPECT_NE(err.find("standinctl: the stand-in at " + standin().address() + " refused a rule: " +
                     "service kelmora.standin.StandinProbe has no method \"Ecko\""),
            std::string::npos)
      << err;
  EXPECT_EQ(run({"calls", "kelmora.standin.StandinProbe.Ecko"}, &err), 1);
  EXPECT_NE(err.find("has no method \"Ecko\""), std::string::npos) << err;

  EXPECT_EQ(run({"fail", kEcho.name(), "down"}, &err), 0) << err;
  ProbeRsp rsp;
  pbrpc::RpcController failed;
  EXPECT_FALSE(Call("x", &rsp, testsupport::kEventWaitMs, &failed));
  EXPECT_EQ(failed.ErrorText(), "down");
}

// The records hold what callers sent (passwords, tokens): every local user
// reaches the stand-in's port, but only processes of the stand-in's own user
// read them. standinctl run as this user and as another (nobody) tells.
TEST_F(Kit, CallRecordsAreReadByTheStandinsOwnUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another user takes root";
  ProbeRsp rsp;
  ASSERT_TRUE(Call("pw-Qe81", &rsp));
  struct Case {
    const char* who;
    bool otherUser;
    const char* command;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {"its own user", false, "calls", 0, kEcho.name()},
      {"another user", true, "calls", 1,
       "refused reading calls: the calls are read by the stand-in's own user (uid 0) alone"},
      // The other user reaches the port: only the records are closed to it.
      {"another user", true, "status", 0, "services: probe"},
  };
  for (const Case& c : cases) {
    testsupport::ChildOptions options;
    options.argv = {testsupport::BinPath("standinctl"), standin().address(), c.command};
    if (c.otherUser) options.argv = testsupport::AsOtherUser(options.argv);
    options.stderrTo = testsupport::Output::kPipe;
    testsupport::ChildProcess ctl;
    ASSERT_TRUE(ctl.Start(options)) << ctl.error();
    const dvcommon::ExitStatus status = ctl.Finish(testsupport::kEventWaitMs);
    const std::string said = ctl.ReadRest(testsupport::Stream::kStdout, 0) +
                             ctl.ReadRest(testsupport::Stream::kStderr, 0);
    EXPECT_TRUE(status.exited && status.code == c.code)
        << c.who << ", " << c.command << ": " << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.who << ", " << c.command << ": " << said;
  }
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
  if (!Call("y", &rsp, testsupport::kEventWaitMs, &first)) {
    EXPECT_EQ(first.ErrorCode(), pbrpc::RPC_ERROR_CONNECTION_CLOSED);
    ASSERT_TRUE(Call("y", &rsp));
  }
  EXPECT_EQ(rsp.text(), "y") << "rules were lost with the old process";

  // Stopped: the connection is refused.
  standin().Stop();
  pbrpc::RpcController refused;
  Call("z", &rsp, testsupport::kEventWaitMs, &refused);
  EXPECT_TRUE(refused.Failed());
  EXPECT_FALSE(refused.IsRequestSent());
}

TEST_F(Kit, DropConnectionsClosesEveryOtherClient) {
  ProbeRsp rsp;
  ASSERT_TRUE(Call("a", &rsp));
  EXPECT_EQ(client_.ConnectionCount(), 1);
  ASSERT_TRUE(standin().control().DropConnections());
  EXPECT_TRUE(testsupport::WaitFor([&] { return client_.ConnectionCount() == 0; }));
  EXPECT_TRUE(Call("b", &rsp));
}

// A stand-in that does not end cleanly when it is stopped fails the test
// that stops it (a sanitizer's report at its exit, a crash): here one that a
// signal of its own ended before. One that ends as asked passes silently.
TEST(StandinEnd, AStandinThatDidNotEndCleanlyFailsTheTestThatStopsIt) {
  StandinProcess ended({"probe"});
  ASSERT_TRUE(ended.Start());
  const pid_t pid = ended.pid();
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  ASSERT_TRUE(testsupport::WaitFor([pid] {
    const auto stat = dvcommon::readProcStat(pid);
    return !stat || stat->ended();
  }));
  EXPECT_NONFATAL_FAILURE(ended.Stop(), "(probe) was ended by signal " + std::to_string(SIGUSR1));

  StandinProcess clean({"probe"});
  ASSERT_TRUE(clean.Start());
  clean.Stop();
  ASSERT_TRUE(clean.Start());
  EXPECT_TRUE(clean.Restart());
}

// A stand-in ends with the program that started it, however that program
// ends (a sanitizer's abort, SIGKILL), and does not keep its port. The
// signal the kernel sends when the starting thread ends does not end it
// while that program runs on. This test takes over the orphaned stand-ins
// (a subreaper) to wait for their end.
struct OrphanCase {
  const char* name;
  const char* start;  // the host's command: "start" or "start-on-thread"
  const char* end;    // "abort", or "kill" for SIGKILL
};

void PrintTo(const OrphanCase& c, std::ostream* os) { *os << c.name; }

class StandinOrphan : public ::testing::TestWithParam<OrphanCase> {};

TEST_P(StandinOrphan, AStandinEndsWithTheProgramThatStartedIt) {
  const OrphanCase& c = GetParam();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Unset {
    ~Unset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;

  testsupport::ChildOptions options;
  options.argv = {testsupport::BinPath("standin_parent_host")};
  testsupport::CommandChild host;
  ASSERT_TRUE(host.Start(options, testsupport::Stream::kStderr)) << host.error();
  host.Send(c.start);
  const auto started = host.WaitFor("@ standin ");
  ASSERT_TRUE(started) << host.Output();
  const pid_t pid = std::stoi(*started);
  ASSERT_GT(pid, 0);
  const std::string address = started->substr(started->find(' ') + 1);
  struct Kill {
    pid_t pid;
    ~Kill() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } cleanup{pid};

  if (std::string(c.start) == "start-on-thread") {
    // The thread that started it has ended: the stand-in took the signal and
    // serves on.
    EXPECT_TRUE(host.WaitFor("kelmora-standin: the thread that started it has ended"))
        << host.Output();
  }
  kelmora::standin::StatusRsp status;
  ASSERT_TRUE(ControlClient(address).Status(&status)) << host.Output();
  EXPECT_EQ(status.pid(), pid);

  if (std::string(c.end) == "abort") {
    host.Send("abort");
  } else {
    ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  }
  ASSERT_TRUE(host.Ended(testsupport::kEventWait));
  // Orphaned, the stand-in is this process's child now: wait for its end.
  const auto ended = dvcommon::waitExit(pid, testsupport::kEventWait);
  ASSERT_TRUE(ended) << "the stand-in " << pid << " outlived the program that started it";
  EXPECT_TRUE(ended->exited && ended->code == 0)
      << "it ended by signal " << ended->signal << " or with code " << ended->code;
  cleanup.pid = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, StandinOrphan,
    ::testing::Values(OrphanCase{"Killed", "start", "kill"},
                      OrphanCase{"Aborted", "start", "abort"},
                      OrphanCase{"StartedFromAThreadThatEnded", "start-on-thread", "kill"}),
    [](const ::testing::TestParamInfo<OrphanCase>& info) { return std::string(info.param.name); });

// A stand-in whose named parent is not its parent (the parent ended before
// the stand-in set its signal, and another process took it over) does not
// serve.
TEST(StandinEnd, AStandinWhoseParentEndedBeforeItStartedDoesNotServe) {
  testsupport::ChildOptions options;
  options.argv = {
      StandinProcess::ExecutablePath(), "--port", "0", "--services", "probe", "--end-with-parent",
      std::to_string(::getpid() + 1)};
  testsupport::ChildProcess standin;
  ASSERT_TRUE(standin.Start(options)) << standin.error();
  EXPECT_EQ(standin.ReadRest(testsupport::Stream::kStdout, testsupport::kEventWaitMs), "");
  const auto status = standin.Wait(testsupport::kEventWaitMs);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited && status->code == 1);
}

}  // namespace
