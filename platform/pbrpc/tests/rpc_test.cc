// Calls over real sockets on 127.0.0.1: blocking and asynchronous calls,
// failures, time-outs, callbacks to the client, re-login, cancellation.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "test_util.h"
#include "testsupport/descriptors.h"

namespace pbrpc {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A TCP socket bound to a free port of 127.0.0.1; -1 on failure.
int BoundLoopbackSocket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A port on 127.0.0.1 where nothing listens.
int UnusedPort() {
  int port = 0;
  int fd = BoundLoopbackSocket(&port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Blocking echo calls from several threads at once on one stub; payload(t, i)
// is what thread t sends in its call i. Returns the calls that failed or came
// back different.
int EchoFromThreads(EchoService_Stub* stub, int threads, int calls,
                    const std::function<std::string(int, int)>& payload) {
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        RpcController cntl;
        cntl.SetTimeout(20000);
        EchoRequest req;
        req.set_text(std::to_string(t) + "/" + std::to_string(i));
        req.set_payload(payload(t, i));
        EchoResponse resp;
        stub->Echo(&cntl, &req, &resp, nullptr);
        if (cntl.Failed() || resp.text() != req.text() || resp.payload() != req.payload())
          ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  return failures.load();
}

class Rpc : public ServerFixture {};

TEST_F(Rpc, BlockingCallEndsByAnswerOrByError) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);

  RpcController ok;
  ok.SetTimeout(3000);
  EchoRequest req;
  req.set_text("hello");
  EchoResponse resp;
  stub.Echo(&ok, &req, &resp, nullptr);
  ASSERT_FALSE(ok.Failed()) << ok.ErrorText();
  EXPECT_EQ(resp.text(), "hello");
  EXPECT_TRUE(ok.IsRequestSent());
  EXPECT_EQ(ok.ErrorCode(), RPC_SUCCESS);
  // The server sees the client's own address, and the client the server's.
  EXPECT_EQ(resp.peer().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(ok.RemoteAddress(), address_);

  RpcController bad;
  bad.SetTimeout(3000);
  req.set_fail(true);
  stub.Echo(&bad, &req, &resp, nullptr);
  EXPECT_TRUE(bad.Failed());
  EXPECT_EQ(bad.ErrorCode(), RPC_ERROR_FROM_SERVICE);
  EXPECT_EQ(bad.ErrorText(), "asked to fail: hello");
  EXPECT_TRUE(bad.IsRequestSent());

  // Reset readies the controller for a good call again.
  bad.Reset();
  bad.SetTimeout(3000);
  req.set_fail(false);
  stub.Echo(&bad, &req, &resp, nullptr);
  EXPECT_FALSE(bad.Failed());
}

TEST_F(Rpc, ServiceThatClosesTheConnectionSendsNoAnswer) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  for (int i = 0; i < 20; ++i) {  // the close and the answer race; the close wins every time
    RpcController cntl;
    cntl.SetTimeout(3000);
    EchoRequest req;
    req.set_close(true);
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_TRUE(cntl.Failed()) << "round " << i;
    EXPECT_EQ(cntl.ErrorCode(), RPC_ERROR_CONNECTION_CLOSED) << "round " << i;
  }
}

TEST_F(Rpc, BlockingCallTimesOutOnTimeAndTheLateAnswerIsDropped) {
  LogCapture log;
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);

  // The answer comes more than thirty time-outs late, and the bound lies
  // ten time-outs past the time-out: however late a loaded machine runs
  // the timer, a call that ends at its answer is told from one that ends at
  // its time-out.
  RpcController cntl;
  cntl.SetTimeout(150);
  EchoRequest req;
  req.set_sleep_ms(5000);
  EchoResponse resp;
  auto t0 = Clock::now();
  stub.Echo(&cntl, &req, &resp, nullptr);
  int64_t ms = MillisSince(t0);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorCode(), RPC_ERROR_TIMEOUT);
  EXPECT_TRUE(cntl.IsRequestSent());
  // At its time-out, not before, and not at the answer.
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 1500);

  // The answer comes later, finds no call and is logged; the channel works on.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("to no call in flight"); }));
  RpcController again;
  again.SetTimeout(3000);
  req.set_sleep_ms(0);
  req.set_text("next");
  stub.Echo(&again, &req, &resp, nullptr);
  EXPECT_FALSE(again.Failed()) << again.ErrorText();
  EXPECT_EQ(resp.text(), "next");
}

TEST(RpcNoServer, RefusedConnectionAndBadAddressSendNothing) {
  // The connect and the call may take two minutes: a connection that fails
  // at its time-out instead of at the refusal takes that long, far beyond the
  // bound below, which a refusal on a loaded machine never nears.
  constexpr int kHoldMs = 120000;
  constexpr int kBoundMs = 10000;
  RpcClientOptions options;
  options.connect_timeout_ms = kHoldMs;
  RpcClient client(options);
  struct Case {
    std::string address;
    int code;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(UnusedPort()), RPC_ERROR_CONNECT_FAILED},
      {"no-port-here", RPC_ERROR_BAD_ADDRESS},
      {"127.0.0.1:99999", RPC_ERROR_BAD_ADDRESS},
  };
  for (const auto& c : cases) {
    RpcChannel channel(&client, c.address);
    EchoService_Stub stub(&channel);
    RpcController cntl;
    cntl.SetTimeout(kHoldMs);
    EchoRequest req;
    EchoResponse resp;
    auto t0 = Clock::now();
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_TRUE(cntl.Failed()) << c.address;
    EXPECT_EQ(cntl.ErrorCode(), c.code) << c.address << ": " << cntl.ErrorText();
    EXPECT_FALSE(cntl.IsRequestSent()) << c.address;
    EXPECT_LT(MillisSince(t0), kBoundMs) << c.address << " failed at its time-out, not at once";
  }
}

// The one blocking call helper: the answer, or each kind of failure with its
// code and the text the library or the service gave; the time-out and the
// compression asked for reach the served call.
TEST_F(Rpc, BlockingCallHelperReturnsTheStatusOfTheCall) {
  RpcClient client;
  RpcChannel served(&client, address_);
  RpcChannel nowhere(&client, "127.0.0.1:" + std::to_string(UnusedPort()));
  struct Case {
    const char* name;
    RpcChannel* channel;
    int sleep_ms;
    bool fail;
    int64_t timeout_ms;
    int compress;
    int code;
    std::string text;  // how the error text starts
  } cases[] = {
      {"answer", &served, 0, false, 3000, CompressTypeLZ4, RPC_SUCCESS, ""},
      {"time-out", &served, 600, false, 150, CompressTypeNone, RPC_ERROR_TIMEOUT,
       "pbrpc: call timed out after 150 ms"},
      {"service failure", &served, 0, true, 2000, CompressTypeNone, RPC_ERROR_FROM_SERVICE,
       "asked to fail: row"},
      {"no server", &nowhere, 0, false, 3000, CompressTypeNone, RPC_ERROR_CONNECT_FAILED,
       "pbrpc: cannot connect to " + nowhere.address()},
  };
  for (const Case& c : cases) {
    EchoService_Stub stub(c.channel);
    EchoRequest req;
    req.set_text("row");
    req.set_sleep_ms(c.sleep_ms);
    req.set_fail(c.fail);
    EchoResponse resp;
    const CallStatus status =
        BlockingCall(&stub, &EchoService_Stub::Echo, req, &resp, c.timeout_ms, c.compress);
    EXPECT_EQ(status.ok(), c.code == RPC_SUCCESS) << c.name;
    EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_text();
    EXPECT_EQ(status.error_text().rfind(c.text, 0), 0u) << c.name << ": " << status.error_text();
    if (status.ok()) {
      EXPECT_EQ(status.error_text(), "") << c.name;
      EXPECT_EQ(resp.text(), "row") << c.name;
    }
    // Where the service ran to its end before the call did, it saw what
    // the call asked for.
    if (c.code == RPC_SUCCESS || c.code == RPC_ERROR_FROM_SERVICE) {
      EXPECT_EQ(service_->last_timeout_ms.load(), c.timeout_ms) << c.name;
      EXPECT_EQ(service_->last_response_compress.load(), c.compress) << c.name;
    }
  }
}

TEST_F(Rpc, ManyThreadsShareOneChannelAndOneConnection) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  EXPECT_EQ(EchoFromThreads(
                &stub, 16, 200,
                [](int, int i) { return std::string(static_cast<size_t>(i * 37 % 5000), 'x'); }),
            0);
  EXPECT_EQ(client.ConnectionCount(), 1);
  EXPECT_EQ(service_->calls.load(), 16 * 200);
}

TEST_F(Rpc, AsyncCallRunsDoneOnAnotherThreadAndTimesOutOnTime) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);

  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread::id thread;
    Clock::time_point at;
    void Finish() {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      thread = std::this_thread::get_id();
      at = Clock::now();
      cv.notify_all();
    }
    bool Wait() {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, testsupport::kEventWait, [&] { return done; });
    }
  };

  Result ok;
  RpcController cntl;
  cntl.SetTimeout(3000);
  EchoRequest req;
  req.set_text("async");
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, google::protobuf::NewCallback(&ok, &Result::Finish));
  ASSERT_TRUE(ok.Wait());
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(resp.text(), "async");
  EXPECT_NE(ok.thread, std::this_thread::get_id());

  // Its time-out is far past the moment it returns, and its answer ten
  // time-outs later: each bound lies between the two it tells apart.
  Result late;
  RpcController slow;
  slow.SetTimeout(1000);
  EchoRequest sleepy;
  sleepy.set_sleep_ms(10000);
  EchoResponse ignored;
  auto t0 = Clock::now();
  stub.Echo(&slow, &sleepy, &ignored, google::protobuf::NewCallback(&late, &Result::Finish));
  EXPECT_LT(MillisSince(t0), 500) << "an asynchronous call returns before its time-out";
  ASSERT_TRUE(late.Wait());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(late.at - t0).count();
  EXPECT_TRUE(slow.Failed());
  EXPECT_EQ(slow.ErrorCode(), RPC_ERROR_TIMEOUT);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 4000) << "at the time-out, not at the answer";
}

// In fake time a call ends by its time-out exactly when the clock reaches
// its deadline, blocking or not, however long the server takes in real time.
TEST_F(Rpc, CallTimeOutsFollowTheLibrarysClock) {
  FakeClock clock;
  ScopedClock use(&clock);
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  EchoRequest sleepy;
  sleepy.set_sleep_ms(3000);  // real time: the answer comes after the deadlines

  RpcController blocking_cntl;
  blocking_cntl.SetTimeout(1000);
  EchoResponse blocking_resp;
  std::atomic<bool> blocking_ended{false};
  std::thread caller([&] {
    stub.Echo(&blocking_cntl, &sleepy, &blocking_resp, nullptr);
    blocking_ended = true;
  });
  RpcController async_cntl;
  async_cntl.SetTimeout(2000);
  EchoResponse async_resp;
  std::atomic<bool> async_ended{false};
  stub.Echo(&async_cntl, &sleepy, &async_resp,
            google::protobuf::NewCallback(
                +[](std::atomic<bool>* b) { *b = true; }, &async_ended));
  ASSERT_TRUE(WaitFor([&] { return service_->calls.load() == 2; }));

  clock.Advance(std::chrono::milliseconds(999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(blocking_ended.load());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return blocking_ended.load(); }));
  caller.join();
  EXPECT_EQ(blocking_cntl.ErrorCode(), RPC_ERROR_TIMEOUT);

  clock.Advance(std::chrono::milliseconds(999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(async_ended.load());
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitFor([&] { return async_ended.load(); }));
  EXPECT_EQ(async_cntl.ErrorCode(), RPC_ERROR_TIMEOUT);
}

TEST_F(Rpc, ServerCallsBackTheClientsService) {
  RpcClient client;
  auto* mine = new ClientSideImpl;
  ASSERT_TRUE(client.RegisterService(mine, true));
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);

  // From inside a service method, over the connection that carried the call.
  RpcController cntl;
  cntl.SetTimeout(5000);
  EchoRequest req;
  req.set_text("x");
  req.set_call_back(true);
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(resp.callback_text(), "client got: from server: x");

  // From outside any call, by the client's address as the server sees it.
  auto peer = server_->PeerChannel(resp.peer());
  ASSERT_TRUE(peer != nullptr);
  ClientSideService_Stub back(peer.get());
  RpcController c2;
  c2.SetTimeout(3000);
  EchoRequest ping;
  ping.set_text("direct");
  EchoResponse pong;
  back.Ping(&c2, &ping, &pong, nullptr);
  ASSERT_FALSE(c2.Failed()) << c2.ErrorText();
  EXPECT_EQ(pong.text(), "client got: direct");
  EXPECT_EQ(mine->pings.load(), 2);

  // Once that connection is gone the peer channel fails at once.
  ASSERT_TRUE(server_->CloseConnection(resp.peer()));
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionCount() == 0; }));
  RpcController c3;
  c3.SetTimeout(3000);
  back.Ping(&c3, &ping, &pong, nullptr);
  EXPECT_TRUE(c3.Failed());
  EXPECT_EQ(c3.ErrorCode(), RPC_ERROR_CONNECTION_CLOSED);
  EXPECT_TRUE(server_->PeerChannel(resp.peer()) == nullptr);
}

class ClosedRecorder : public RpcClient::EventHandler {
 public:
  void NotifyStreamClosed(const std::string& address) override {
    std::lock_guard<std::mutex> lock(mu);
    closed.push_back(address);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return closed.size();
  }
  std::mutex mu;
  std::vector<std::string> closed;
};

// A client with a re-login callback whose connection the server drops on
// demand: Call makes an echo call that must succeed (reconnecting when the
// connection is gone); Drop closes every server connection and waits until
// the client has seen the expected_closed-th close. The client's one event
// thread runs its jobs in order, and a re-login is queued there when its
// connection comes up, before that connection's call is answered: once Drop
// returns, every re-login of the connections before it has run.
class DroppedClient {
 public:
  DroppedClient(RpcServer* server, const std::string& address,
                const RpcClient::ReloginCallback& relogin)
      : server_(server),
        client_(RpcClientOptions(), &events),
        channel_(&client_, address),
        stub_(&channel_) {
    client_.SetReloginCallback(relogin);
  }
  void Call(RpcController* cntl) {
    cntl->SetTimeout(3000);
    EchoRequest req;
    req.set_text("t");
    EchoResponse resp;
    stub_.Echo(cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl->Failed()) << cntl->ErrorText();
  }
  void Drop(size_t expected_closed) {
    server_->CloseAllConnections();
    ASSERT_TRUE(WaitFor([&] { return events.count() == expected_closed; }));
    ASSERT_TRUE(WaitFor([&] { return client_.ConnectionCount() == 0; }));
  }

  ClosedRecorder events;

 private:
  RpcServer* server_;
  RpcClient client_;
  RpcChannel channel_;
  EchoService_Stub stub_;
};

TEST_F(Rpc, ClosedConnectionIsReportedAndReloginRunsOnlyWhenMarked) {
  std::atomic<int> relogins{0};
  std::string relogin_address;
  std::mutex addr_mu;
  DroppedClient client(server_.get(), address_, [&](const std::string& address) {
    std::lock_guard<std::mutex> lock(addr_mu);
    relogin_address = address;
    ++relogins;
    return 0;
  });

  RpcController c1;
  client.Call(&c1);
  client.Drop(1);
  EXPECT_EQ(client.events.closed[0], address_);
  RpcController c2;
  client.Call(&c2);  // reconnects; never marked, so no re-login
  c2.SetStreamLoginState(1, 0);
  // A re-login would have been queued on the event thread when the
  // connection came up, before the close that Drop waits for.
  client.Drop(2);
  EXPECT_EQ(relogins.load(), 0);
  RpcController c3;
  client.Call(&c3);
  ASSERT_TRUE(WaitFor([&] { return relogins.load() == 1; }));
  {
    std::lock_guard<std::mutex> lock(addr_mu);
    EXPECT_EQ(relogin_address, address_);
  }

  // The restored connection counts as logged in: one more drop, one more re-login.
  client.Drop(3);
  RpcController c4;
  client.Call(&c4);
  ASSERT_TRUE(WaitFor([&] { return relogins.load() == 2; }));

  // Marked logged out: no re-login after the next drop.
  c4.SetStreamLoginState(0, 0);
  client.Drop(4);
  RpcController c5;
  client.Call(&c5);
  client.Drop(5);  // after any re-login of c5's connection on the event thread
  EXPECT_EQ(relogins.load(), 2);
}

// A logout marked while a re-login runs stands: the re-login's success does
// not mark the connection logged in again, so the next drop restores nothing.
TEST_F(Rpc, LogoutMarkedDuringAReloginStands) {
  std::atomic<int> relogins{0};
  std::atomic<int> relogins_ended{0};
  std::atomic<bool> release{false};
  DroppedClient client(server_.get(), address_, [&](const std::string&) {
    ++relogins;
    WaitFor([&] { return release.load(); });
    ++relogins_ended;
    return 0;
  });

  RpcController c1;
  client.Call(&c1);
  c1.SetStreamLoginState(1, 0);
  client.Drop(1);
  RpcController c2;
  client.Call(&c2);  // reconnects: the re-login starts and waits
  ASSERT_TRUE(WaitFor([&] { return relogins.load() == 1; }));
  c2.SetStreamLoginState(0, 0);  // logged out while it runs
  release = true;
  ASSERT_TRUE(WaitFor([&] { return relogins_ended.load() == 1; }));
  client.Drop(2);
  RpcController c3;
  client.Call(&c3);
  client.Drop(3);  // after any re-login of c3's connection on the event thread
  EXPECT_EQ(relogins.load(), 1);
}

TEST_F(Rpc, ReloginCallbackNeverDeadlocksWithACallerHoldingItsLock) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  std::mutex login_state;  // like a client library's login mutex
  std::atomic<int> relogins{0};
  std::atomic<bool> relogin_call_ok{false};
  client.SetReloginCallback([&](const std::string&) {
    std::lock_guard<std::mutex> lock(login_state);
    // The re-login itself calls through the same channel.
    RpcController cntl;
    cntl.SetTimeout(3000);
    EchoRequest req;
    req.set_text("relogin");
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    relogin_call_ok = !cntl.Failed();
    ++relogins;
    return 0;
  });

  RpcController first;
  first.SetTimeout(3000);
  EchoRequest req;
  EchoResponse resp;
  stub.Echo(&first, &req, &resp, nullptr);
  ASSERT_FALSE(first.Failed());
  first.SetStreamLoginState(1, 0);
  server_->CloseAllConnections();
  ASSERT_TRUE(WaitFor([&] { return client.ConnectionCount() == 0; }));

  {
    std::lock_guard<std::mutex> lock(login_state);
    RpcController held;
    held.SetTimeout(3000);
    req.set_text("while holding");
    stub.Echo(&held, &req, &resp, nullptr);  // reconnects and triggers the re-login
    EXPECT_FALSE(held.Failed()) << held.ErrorText();
    EXPECT_EQ(resp.text(), "while holding");
    EXPECT_EQ(relogins.load(), 0);  // waiting for our lock
  }
  ASSERT_TRUE(WaitFor([&] { return relogins.load() == 1; }));
  EXPECT_TRUE(relogin_call_ok.load());
}

TEST_F(Rpc, CancelEndsTheCallAndTellsTheServer) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  std::atomic<bool> done{false};
  RpcController cntl;
  cntl.SetTimeout(10000);
  EchoRequest req;
  req.set_wait_cancel(true);
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp,
            google::protobuf::NewCallback(
                +[](std::atomic<bool>* d) { *d = true; }, &done));
  ASSERT_TRUE(WaitFor([&] { return service_->calls.load() == 1; }));
  cntl.StartCancel();
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorCode(), RPC_ERROR_CANCELED);
  ASSERT_TRUE(WaitFor([&] { return service_->saw_cancel.load(); }));
  // The notice runs on a worker thread, maybe after the method saw the flag.
  ASSERT_TRUE(WaitFor([&] { return service_->cancel_notices.load() > 0; }));
  EXPECT_EQ(service_->cancel_notices.load(), 1);
}

TEST_F(Rpc, UnknownServiceAndServiceThatImplementsNothing) {
  class Bare : public ClientSideService {};  // overrides nothing
  ASSERT_TRUE(server_->RegisterService(new Bare, true));
  EXPECT_FALSE(server_->RegisterService(new Bare, true)) << "one service per name";

  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoRequest req;
  EchoResponse resp;

  NobodyService_Stub nobody(&channel);
  RpcController c1;
  c1.SetTimeout(3000);
  nobody.Nothing(&c1, &req, &resp, nullptr);
  EXPECT_TRUE(c1.Failed());
  EXPECT_EQ(c1.ErrorCode(), RPC_ERROR_SERVICE_NOT_FOUND);

  ClientSideService_Stub bare(&channel);
  RpcController c2;
  c2.SetTimeout(3000);
  bare.Ping(&c2, &req, &resp, nullptr);
  EXPECT_TRUE(c2.Failed());
  EXPECT_EQ(c2.ErrorText(), "Method Ping() not implemented.");
}

TEST_F(Rpc, CompressionAndLargeMessagesRoundTrip) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  std::string compressible;
  for (int i = 0; compressible.size() < (1u << 20); ++i)
    compressible += "line " + std::to_string(i % 97) + "\n";
  std::string random(10u << 20, '\0');
  uint32_t x = 12345;
  for (auto& ch : random) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  struct Case {
    const std::string* payload;
    int request_compress;
    int response_compress;
  } cases[] = {
      {&compressible, CompressTypeLZ4, CompressTypeLZ4},
      {&compressible, CompressTypeZlib, CompressTypeZlib},
      {&compressible, CompressTypeNone, CompressTypeLZ4},
      {&random, CompressTypeNone, CompressTypeNone},
      {&random, CompressTypeLZ4, CompressTypeLZ4},  // incompressible: sent raw
      {&compressible, 3, 2},                        // unknown types: none
  };
  for (const auto& c : cases) {
    RpcController cntl;
    cntl.SetTimeout(20000);
    cntl.SetRequestCompressType(c.request_compress);
    cntl.SetResponseCompressType(c.response_compress);
    EchoRequest req;
    req.set_payload(*c.payload);
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_TRUE(resp.payload() == *c.payload) << c.request_compress << "/" << c.response_compress;
  }
}

TEST_F(Rpc, LargeAnswersOfAsynchronousCallsArriveWhole) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  // Large frames are parsed off the I/O thread; several in flight at once
  // must each reach their own response.
  constexpr int kCalls = 6;
  struct Slot {
    RpcController cntl;
    EchoRequest req;
    EchoResponse resp;
  } slots[kCalls];
  std::atomic<int> done{0};
  for (int i = 0; i < kCalls; ++i) {
    slots[i].cntl.SetTimeout(20000);
    slots[i].req.set_payload(
        std::string((1u << 20) + static_cast<size_t>(i) * 4099, static_cast<char>('a' + i)));
    stub.Echo(&slots[i].cntl, &slots[i].req, &slots[i].resp,
              google::protobuf::NewCallback(
                  +[](std::atomic<int>* n) { ++*n; }, &done));
  }
  ASSERT_TRUE(WaitFor([&] { return done.load() == kCalls; }));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_FALSE(slots[i].cntl.Failed()) << slots[i].cntl.ErrorText();
    EXPECT_TRUE(slots[i].resp.payload() == slots[i].req.payload()) << "call " << i;
  }
}

// Large requests go to the socket straight from the message when the
// connection is free, and as a copy behind the others when it is not: from
// many threads at once, each must still arrive whole and in one piece.
TEST_F(Rpc, LargeRequestsFromManyThreadsArriveWhole) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  // 1 to 3 MiB of a pattern of its own, with small calls in between.
  auto payload = [](int t, int i) {
    std::string p(i % 3 == 2 ? 100 : (1u << 20) + static_cast<size_t>(t * 6 + i) * 65537, '\0');
    for (size_t k = 0; k < p.size(); k += 4093) p[k] = static_cast<char>(t * 31 + i);
    return p;
  };
  EXPECT_EQ(EchoFromThreads(&stub, 8, 6, payload), 0);
  EXPECT_EQ(client.ConnectionCount(), 1);
}

// A peer that accepts and never reads: a large asynchronous request must not
// hold its caller (the unsent rest is copied and queued), its time-out still
// comes on time, and its done may free the request at once. The time-outs
// run in fake time, so nothing but the caller itself can end its wait.
TEST(RpcStalledPeer, LargeAsyncRequestReturnsAndTimesOutOnTime) {
  int port = 0;
  int listener = BoundLoopbackSocket(&port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::vector<int> accepted;
  std::thread acceptor([&] {
    for (int i = 0; i < 2; ++i) accepted.push_back(::accept(listener, nullptr, nullptr));
  });

  struct Call {
    RpcController cntl;
    EchoRequest* req = new EchoRequest;
    EchoResponse* resp = new EchoResponse;
    std::atomic<bool> done{false};
    void Finish() {
      delete req;  // the library must no longer read it
      delete resp;
      req = nullptr;
      resp = nullptr;
      done = true;
    }
  };
  // Opens the connection with a small call that nobody answers.
  auto open = [](EchoService_Stub& stub) {
    RpcController cntl;
    cntl.SetTimeout(100);
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_EQ(cntl.ErrorCode(), RPC_ERROR_TIMEOUT);
  };
  {
    FakeClock clock;
    struct Restore {
      ~Restore() { SetClock(nullptr); }
    } restore;  // after the client has ended its threads
    RpcClient client;
    RpcChannel channel(&client, address);
    EchoService_Stub stub(&channel);
    open(stub);
    SetClock(&clock);
    Call call;
    call.cntl.SetTimeout(1000);
    call.req->set_payload(std::string(16u << 20, 'z'));  // more than the socket buffers hold
    auto t0 = Clock::now();
    stub.Echo(&call.cntl, call.req, call.resp, google::protobuf::NewCallback(&call, &Call::Finish));
    // Waiting for the peer would never end (the time-out runs in fake time),
    // so the bound only has to stand above a copy of 16 MiB under the
    // sanitizers on a loaded machine.
    EXPECT_LT(MillisSince(t0), testsupport::kEventWaitMs)
        << "an asynchronous call does not wait for a stalled peer";
    EXPECT_FALSE(call.done.load());
    clock.Advance(std::chrono::milliseconds(999));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(call.done.load()) << "not before its time-out";
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitFor([&] { return call.done.load(); }));
    EXPECT_EQ(call.cntl.ErrorCode(), RPC_ERROR_TIMEOUT);

    // A second one queues behind the unsent rest and ends the same way.
    Call second;
    second.cntl.SetTimeout(200);
    second.req->set_payload(std::string(2u << 20, 'y'));
    stub.Echo(&second.cntl, second.req, second.resp,
              google::protobuf::NewCallback(&second, &Call::Finish));
    clock.Advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(WaitFor([&] { return second.done.load(); }));
    EXPECT_EQ(second.cntl.ErrorCode(), RPC_ERROR_TIMEOUT);
  }  // the client closes a connection with bytes still queued, without hanging
  {
    // The time-out fires while the caller still writes the request in place:
    // done runs only once the library has let the request go.
    RpcClient client;
    RpcChannel channel(&client, address);
    EchoService_Stub stub(&channel);
    open(stub);
    Call call;
    call.cntl.SetTimeout(2);
    call.req->set_payload(std::string(16u << 20, 'x'));
    stub.Echo(&call.cntl, call.req, call.resp, google::protobuf::NewCallback(&call, &Call::Finish));
    ASSERT_TRUE(WaitFor([&] { return call.done.load(); }));
    EXPECT_EQ(call.cntl.ErrorCode(), RPC_ERROR_TIMEOUT);
  }
  acceptor.join();
  for (int fd : accepted)
    if (fd >= 0) ::close(fd);
  ::close(listener);
}

TEST_F(Rpc, MessagesWithoutRequiredFieldsPassThrough) {
  RpcClient client;
  RpcChannel channel(&client, address_);
  EchoService_Stub stub(&channel);
  RpcController cntl;
  cntl.SetTimeout(3000);
  Required req;  // "must" left out: the receiver judges
  Required resp;
  resp.set_must(7);
  stub.Partial(&cntl, &req, &resp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_FALSE(resp.IsInitialized());
}

TEST(RpcLimits, FrameLimitIsASettingOnBothSides) {
  RpcServerOptions so;
  so.max_frame_bytes = 64 * 1024;
  RpcServer server(so);
  server.RegisterService(new EchoServiceImpl, true);
  ASSERT_TRUE(server.Start("127.0.0.1:0"));
  std::string address = "127.0.0.1:" + std::to_string(server.ListenPort());

  // Over the client's own limit: refused before sending.
  RpcClientOptions small;
  small.max_frame_bytes = 1024;
  RpcClient tight(small);
  RpcChannel tight_channel(&tight, address);
  EchoService_Stub tight_stub(&tight_channel);
  RpcController c1;
  EchoRequest big;
  big.set_payload(std::string(4096, 'b'));
  EchoResponse resp;
  tight_stub.Echo(&c1, &big, &resp, nullptr);
  EXPECT_EQ(c1.ErrorCode(), RPC_ERROR_REQUEST_TOO_LARGE);
  EXPECT_FALSE(c1.IsRequestSent());

  // Over the server's limit: that connection is closed, others are served.
  RpcClient loose;
  RpcChannel loose_channel(&loose, address);
  EchoService_Stub loose_stub(&loose_channel);
  RpcController c2;
  c2.SetTimeout(3000);
  big.set_payload(std::string(1u << 20, 'b'));
  loose_stub.Echo(&c2, &big, &resp, nullptr);
  EXPECT_TRUE(c2.Failed());
  EXPECT_NE(c2.ErrorCode(), RPC_ERROR_TIMEOUT) << "closed at once, not left hanging";

  RpcClient other;
  RpcChannel other_channel(&other, address);
  EchoService_Stub other_stub(&other_channel);
  RpcController c3;
  c3.SetTimeout(3000);
  EchoRequest small_req;
  small_req.set_text("fine");
  other_stub.Echo(&c3, &small_req, &resp, nullptr);
  EXPECT_FALSE(c3.Failed()) << c3.ErrorText();
}

TEST_F(Rpc, DestroyingTheClientFailsCallsInFlightAndRunsTheirDone) {
  std::atomic<int> done_count{0};
  RpcController cntl;
  EchoResponse resp;
  {
    RpcClient client;
    RpcChannel channel(&client, address_);
    EchoService_Stub stub(&channel);
    cntl.SetTimeout(10000);
    EchoRequest req;
    req.set_sleep_ms(1500);
    stub.Echo(&cntl, &req, &resp,
              google::protobuf::NewCallback(
                  +[](std::atomic<int>* n) { ++*n; }, &done_count));
    ASSERT_TRUE(WaitFor([&] { return service_->calls.load() == 1; }));
  }
  EXPECT_EQ(done_count.load(), 1);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorCode(), RPC_ERROR_STOPPED);
}

TEST_F(Rpc, ServerConnectionEventsAndRun) {
  class Events : public RpcServer::EventHandler {
   public:
    std::atomic<int> accepted{0}, closed{0};
    void NotifyAccepted(const std::string&) override { ++accepted; }
    void NotifyClosed(const std::string&) override { ++closed; }
  } events;
  RpcServer server(RpcServerOptions(), &events);
  server.RegisterService(new EchoServiceImpl, true);
  ASSERT_TRUE(server.Start("127.0.0.1:0"));
  EXPECT_TRUE(server.IsListening());
  std::thread runner([&] { server.Run(); });
  {
    RpcClient client;
    RpcChannel channel(&client, "127.0.0.1:" + std::to_string(server.ListenPort()));
    EchoService_Stub stub(&channel);
    RpcController cntl;
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed());
  }
  EXPECT_TRUE(WaitFor([&] { return events.closed.load() == 1; }));
  EXPECT_EQ(events.accepted.load(), 1);
  server.Stop();
  runner.join();  // Run returns once stopped
  EXPECT_FALSE(server.IsListening());
}

// A program that the process starts inherits none of the library's
// sockets: neither the listening one, nor those accepted, nor those
// connected to an address or to a name (whose look-up may give several
// addresses, tried in turn).
TEST(RpcSockets, NoneIsInheritedByAProgramTheProcessStarts) {
  // What this process was handed by its parent.
  const std::vector<testsupport::Descriptor> given = testsupport::InheritableDescriptors();
  RpcServer server((RpcServerOptions()));
  server.RegisterService(new EchoServiceImpl, true);
  ASSERT_TRUE(server.Start("127.0.0.1:0"));
  const std::string port = std::to_string(server.ListenPort());
  RpcClient client;
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(address);
    RpcChannel channel(&client, address);
    EchoService_Stub stub(&channel);
    RpcController cntl;
    cntl.SetTimeout(10000);
    EchoRequest req;
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const std::vector<testsupport::Descriptor> added = testsupport::InheritableBeyond(given);
    EXPECT_TRUE(added.empty()) << testsupport::Describe(added);
  }
}

// A listening socket made elsewhere (another process hands one over): the
// server answers on it and closes it when it stops. Anything else is
// refused and stays the caller's.
TEST(RpcServerOnSocket, ServesOnAListeningSocketItIsGivenAndRefusesOthers) {
  int port = 0;
  const int listening = BoundLoopbackSocket(&port);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  {
    RpcServer server;
    server.RegisterService(new EchoServiceImpl, true);
    ASSERT_TRUE(server.StartOnListeningSocket(listening));
    EXPECT_TRUE(server.IsListening());
    EXPECT_EQ(server.ListenPort(), port);
    EXPECT_FALSE(server.StartOnListeningSocket(listening)) << "started twice";
    RpcClient client;
    RpcChannel channel(&client, "127.0.0.1:" + std::to_string(port));
    EchoService_Stub stub(&channel);
    RpcController cntl;
    cntl.SetTimeout(5000);
    EchoRequest req;
    req.set_text("handed over");
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.text(), "handed over");
  }
  // Stopped: the socket was closed, nothing listens on its port.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(probe);

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  int unused = 0;
  const int bound = BoundLoopbackSocket(&unused);
  const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un name{};
  name.sun_family = AF_UNIX;  // an abstract name of its own
  std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1, "pbrpc-test-%d", ::getpid());
  ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&name), sizeof(name)), 0);
  ASSERT_EQ(::listen(local, 8), 0);
  struct Case {
    const char* what;
    int fd;
  } cases[] = {
      {"no descriptor", -1},
      {"a pipe", pipe_ends[0]},
      {"a socket that only is bound", bound},
      {"a datagram socket", datagram},
      {"a listening local socket", local},
  };
  for (const Case& c : cases) {
    RpcServer server;
    EXPECT_FALSE(server.StartOnListeningSocket(c.fd)) << c.what;
    EXPECT_FALSE(server.IsListening()) << c.what;
    if (c.fd >= 0) {
      EXPECT_NE(::fcntl(c.fd, F_GETFD), -1) << c.what << " was closed";
    }
  }
  for (int fd : {pipe_ends[0], pipe_ends[1], bound, datagram, local}) ::close(fd);
}

}  // namespace
}  // namespace test
}  // namespace pbrpc
