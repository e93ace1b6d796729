// Bad input from the network: garbled, oversized, truncated and malformed
// frames, unknown methods, answers to no call. The peer survives all of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "../src/wire.h"
#include "test_util.h"

namespace pbrpc {
namespace test {
namespace {

using internal::FrameHeader;
using internal::kHeaderSize;

// A plain blocking TCP socket for speaking raw bytes.
class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  explicit RawSocket(int fd, bool) : fd_(fd), connected_(true) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawSocket() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads exactly n bytes; false on close or time-out.
  bool Read(size_t n, std::string* out) {
    out->resize(n);
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd_, &(*out)[off], n - off, 0);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
  // True when the peer closed the connection (read returns end of file).
  bool PeerClosed() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0;
  }
  // Reads one frame: header, meta and body.
  bool ReadFrame(FrameHeader* h, std::string* meta, std::string* body) {
    std::string head;
    if (!Read(kHeaderSize, &head) || !internal::DecodeHeader(head.data(), h)) return false;
    return Read(h->meta_len, meta) && Read(h->body_len, body);
  }

 private:
  int fd_;
  bool connected_;
};

std::string Frame(uint8_t kind, uint64_t id, const std::string& meta, const std::string& body) {
  std::string out(kHeaderSize, '\0');
  FrameHeader h;
  h.kind = kind;
  h.call_id = id;
  h.meta_len = static_cast<uint32_t>(meta.size());
  h.body_len = static_cast<uint32_t>(body.size());
  internal::EncodeHeader(&out[0], h);
  return out + meta + body;
}

std::string RequestFrame(uint64_t id, const std::string& service, const std::string& method,
                         const std::string& body) {
  std::string meta;
  internal::AppendRequestMeta(&meta, 0, 1000, service, method);
  return Frame(internal::kFrameRequest, id, meta, body);
}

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
    EXPECT_TRUE(WaitFor([&] { return log.Contains(c.log_part); }, 2000)) << c.name;
    ExpectServerStillServes();
  }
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
