// A peer that speaks raw bytes to a pbrpc server over a plain TCP socket:
// for frames that the library itself would never send (garbled, stalled,
// oversized), and for many peers that must not share one client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "../src/wire.h"

namespace pbrpc {
namespace test {

// A blocking TCP socket (not inherited by child processes).
class RawSocket {
 public:
  // Connects to 127.0.0.1:port; reads and writes give up after timeout_s.
  // A receive buffer of receive_kb KiB (0: the system's) keeps what the
  // peer does not read out of the kernel, where it would hide from the
  // server's memory.
  explicit RawSocket(int port, int timeout_s = 5, int receive_kb = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_kb > 0) {
      const int bytes = receive_kb << 10;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    SetTimeouts(timeout_s);
  }
  // Adopts an accepted socket.
  RawSocket(int fd, bool) : fd_(fd), connected_(true) { SetTimeouts(5); }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // False when the peer closed or the time ran out before all was sent:
  // the time-out bounds the whole send, not each of its steps (a peer that
  // takes a few bytes now and then must not stretch it).
  bool Send(const std::string& bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
    size_t off = 0;
    while (off < bytes.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeval tv{static_cast<time_t>(left.count() / 1000000),
                 static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends what the peer takes of bytes until all is sent or it has taken
  // nothing for quiet_ms; returns the bytes sent.
  size_t SendUntilQuiet(const std::string& bytes, int quiet_ms) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
    }
    return off;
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
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  // True when the peer closes the connection (end of file, or a reset)
  // within the time-out, whatever it sends before; the bytes are dropped.
  bool PeerClosedAfterWhatCame() {
    char buf[64 << 10];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // True when the peer closes within ms; false when it stays open (or sends).
  bool ClosedWithin(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    return PeerClosed();
  }
  // Reads one frame: header, meta and body.
  bool ReadFrame(internal::FrameHeader* h, std::string* meta, std::string* body) {
    std::string head;
    if (!Read(internal::kHeaderSize, &head) || !internal::DecodeHeader(head.data(), h))
      return false;
    return Read(h->meta_len, meta) && Read(h->body_len, body);
  }
  // Reads one response frame; its status, or -1 when none came.
  int ReadAnswerStatus() {
    internal::FrameHeader h;
    std::string meta, body;
    internal::ResponseMeta m;
    if (!ReadFrame(&h, &meta, &body) ||
        !internal::ParseResponseMeta(meta.data(), meta.size(), &m)) {
      return -1;
    }
    return static_cast<int>(m.status);
  }

 private:
  void SetTimeouts(int seconds) {
    timeout_s_ = seconds;
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  int fd_;
  bool connected_;
  int timeout_s_ = 5;
};

// A frame of kind with the given meta and body, compressed as compress says.
inline std::string Frame(uint8_t kind, uint64_t id, const std::string& meta,
                         const std::string& body, uint8_t compress = 0) {
  std::string out(internal::kHeaderSize, '\0');
  internal::FrameHeader h;
  h.kind = kind;
  h.compress = compress;
  h.call_id = id;
  h.meta_len = static_cast<uint32_t>(meta.size());
  h.body_len = static_cast<uint32_t>(body.size());
  internal::EncodeHeader(&out[0], h);
  return out + meta + body;
}

// A request frame for service.method.
inline std::string RequestFrame(uint64_t id, const std::string& service, const std::string& method,
                                const std::string& body, uint8_t compress = 0) {
  std::string meta;
  internal::AppendRequestMeta(&meta, 0, 1000, service, method);
  return Frame(internal::kFrameRequest, id, meta, body, compress);
}

// The header and meta of a request frame for service.method that announces
// a body of body_len bytes, none of which follow.
inline std::string RequestHead(uint64_t id, const std::string& service, const std::string& method,
                               uint32_t body_len) {
  std::string meta;
  internal::AppendRequestMeta(&meta, 0, 1000, service, method);
  std::string out(internal::kHeaderSize, '\0');
  internal::FrameHeader h;
  h.kind = internal::kFrameRequest;
  h.call_id = id;
  h.meta_len = static_cast<uint32_t>(meta.size());
  h.body_len = body_len;
  internal::EncodeHeader(&out[0], h);
  return out + meta;
}

}  // namespace test
}  // namespace pbrpc
