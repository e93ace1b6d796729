// Bad input from the network: garbled, oversized, truncated and malformed
// frames, unknown methods, answers to no call. The peer survives all of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "raw_peer.h"
#include "test_util.h"

namespace pbrpc {
namespace test {
namespace {

using internal::FrameHeader;
using internal::kHeaderSize;

class Frames : public ServerFixture {
 protected:
  // A normal client still gets answers.
  void ExpectServerStillServes() {
    RpcClient client;
    RpcChannel channel(&client, address_);
    EchoService_Stub stub(&channel);
    RpcController cntl;
    cntl.SetTimeout(3000);
    EchoRequest req;
    req.set_text("still here");
    EchoResponse resp;
    stub.Echo(&cntl, &req, &resp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(resp.text(), "still here");
  }
};

TEST_F(Frames, BadFramesCloseOnlyTheirConnection) {
  LogCapture log;
  std::string oversized(kHeaderSize, '\0');
  {
    FrameHeader h;
    h.kind = internal::kFrameRequest;
    h.call_id = 1;
    h.meta_len = 10;
    h.body_len = 0x7FFFFFF0u;  // over the 64 MiB default
    internal::EncodeHeader(&oversized[0], h);
  }
  std::string bad_kind = Frame(9, 1, "", "");
  std::string bad_meta = Frame(internal::kFrameRequest, 1, "\x01\x02", "");
  struct Case {
    const char* name;
    std::string bytes;
    const char* log_part;
  } cases[] = {
      {"garbled", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "garbled frame"},
      {"oversized", oversized, "oversized frame"},
      {"unknown kind", bad_kind, "garbled frame"},
      {"malformed meta", bad_meta, "malformed request header"},
  };
  for (const auto& c : cases) {
    RawSocket raw(server_->ListenPort());
    ASSERT_TRUE(raw.connected());
    raw.Send(c.bytes);
    EXPECT_TRUE(raw.PeerClosed()) << c.name;
    EXPECT_TRUE(WaitFor([&] { return log.Contains(c.log_part); })) << c.name;
    ExpectServerStillServes();
  }
}

// A server that takes requests of a few KiB only (as a seeder of blocks
// does) closes the connection of a larger one, and still sends answers of
// any size up to its frame limit.
TEST(RequestLimit, ALargerRequestClosesItsConnectionAndAnswersMayBeLarger) {
  LogCapture log;
  RpcServerOptions options;
  options.max_request_bytes = 4096;
  RpcServer server(options);
  ASSERT_TRUE(server.RegisterService(new EchoServiceImpl, true));
  ASSERT_TRUE(server.Start("127.0.0.1:0"));
  EchoRequest fits;
  fits.set_answer_bytes(1 << 20);
  EchoRequest over;
  over.set_payload(std::string(4096, 'o'));
  RawSocket raw(server.ListenPort());
  ASSERT_TRUE(
      raw.Send(RequestFrame(1, "pbrpc.test.EchoService", "Echo", fits.SerializeAsString())));
  FrameHeader h;
  std::string meta, body;
  ASSERT_TRUE(raw.ReadFrame(&h, &meta, &body));
  EXPECT_GT(body.size(), 1u << 20) << "an answer of 1 MiB";
  ASSERT_TRUE(
      raw.Send(RequestFrame(2, "pbrpc.test.EchoService", "Echo", over.SerializeAsString())));
  EXPECT_TRUE(raw.PeerClosed());
  EXPECT_TRUE(WaitFor([&] { return log.Contains("limit 4096"); }));
}

TEST_F(Frames, TruncatedFrameThenCloseLeavesTheServerServing) {
  std::string frame = RequestFrame(5, "pbrpc.test.EchoService", "Echo", std::string(100, 'x'));
  {
    RawSocket raw(server_->ListenPort());
    raw.Send(frame.substr(0, frame.size() / 2));
  }
  ExpectServerStillServes();
  EXPECT_EQ(service_->calls.load(), 1) << "only the good call ran";
}

// A peer that sends part of a frame and stops holds a buffer for that
// frame: after the frame time-out (60 s by default) its connection closes.
// A connection idle between frames, and a frame that completes in time,
// stay. In fake time: each step lands exactly where it means to.
TEST_F(Frames, StalledFrameClosesItsConnectionAfterTheFrameTimeOut) {
  FakeClock clock;
  ScopedClock use(&clock);
  LogCapture log;
  EchoRequest req;
  req.set_text("whole");
  const std::string frame =
      RequestFrame(7, "pbrpc.test.EchoService", "Echo", req.SerializeAsString());
  const std::string half = frame.substr(0, frame.size() / 2);
  const std::string rest = frame.substr(frame.size() / 2);
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };

  RawSocket idle(server_->ListenPort());
  RawSocket stalled(server_->ListenPort());
  RawSocket slow(server_->ListenPort());
  ASSERT_TRUE(stalled.Send(frame.substr(0, frame.size() - 1)));  // one byte short
  ASSERT_TRUE(slow.Send(half));
  pause();  // the server has read what came

  clock.Advance(std::chrono::seconds(40));
  pause();
  EXPECT_FALSE(stalled.ClosedWithin(0));
  // The slow frame completes in time and is answered; a new frame starts
  // its own time.
  ASSERT_TRUE(slow.Send(rest));
  EXPECT_EQ(slow.ReadAnswerStatus(), RPC_SUCCESS);
  ASSERT_TRUE(slow.Send(half));
  pause();

  clock.Advance(std::chrono::seconds(19));  // the stalled frame is 59 s old
  pause();
  EXPECT_FALSE(stalled.ClosedWithin(0));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(stalled.ClosedWithin(5000)) << "the stalled frame's connection is closed";
  EXPECT_TRUE(WaitFor([&] { return log.Contains("did not arrive whole within 60 s"); }));
  EXPECT_FALSE(slow.ClosedWithin(0)) << "its second frame is 20 s old";
  clock.Advance(std::chrono::seconds(40));
  EXPECT_TRUE(slow.ClosedWithin(5000));

  // The idle connection is still served.
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(idle.Send(frame));
  EXPECT_EQ(idle.ReadAnswerStatus(), RPC_SUCCESS);
  ExpectServerStillServes();
}

TEST_F(Frames, UnknownNamesAndUnreadableBodiesGetErrorAnswers) {
  RawSocket raw(server_->ListenPort());
  struct Case {
    std::string service, method, body;
    int status;
  } cases[] = {
      {"pbrpc.test.NoSuch", "Echo", "", RPC_ERROR_SERVICE_NOT_FOUND},
      {"pbrpc.test.EchoService", "NoSuch", "", RPC_ERROR_METHOD_NOT_FOUND},
      {"pbrpc.test.EchoService", "Echo", "\xff\xff\xff\xff", RPC_ERROR_REQUEST_PARSE},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    raw.Send(RequestFrame(++id, c.service, c.method, c.body));
    FrameHeader h;
    std::string meta, body;
    ASSERT_TRUE(raw.ReadFrame(&h, &meta, &body)) << c.method;
    EXPECT_EQ(h.kind, internal::kFrameResponse);
    EXPECT_EQ(h.call_id, id);
    internal::ResponseMeta m;
    ASSERT_TRUE(internal::ParseResponseMeta(meta.data(), meta.size(), &m));
    EXPECT_EQ(static_cast<int>(m.status), c.status) << m.error_text;
  }
  // The same connection still carries a good call.
  EchoRequest req;
  req.set_text("ok");
  raw.Send(RequestFrame(++id, "pbrpc.test.EchoService", "Echo", req.SerializeAsString()));
  FrameHeader h;
  std::string meta, body;
  ASSERT_TRUE(raw.ReadFrame(&h, &meta, &body));
  EchoResponse resp;
  ASSERT_TRUE(resp.ParseFromString(body));
  EXPECT_EQ(resp.text(), "ok");
}

// A fake server on 127.0.0.1 that reads one request and answers it with the
// frames that make_answer builds from the request's call id.
class FakeServer {
 public:
  explicit FakeServer(std::function<std::string(uint64_t id)> make_answer) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(lfd_, 4);
    socklen_t len = sizeof(a);
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, make_answer] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      RawSocket peer(fd, true);
      FrameHeader h;
      std::string meta, body;
      if (!peer.ReadFrame(&h, &meta, &body)) return;
      peer.Send(make_answer(h.call_id));
      peer.PeerClosed();  // wait for the client to go
    });
  }
  ~FakeServer() {
    thread_.join();
    ::close(lfd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(FramesFromAServer, LargeUnreadableAnswerFailsTheCall) {
  std::string ok_meta;
  internal::AppendResponseMeta(&ok_meta, 0, "");
  FakeServer fake([&](uint64_t id) {
    // Over the size at which answers are parsed off the I/O thread.
    return Frame(internal::kFrameResponse, id, ok_meta, std::string(1u << 20, '\xff'));
  });
  RpcClient client;
  RpcChannel channel(&client, fake.address());
  EchoService_Stub stub(&channel);
  RpcController cntl;
  cntl.SetTimeout(5000);
  EchoRequest req;
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorCode(), RPC_ERROR_RESPONSE_PARSE) << cntl.ErrorText();
}

// A fake server that answers first with a response to a call that does not
// exist, then with the right one.
TEST(FramesFromAServer, ResponseToNoCallIsLoggedAndDropped) {
  LogCapture log;
  std::string ok_meta;
  internal::AppendResponseMeta(&ok_meta, 0, "");
  FakeServer fake([&](uint64_t id) {
    EchoResponse resp;
    resp.set_text("right one");
    return Frame(internal::kFrameResponse, id + 1000, ok_meta, "junk") +
           Frame(internal::kFrameResponse, id, ok_meta, resp.SerializeAsString());
  });
  RpcClient client;
  RpcChannel channel(&client, fake.address());
  EchoService_Stub stub(&channel);
  RpcController cntl;
  cntl.SetTimeout(3000);
  EchoRequest req;
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ(resp.text(), "right one");
  EXPECT_TRUE(log.Contains("to no call in flight"));
}

}  // namespace
}  // namespace test
}  // namespace pbrpc
