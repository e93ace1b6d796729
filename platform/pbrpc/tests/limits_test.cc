// A server under peers that would make it hold memory or descriptors, or
// throw in its I/O handlers, watched from outside as a process of its own
// (pbrpc_test_server): its memory, its CPU time, its log, its connections.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "raw_peer.h"
#include "server_process.h"
#include "test_util.h"

namespace pbrpc {
namespace test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // memory figures mean nothing there
#else
constexpr bool kSanitized = false;
#endif

constexpr char kService[] = "pbrpc.test.EchoService";

// body compressed as the library sends a zlib body: its raw length, then
// the zlib stream.
std::string Zlib(const std::string& body) {
  uLongf packed = compressBound(body.size());
  std::string out(4 + packed, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[4]), &packed, reinterpret_cast<const Bytef*>(body.data()),
            body.size(), Z_BEST_COMPRESSION);
  internal::PutU32(&out[0], static_cast<uint32_t>(body.size()));
  out.resize(4 + packed);
  return out;
}

// An Echo request frame whose answer comes after sleep_ms and leaves the
// payload out unless echoed; with zlib, its body compressed as the library
// sends it.
std::string EchoFrame(uint64_t id, size_t payload_bytes, char fill, int sleep_ms, bool zlib,
                      bool echoed = false) {
  EchoRequest req;
  req.set_payload(std::string(payload_bytes, fill));
  req.set_sleep_ms(sleep_ms);
  req.set_quiet(!echoed);
  std::string body = req.SerializeAsString();
  if (!zlib) return RequestFrame(id, kService, "Echo", body);
  return RequestFrame(id, kService, "Echo", Zlib(body), CompressTypeZlib);
}

// peers connections at once, each sending frame and reading its answer.
// Returns how many were answered with success.
int SendFromPeers(int port, int peers, const std::string& frame) {
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < peers; ++i) {
    threads.emplace_back([&] {
      RawSocket peer(port, 120);
      if (peer.Send(frame) && peer.ReadAnswerStatus() == RPC_SUCCESS) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  return answered.load();
}

bool EchoesFine(const std::string& address) {
  RpcClient client;
  RpcChannel channel(&client, address);
  EchoService_Stub stub(&channel);
  RpcController cntl;
  cntl.SetTimeout(10000);
  EchoRequest req;
  req.set_text("still here");
  EchoResponse resp;
  stub.Echo(&cntl, &req, &resp, nullptr);
  return !cntl.Failed() && resp.text() == "still here";
}

// Sixteen 61 KB zlib requests that inflate to 60 MiB each, then
// forty-eight requests of 30 MiB, all held by their method a while: the
// server stays within its budget for the bytes of requests it holds. Then
// eight requests of 10 MiB, a size whose read buffers and messages the
// pools keep for the next calls. Once the peers have left and the pools
// are idle, the server gives that memory back: the bytes its allocator has
// handed out fall back to about their start, and less than one 30 MiB
// request stays resident (buffers above 16 MiB, which the library maps
// itself, do not pass through the allocator). The sanitizer builds run the
// same with a tenth of every size and half the peers (a quarter of the
// large requests, which a loaded machine serves one at a time while their
// partly read frames hold the part for everyone), and leave the figures
// unchecked: their allocators keep freed memory on purpose.
//
// The server runs with glibc's mapping threshold fixed, so that its
// resident size follows what it holds. With the moving threshold, after a
// freed 30 MiB block blocks that large come from the threads' arenas, whose
// free tops neither malloc_trim() nor a small free gives back: each worker
// could keep about 30 MiB that nothing uses (a loaded run peaked at 347 MiB
// for the budget of 256, and kept 155 MiB after the peers had left).
TEST(ServerLimits, RequestsStayWithinTheMemoryBudgetAndTheMemoryGoesBackWhenPeersLeave) {
  constexpr size_t kTenth = kSanitized ? 10 : 1;
  // Enough requests that several wait for room at every moment (each
  // takes about a quarter of the budget), and no more.
  constexpr int kInflating = 8;
  constexpr int kLarge = kSanitized ? 12 : 16;
  constexpr int kPooled = kSanitized ? 4 : 8;
  constexpr size_t kBudgetMb = 256 / kTenth;
  // Requests wait for room here, which a loaded machine (a sanitizer build)
  // can make longer than the default frame time-out: that time-out is not
  // what this test is about.
  std::vector<std::string> options = {"--request-memory-mb", std::to_string(kBudgetMb),
                                      "--frame-timeout-s", "600"};
  if (!kSanitized) options.insert(options.end(), {"--mmap-threshold-kb", "1024"});
  ServerProcess server(options);
  ASSERT_TRUE(server.started());
  const long start_kb = server.StatusKb("VmRSS");
  const ServerProcess::Allocator start = server.AllocatorBytes();
  ASSERT_GE(start.in_use, 0);

  const std::string inflating = EchoFrame(1, (60u << 20) / kTenth, '\0', 300, true);
  ASSERT_LT(inflating.size(), 70u << 10);
  EXPECT_EQ(SendFromPeers(server.port(), kInflating, inflating), kInflating);
  const long inflating_peak_kb = server.StatusKb("VmHWM");

  const std::string large = EchoFrame(2, (30u << 20) / kTenth, 'x', 100, false);
  EXPECT_EQ(SendFromPeers(server.port(), kLarge, large), kLarge);
  const long peak_kb = server.StatusKb("VmHWM");

  const std::string pooled = EchoFrame(3, (10u << 20) / kTenth, 'p', 100, false);
  EXPECT_EQ(SendFromPeers(server.port(), kPooled, pooled), kPooled);
  const ServerProcess::Allocator held = server.AllocatorBytes();

  // The peers have left: what the pools kept goes back once they are idle.
  // Less than half of one of the last requests may stay.
  const long long slack = static_cast<long long>((5u << 20) / kTenth);
  ServerProcess::Allocator rest = held;
  const auto left = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        rest = server.AllocatorBytes();
        return rest.in_use >= 0 && rest.in_use - start.in_use < slack;
      },
      testsupport::kEventWaitMs, 50);
  const long long waited_ms = static_cast<long long>(MillisSince(left));
  const long rest_kb = server.StatusKb("VmRSS");
  std::printf(
      "server memory (budget %zu MiB): %ld MiB at start; peak %ld MiB after %d requests "
      "inflating to %zu MiB, %ld MiB after %d more of %zu MiB; allocated: %lld KiB at start, "
      "%lld MiB after %d requests of %zu MiB, %lld KiB %lld ms after the peers left; resident "
      "then %ld MiB, of which the allocator keeps %lld MiB free\n",
      kBudgetMb, start_kb >> 10, inflating_peak_kb >> 10, kInflating, 60 / kTenth, peak_kb >> 10,
      kLarge, 30 / kTenth, start.in_use >> 10, held.in_use >> 20, kPooled, 10 / kTenth,
      rest.in_use >> 10, waited_ms, rest_kb >> 10, rest.kept_free >> 20);
  if (kSanitized) {
    // Their allocators report nothing to wait for: the pools' idle release
    // (after 2 s) still runs under the sanitizer before the server ends.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return;
  }
  EXPECT_LT(peak_kb - start_kb, static_cast<long>(kBudgetMb + 64) << 10);
  EXPECT_LT(rest.in_use - start.in_use, slack) << "the pools give their memory back when idle";
  EXPECT_LT(rest_kb - start_kb, static_cast<long>(30 / kTenth) << 10);
}

// A peer sends 20 MiB echoes, whose answers carry the payload back, and
// reads none of them; its send limit (1 GiB) would let the server queue all
// its answers. They count against the budget (128 MiB) until written: once
// the silent peer's answers hold it full, its connection is not read on (its
// sends stall), while another peer's calls still pass alone, one at a time,
// and the server's memory stays within the budget. When the silent peer
// leaves, its answers give their room back: a peer that sends several
// calls before it reads any of their answers is served again. The
// sanitizer builds run the same with a tenth of every size (and more
// frames, as the sockets' buffers take a larger share of them), and leave
// the memory figure unchecked.
TEST(ServerLimits, APeerThatReadsNoAnswersStopsOnlyItsOwnConnectionWithinTheBudget) {
  constexpr size_t kTenth = kSanitized ? 10 : 1;
  constexpr size_t kBudgetMb = 128 / kTenth;
  constexpr size_t kPayload = (20u << 20) / kTenth;
  constexpr int kSilentFrames = kSanitized ? 40 : 16;
  std::vector<std::string> options = {"--request-memory-mb", std::to_string(kBudgetMb),
                                      "--max-pending-mb", "1024"};
  if (!kSanitized) options.insert(options.end(), {"--mmap-threshold-kb", "1024"});
  ServerProcess server(options);
  ASSERT_TRUE(server.started());
  const long start_kb = server.StatusKb("VmRSS");
  const int wait_s = testsupport::kEventWaitMs / 1000;

  // Its sends give up once the server has taken nothing for 2 s (sooner on
  // a loaded machine only means fewer answers held).
  auto silent = std::make_unique<RawSocket>(server.port(), 2);
  int sent = 0;
  while (sent < kSilentFrames && silent->Send(EchoFrame(sent + 1, kPayload, 's', 0, false, true))) {
    ++sent;
  }
  EXPECT_LT(sent, kSilentFrames) << "the silent peer's connection is not read on";

  const std::string call = EchoFrame(1, kPayload, 'r', 0, false, true);
  {
    RawSocket reader(server.port(), wait_s);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(reader.Send(call)) << "call " << i;
      EXPECT_EQ(reader.ReadAnswerStatus(), RPC_SUCCESS) << "call " << i;
    }
  }
  const long peak_kb = server.StatusKb("VmHWM");
  std::printf(
      "server memory (budget %zu MiB): %ld MiB at start, peak %ld MiB after %d calls of %zu MiB "
      "whose answers are not read\n",
      kBudgetMb, start_kb >> 10, peak_kb >> 10, sent, kPayload >> 20);
  if (!kSanitized) {
    EXPECT_LT(peak_kb - start_kb, static_cast<long>(kBudgetMb + 64) << 10);
  }

  // Three calls that its half of the budget holds while it reads none of
  // their answers.
  silent.reset();
  RawSocket pipelining(server.port(), wait_s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pipelining.Send(EchoFrame(i + 1, kPayload / 2, 'p', 0, false, true)))
        << "call " << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pipelining.ReadAnswerStatus(), RPC_SUCCESS) << "call " << i;
}

// ---------------------------------------------------------------------------
// What one remote peer can make the server hold, or make others wait for.
// The server and every peer have small socket buffers, so that what a peer
// does not read stays in the server at sizes that keep the rows quick.

constexpr int kSocketKb = 64;

// Peers that each send one call and never read an answer. Each pushes its
// frame (the peers' own copy, which outlives their threads) as far as the
// server reads it, from a thread of its own, until the peers are ended.
class SilentPeers {
 public:
  SilentPeers(int port, int peers, const std::string& frame) : frame_(frame) {
    for (int i = 0; i < peers; ++i) {
      sockets_.emplace_back(new RawSocket(port, testsupport::kEventWaitMs / 1000, kSocketKb));
    }
    for (auto& socket : sockets_) {
      RawSocket* peer = socket.get();
      threads_.emplace_back([this, peer] {
        constexpr size_t kChunk = 256u << 10;
        for (size_t off = 0; off < frame_.size(); off += kChunk) {
          if (!peer->Send(frame_.substr(off, kChunk))) return;
          last_send_ = testsupport::SteadyClock::now();
        }
      });
    }
  }
  ~SilentPeers() {
    for (auto& socket : sockets_) ::shutdown(socket->fd(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  // Waits until no peer's send has moved for quiet_ms: the server reads no
  // more of them for now.
  void WaitUntilQuiet(int quiet_ms) {
    WaitFor([&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::SteadyClock::now() -
                                                                   last_send_.load())
                 .count() >= quiet_ms;
    });
  }

 private:
  const std::string frame_;
  std::vector<std::unique_ptr<RawSocket>> sockets_;
  std::vector<std::thread> threads_;
  std::atomic<testsupport::SteadyClock::time_point> last_send_{testsupport::SteadyClock::now()};
};

// One call on a connection of its own: the ms until its answer came, or -1
// when none came (the connection closed, or nothing within timeout_s).
double TimedCall(int port, const std::string& frame, int timeout_s = 60) {
  RawSocket peer(port, timeout_s, kSocketKb);
  const auto t0 = testsupport::SteadyClock::now();
  if (!peer.Send(frame) || peer.ReadAnswerStatus() != RPC_SUCCESS) return -1;
  return std::chrono::duration<double, std::milli>(testsupport::SteadyClock::now() - t0).count();
}

// n calls at once, each on a connection of its own: the median of their
// times, or -1 when one of them got no answer.
double MedianOfParallelCalls(int port, int n, const std::string& frame) {
  std::vector<double> ms(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { ms[i] = TimedCall(port, frame); });
  for (auto& t : threads) t.join();
  if (*std::min_element(ms.begin(), ms.end()) < 0) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// What another peer sees: kParallelCalls parallel calls that each sleep
// kParallelSleepMs in their method, one call that echoes echo_bytes, one
// that echoes large_bytes (when given), and a small call sent while a long
// call (one that waits for its cancellation) holds a worker and its
// request. Each call that gets no answer within bound_s counts as none.
// Calls let in one at a time would take a median of half their number
// times their sleep: the server has workers for all of them at once.
constexpr int kParallelCalls = 24;
constexpr int kParallelSleepMs = 1000;

struct OthersSee {
  double parallel_median_ms = -1;
  double echo_ms = -1;
  double large_echo_ms = -1;
  double beside_long_ms = -1;
};

OthersSee WhatOthersSee(int port, size_t echo_bytes, size_t large_bytes, int bound_s) {
  OthersSee seen;
  seen.parallel_median_ms =
      MedianOfParallelCalls(port, kParallelCalls, EchoFrame(1, 0, '\0', kParallelSleepMs, false));
  seen.echo_ms = TimedCall(port, EchoFrame(2, echo_bytes, 'e', 0, false, true), bound_s);
  if (large_bytes > 0)
    seen.large_echo_ms = TimedCall(port, EchoFrame(5, large_bytes, 'l', 0, false, true), bound_s);
  EchoRequest wait;
  wait.set_wait_cancel(true);
  RawSocket long_call(port, 5, kSocketKb);
  EXPECT_TRUE(long_call.Send(RequestFrame(3, kService, "Echo", wait.SerializeAsString())));
  seen.beside_long_ms = TimedCall(port, EchoFrame(4, 0, '\0', 0, false), bound_s);
  return seen;  // the long call's connection closes: its method sees the cancellation
}

// A peer that sends calls calls before it reads any answer, and what came
// of it: every answer, or its connection closed. Times are those of the
// peer's last progress (a byte sent or read) and of its end. It waits for
// the server ten frame time-outs (of frame_timeout_s) at least, so that a
// server that never closes it is told from one that closes it late.
struct Pipeliner {
  int answers = 0;
  bool closed = false;
  testsupport::SteadyClock::time_point last_progress;
  testsupport::SteadyClock::time_point ended;

  void Run(int port, int calls, const std::string& frame, int frame_timeout_s) {
    RawSocket peer(port, std::max(testsupport::kEventWaitMs / 1000, 10 * frame_timeout_s),
                   kSocketKb);
    last_progress = testsupport::SteadyClock::now();
    auto end = [&](bool by_close) {
      closed = by_close;
      ended = testsupport::SteadyClock::now();
    };
    constexpr size_t kChunk = 64u << 10;
    for (int i = 0; i < calls; ++i) {
      for (size_t off = 0; off < frame.size(); off += kChunk) {
        const size_t n = std::min(kChunk, frame.size() - off);
        if (::send(peer.fd(), frame.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
          return end(true);
        }
        last_progress = testsupport::SteadyClock::now();
      }
    }
    std::string chunk(kChunk, '\0');
    size_t left = 0;  // bytes of the answer under way still to come
    std::string head;
    while (answers < calls) {
      if (left == 0) {
        internal::FrameHeader h;
        if (!peer.Read(internal::kHeaderSize, &head) || !internal::DecodeHeader(head.data(), &h)) {
          return end(true);
        }
        last_progress = testsupport::SteadyClock::now();
        left = h.meta_len + h.body_len;
        std::string meta;
        if (!peer.Read(h.meta_len, &meta)) return end(true);
        internal::ResponseMeta m;
        if (!internal::ParseResponseMeta(meta.data(), meta.size(), &m) || m.status != RPC_SUCCESS) {
          return end(true);
        }
        left -= h.meta_len;
      }
      while (left > 0) {
        const ssize_t r = ::recv(peer.fd(), &chunk[0], std::min(kChunk, left), 0);
        if (r <= 0) return end(true);
        left -= static_cast<size_t>(r);
        last_progress = testsupport::SteadyClock::now();
      }
      ++answers;
    }
    end(false);
  }
};

// A peer that keeps window calls in flight, sending the next as each answer
// comes, from threads of its own: calls calls in all (0: until Finish), each
// an Echo of a method that sleeps sleep_ms (of frame, when given, under ids
// of its own); it reads its answers as they come, or read_kib_s KiB a
// second.
class WindowedCaller {
 public:
  WindowedCaller(int port, int window, int calls, int sleep_ms, const std::string& frame = "",
                 int read_kib_s = 0)
      : socket_(port, testsupport::kEventWaitMs / 1000, kSocketKb),
        calls_(calls),
        sender_([this, window, sleep_ms, frame] {
          for (uint64_t id = 1; calls_ == 0 || id <= static_cast<uint64_t>(calls_); ++id) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stop_ || ended_ || sent_ - answered_ < window; });
            if (stop_ || ended_) return;
            ++sent_;
            lock.unlock();
            std::string next = frame.empty() ? EchoFrame(id, 0, '\0', sleep_ms, false) : frame;
            internal::FrameHeader h;
            internal::DecodeHeader(next.data(), &h);
            h.call_id = id;
            internal::EncodeHeader(&next[0], h);
            if (!socket_.Send(next)) return;
          }
        }),
        reader_([this, read_kib_s] {
          for (;;) {
            const int status = ReadAnswer(read_kib_s);
            std::lock_guard<std::mutex> lock(mu_);
            if (status != RPC_SUCCESS) {
              ended_ = true;
              cv_.notify_all();
              return;
            }
            ++answered_;
            cv_.notify_all();
            if (calls_ > 0 && answered_ == calls_) return;
          }
        }) {}
  ~WindowedCaller() { Finish(); }
  // The calls answered with success so far.
  int answered() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }
  // A call failed, or the connection closed.
  bool ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }
  // Waits for every call's answer (calls given), or ends the calls now; the
  // calls answered with success.
  int Finish() {
    if (calls_ == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (sender_.joinable()) sender_.join();
    if (calls_ == 0) ::shutdown(socket_.fd(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
  }

 private:
  // The next answer's status, its body read at read_kib_s KiB a second (0:
  // at once); -1 when none came.
  int ReadAnswer(int read_kib_s) {
    if (read_kib_s == 0) return socket_.ReadAnswerStatus();
    internal::FrameHeader h;
    std::string head, meta;
    internal::ResponseMeta m;
    if (!socket_.Read(internal::kHeaderSize, &head) || !internal::DecodeHeader(head.data(), &h) ||
        !socket_.Read(h.meta_len, &meta) ||
        !internal::ParseResponseMeta(meta.data(), meta.size(), &m)) {
      return -1;
    }
    constexpr size_t kChunk = 16u << 10;
    std::string chunk;
    for (size_t left = h.body_len; left > 0;) {
      const size_t n = std::min(kChunk, left);
      if (!socket_.Read(n, &chunk)) return -1;
      left -= n;
      std::this_thread::sleep_for(std::chrono::microseconds(16000000 / read_kib_s));
    }
    return static_cast<int>(m.status);
  }

  RawSocket socket_;
  const int calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sent_ = 0;
  int answered_ = 0;
  bool stop_ = false;
  bool ended_ = false;  // a call failed or the connection closed
  std::thread sender_;
  std::thread reader_;
};

// Frames of calls from peers that behave, and of peers that do not. Each
// made once per row and shared by its peers.

// A request whose meta cannot be read, announcing a zlib body that inflates
// to announced bytes: a few dozen bytes on the wire.
std::string MalformedRequest(uint64_t id, uint32_t announced) {
  std::string length(4, '\0');
  internal::PutU32(&length[0], announced);
  return Frame(internal::kFrameRequest, id, "bad", length, CompressTypeZlib);
}

// An Echo request whose body also carries n bytes of unknown fields, two
// bytes each (field 15, a varint of 0), which its message holds several
// times over once parsed; its method sleeps sleep_ms. With zlib, its body
// compressed as the library sends it.
std::string UnknownFieldsEcho(uint64_t id, size_t n, int sleep_ms, bool zlib = false) {
  EchoRequest req;
  req.set_sleep_ms(sleep_ms);
  req.set_quiet(true);
  std::string body = req.SerializeAsString();
  body.reserve(body.size() + n);
  for (size_t i = 0; i + 2 <= n; i += 2) body += std::string("\x78\x00", 2);
  if (!zlib) return RequestFrame(id, kService, "Echo", body);
  return RequestFrame(id, kService, "Echo", Zlib(body), CompressTypeZlib);
}

// An Echo request of a few bytes whose answer carries answer_bytes.
std::string AnswerOfBytes(uint64_t id, int answer_bytes) {
  EchoRequest req;
  req.set_answer_bytes(answer_bytes);
  return RequestFrame(id, kService, "Echo", req.SerializeAsString());
}

// An Echo request whose method waits until the call is cancelled, then
// answers with its payload of n bytes, or with answer_bytes where given;
// with zlib, its body compressed as the library sends it, and its answer
// asked compressed with zlib.
std::string EchoUntilCancelled(uint64_t id, size_t n, bool zlib, size_t answer_bytes = 0) {
  EchoRequest req;
  req.set_payload(std::string(n, 'e'));
  req.set_wait_cancel(true);
  req.set_answer_bytes(static_cast<int>(answer_bytes));
  std::string meta;
  internal::AppendRequestMeta(&meta, zlib ? CompressTypeZlib : CompressTypeNone, 120000, kService,
                              "Echo");
  const std::string body = req.SerializeAsString();
  if (!zlib) return Frame(internal::kFrameRequest, id, meta, body);
  return Frame(internal::kFrameRequest, id, meta, Zlib(body), CompressTypeZlib);
}

// The payload of an Echo answer's body (inflated first where its frame
// says zlib); false when the body cannot be read.
bool AnswerPayload(const internal::FrameHeader& h, const std::string& body, std::string* payload) {
  std::string raw = body;
  if (h.compress == CompressTypeZlib) {
    if (body.size() < 4) return false;
    uLongf n = internal::GetU32(body.data());
    raw.assign(n, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(&raw[0]), &n,
                   reinterpret_cast<const Bytef*>(body.data() + 4), body.size() - 4) != Z_OK) {
      return false;
    }
    raw.resize(n);
  } else if (h.compress != CompressTypeNone) {
    return false;
  }
  EchoResponse resp;
  if (!resp.ParseFromString(raw)) return false;
  *payload = resp.payload();
  return true;
}

// The longest line of text.
size_t LongestLine(const std::string& text) {
  size_t longest = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

// A peer that sends frames as the server takes them and reads nothing,
// from a thread of its own, until it is ended or the server stops taking
// them for quiet_ms.
class Flooder {
 public:
  Flooder(int port, const std::string& frames, int quiet_ms)
      : socket_(port, testsupport::kEventWaitMs / 1000, kSocketKb),
        thread_([this, &frames, quiet_ms] {
          sent_ = socket_.SendUntilQuiet(frames, quiet_ms);
          done_ = true;
        }) {}
  ~Flooder() {
    ::shutdown(socket_.fd(), SHUT_RDWR);
    thread_.join();
  }
  bool done() const { return done_.load(); }
  size_t sent() const { return sent_.load(); }
  RawSocket& socket() { return socket_; }

 private:
  RawSocket socket_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Peers that each send frames as Flooders.
std::vector<std::unique_ptr<Flooder>> StartFlooders(int peers, int port,
                                                    const std::string& frames) {
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < peers; ++i) flooders.emplace_back(new Flooder(port, frames, 1500));
  return flooders;
}

// Waits until the server has stopped taking the frames of every flooder.
void WaitUntilAllQuiet(const std::vector<std::unique_ptr<Flooder>>& flooders) {
  WaitFor([&] {
    return std::all_of(flooders.begin(), flooders.end(),
                       [](const std::unique_ptr<Flooder>& f) { return f->done(); });
  });
}

// A peer that sends calls frames (pipelined) and reads their answers
// slowly: kBytesPerS, half of it every half second, until its connection
// closes or it is ended. Over loopback the kernel opens the peer's window,
// and so frees the server's send buffer, in steps of about 64 KiB: at this
// pace the server writes every second or so, well within a frame time-out
// of a few seconds, so that the peer moves bytes. (At half of it, writes
// came more than 4 s apart now and then.)
class Trickler {
 public:
  static constexpr size_t kBytesPerS = 64u << 10;

  Trickler(int port, int calls, const std::string& frame)
      : socket_(port, testsupport::kEventWaitMs / 1000, kSocketKb),
        sender_([this, calls, &frame] {
          for (int i = 0; i < calls && !stop_; ++i) {
            if (!socket_.Send(frame)) break;
          }
        }),
        reader_([this] {
          std::string chunk(kBytesPerS / 2, '\0');
          while (!stop_) {
            const ssize_t n = ::recv(socket_.fd(), &chunk[0], chunk.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
            for (int i = 0; i < 10 && !stop_; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
          }
          closed_ = !stop_;
        }) {}
  ~Trickler() {
    stop_ = true;
    ::shutdown(socket_.fd(), SHUT_RDWR);
    sender_.join();
    reader_.join();
  }
  // The server closed the connection (seen by the reader).
  bool closed() const { return closed_.load(); }

 private:
  RawSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread sender_;
  std::thread reader_;
};

// peers connections at once, each sending frame (its bytes in chunks that
// take turns with the other peers') and reading its answer, rounds times.
// Returns how many were answered with success.
int InterleavedCalls(int port, int peers, int rounds, const std::string& frame) {
  std::atomic<int> answered{0};
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < peers; ++i) {
      threads.emplace_back([&, i] {
        RawSocket peer(port, testsupport::kEventWaitMs / 1000, kSocketKb);
        ++ready;
        while (ready.load() < peers) std::this_thread::yield();
        // The peers' first bytes in the order of their numbers, then the
        // rest a chunk at a time, in turns.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
        constexpr size_t kChunk = 1u << 20;
        for (size_t off = 0; off < frame.size(); off += kChunk) {
          if (!peer.Send(frame.substr(off, kChunk))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (peer.ReadAnswerStatus() == RPC_SUCCESS) ++answered;
      });
    }
    for (auto& t : threads) t.join();
  }
  return answered.load();
}

struct LimitsRow {
  const char* name;
  enum Kind {
    kSilentPeers,       // peers that send one call and read nothing: the server's memory
    kLatency,           // other peers' calls beside silent peers, or beside an announced frame
    kPipelining,        // peers that send their calls before reading: each is served or closed
    kReadAnswers,       // peers that read every answer, compressed: the server's memory
    kMalformed,         // requests whose meta cannot be read, announcing large bodies; then a call
    kEveryEnd,          // one request for every way a call ends without its answer read in full
    kErrorFlood,        // peers that call an unknown service of a long name and read nothing
    kUnknownFields,     // peers whose requests hold several times their bytes once parsed
    kEchoes,            // peers at once, each one echo, bytes interleaved, answers read
    kBehindOwnCall,     // a large echo behind its own connection's call in its method
    kTrickling,         // peers that pipeline calls for large answers and read them slowly
    kLargerThanBudget,  // a request larger than the budget beside peers that keep calling
    kQueuedMethods,     // peers that queue many slow calls, and another's small call
    kNoRoomForAnswer,   // answers larger than foreseen, for which no room is left
    kHalfBudget,        // a peer that pipelines and reads nothing, and another's call
    kManyInFlight,      // peers that keep more calls in flight than a connection takes at once
    kCallCap,           // a peer that queues more calls than a connection takes, reading nothing
    kGrowingBeside,     // a large echo beside peers whose requests grow once parsed
    kGrowsPastBudget,   // a request that holds more than the whole budget once parsed, alone
    kKeepsSending,      // a large echo beside a priority holder that keeps pipelining
    kSlowReader,        // a peer that reads its answer slower than the frame time-out, alone
    kAnnouncedInflate,  // a frame under way announcing a zlib body of 4 GiB, then another's call
    kConnectionBurst,   // peers that connect at once, beyond the server's connection limit
    kHolderGrows,       // a large echo beside a holder whose own call grows while it waits
    kClosedByCall,      // peers whose first call closes their connection, more frames behind it
    kSmallAnswerFirst,  // an echo admitted after another's small answer, answered beside a waiter
  } kind;
  int budget_mb;
  int frame_timeout_s;
  int peers;         // peers of the row's kind
  int calls;         // calls each of them sends before it reads (or in all)
  size_t payload;    // bytes of each call's payload (what a zlib body inflates to)
  bool zlib;         // the calls' bodies are zlib
  size_t announced;  // a peer announces a frame (or a body inflating to) this many bytes
  int served;        // pipelining peers that get all their answers, at least
  int sleep_ms;      // how long the calls' methods sleep
  // pbrpc_seam_server's I/O thread waits this long where it stops reading a
  // connection for its calls in flight (0: the plain server).
  int hold_us = 0;
  int max_connections = 0;  // the server's connection limit (0: none)
  int max_request_mb = 0;   // the server's request limit (0: its frame limit)
};

// A call whose payload of n bytes does not compress, and whose answer,
// which echoes it, is asked for compressed with zlib.
std::string IncompressibleEchoWithZlibAnswer(uint64_t id, size_t n) {
  EchoRequest req;
  std::string payload(n, '\0');
  uint32_t x = 12345;
  for (auto& ch : payload) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  req.set_payload(payload);
  std::string meta;
  internal::AppendRequestMeta(&meta, CompressTypeZlib, 120000, kService, "Echo");
  return Frame(internal::kFrameRequest, id, meta, req.SerializeAsString());
}

// How long a row waits for an outcome that comes however slow the machine
// is (every peer's connection closed, every call ended): a cap that only a
// fault reaches.
constexpr int kOutcomeWaitMs = 5 * 60 * 1000;

// Every row ends once its peers have gone: the server's budget then holds
// nothing but what its pools keep (every byte a call took went back, on
// its way, not by a connection's last resort at its end). The row waits for
// the outcomes, not for a time: first until the server has closed every
// connection of the row's peers (a connection whose request waits for room
// is read, and its peer's leaving seen, only once that request has been
// admitted, one after another where each is larger than the budget), then
// until the methods still running for them have ended (the server runs a
// call's method whether or not its peer is still there).
void ExpectBudgetBackToThePools(ServerProcess& server, const char* row) {
  const auto left = testsupport::SteadyClock::now();
  int open = -1;
  const bool closed = WaitFor(
      [&] {
        open = server.Connections();
        return open == 0;
      },
      kOutcomeWaitMs, 50);
  const int64_t closed_ms = MillisSince(left);
  // Connections still open may hold room for good: then the budget is read
  // once, not waited for.
  ServerProcess::Budget budget;
  const bool back = WaitFor(
      [&] {
        budget = server.BudgetBytes();
        return budget.held >= 0 && budget.held == budget.pooled;
      },
      closed ? kOutcomeWaitMs : 0, 50);
  std::printf(
      "%s: every connection closed %lld ms after the peers left; then the budget holds %lld "
      "bytes, the pools %lld, %lld ms later\n",
      row, static_cast<long long>(closed_ms), budget.held, budget.pooled,
      static_cast<long long>(MillisSince(left) - closed_ms));
  EXPECT_TRUE(closed) << open << " connections still open " << kOutcomeWaitMs / 1000
                      << " s after the peers left";
  EXPECT_TRUE(back) << "the budget holds " << budget.held << " bytes, the pools keep "
                    << budget.pooled << ", once the connections closed";
  EXPECT_EQ(server.CountLog("of the server's memory budget at its end"), 0) << server.Log();
}

// One peer, however it behaves, holds no more than the server's budget
// allows, keeps no one waiting for ever, and leaves the server's turn to
// others; peers that behave are all served; and every byte that a call
// takes goes back. Per row, with the fault it shows:
// - silent peers: the server read each silent peer alone over the budget,
//   so that 16 of them held 16 answers; another peer's small call waited
//   behind their half-read frames;
// - latency: once the budget was full of the room of frames that silent
//   peers stopped sending halfway (or of the room a bare header had
//   reserved), requests got in one at a time, and a small call waited
//   behind a long one; beside a bare header, a larger call (a 16th of the
//   budget) waited for the header's frame time-out;
// - pipelining: a peer that sends its calls before it reads was not read
//   on while its answers held the budget; nothing timed out, and it waited
//   for ever. Where the budget allows, most of them are served: without a
//   part of the budget for one of them at a time, they each held part of it
//   and waited for the rest, and all but one or two were closed;
// - answers read: the response a method builds, and the buffers that
//   serialise and compress it, were not counted: peers that read every
//   answer took the server to nearly twice its budget, or, with the
//   response counted but not its buffers, most compressed answers were
//   refused for want of room;
// - malformed: a request took its room before its meta was read, and a
//   meta that could not be read closed the connection without giving the
//   room back: after twenty such peers a large call found no room for good;
// - every end: the same, on each path a call ends by without its answer
//   read (a meta that cannot be read, an unknown service or method, a body
//   that does not parse or inflate, a method that fails, an answer that
//   does not compress, a cancel, a peer gone mid-frame or mid-answer);
// - error flood: error answers were taken whatever the limit and quoted the
//   peer's 60 KiB service name, in the log too: peers that read nothing made
//   the server hold several times its budget;
// - unknown fields: a request was counted at its bytes on the wire, and held
//   several times that once parsed: peers whose methods sleep made the
//   server hold several times its budget;
// - echoes: frames took their room as their bytes came, so that peers that
//   sent at once each held part of it and waited for the rest, until the
//   frame time-out closed them;
// - behind its own call: a request that waited for room was judged once, as
//   beside its connection's call in its method, and never again once that
//   call ended: the frame time-out closed it;
// - trickling: peers that read their answers slowly moved bytes, so no
//   time-out ended them, and held the budget while others' calls were
//   closed after the frame time-out;
// - larger than the budget: it passed only when the server held nothing
//   else, which new calls coming in before it kept from happening;
// - queued methods: the methods of peers that queue many calls were taken
//   in the order they came, so another peer's small call waited behind all
//   of them;
// - no room for an answer: an answer larger than foreseen was sent over the
//   budget where it had to be refused;
// - half the budget: a peer that pipelines and reads nothing held more than
//   half of it.
// The memory figures hold outside the sanitizer builds only (which run the
// larger rows with a tenth of their size).
constexpr size_t kMiB = 1u << 20;
constexpr int kTenth = kSanitized ? 10 : 1;
// Rows whose sizes keep their relation to the budget's parts (G 3/8, S 1/8,
// P 1/2, a small connection's 1/32) run with an eighth of them there.
constexpr size_t kEighth = kSanitized ? 8 : 1;
constexpr size_t kQuarter = kSanitized ? 4 : 1;
// Where a row's fault keeps another peer's call waiting until the frame
// time-out closes the peers that hold its room (or for ever), the row sets
// that time-out ten times past the call's bound, and the bound far past
// what a sound server takes on a loaded sanitizer build (seconds): the
// call's own time-out is the bound, and a call that gets no answer within
// it fails the row.
constexpr int kLongFrameTimeoutS = 600;
constexpr int kCallBoundS = kLongFrameTimeoutS / 10;
const LimitsRow kLimitsRows[] = {
    {"16 silent peers of 8 MiB", LimitsRow::kSilentPeers, 32, kLongFrameTimeoutS, 16, 1, 8 * kMiB,
     false, 0, 0, 0},
    // The requests wait unread, each larger than the budget once inflated;
    // once their peers have left, the server admits, reads and runs them one
    // at a time before it sees their peers gone. An eighth of the sizes in
    // the sanitizer builds, where that took minutes.
    {"16 silent peers of zlib that inflates to 16 MiB", LimitsRow::kSilentPeers, 32 / kEighth,
     kLongFrameTimeoutS, 16, 1, 16 * kMiB / kEighth, true, 0, 0, 0},
    // The silent peers stop halfway through their frames: the room of
    // those admitted stays taken until the frame time-out, and the rest
    // wait, so that the others' calls pass only through the small part.
    {"others beside 8 silent peers stopping halfway through 8 MiB", LimitsRow::kLatency, 32,
     kLongFrameTimeoutS, 8, 1, 8 * kMiB, false, 0, 0, 0},
    {"others beside a peer that announced 64 MiB", LimitsRow::kLatency, 32, kLongFrameTimeoutS, 0,
     0, 0, false, 64 * kMiB - 1024, 0, 0},
    {"1 peer pipelining 3 calls of 5 MiB, budget 16", LimitsRow::kPipelining, 16, 2, 1, 3, 5 * kMiB,
     false, 0, 0, 0},
    {"3 peers pipelining 3 calls of 5 MiB, budget 16", LimitsRow::kPipelining, 16, 2, 3, 3,
     5 * kMiB, false, 0, 0, 0},
    // The peers take the priority in turn; one whose answers wait unread
    // while it still sends is closed at the frame time-out. Sixty seconds
    // outlast every peer's turn on a loaded machine, and a machine that
    // keeps the order closes none. A holder that moves no byte for a second
    // passes the priority on: a sanitizer build at a load of 20, serialising
    // answers of 5 MiB, took that long now and then in the middle of a turn,
    // and the peers closed then were the ones behind that turn. It runs an
    // eighth of the sizes.
    {"8 peers pipelining 3 calls of 5 MiB, budget 64", LimitsRow::kPipelining, 64 / kEighth, 60, 8,
     3, 5 * kMiB / kEighth, false, 0, 4, 0},
    // Large enough that what goes uncounted passes the slack of 64 MiB; the
    // calls wait for room, on a loaded machine longer than a minute.
    {"8 peers reading 2 zlib answers of 20 MiB each", LimitsRow::kReadAnswers,
     kSanitized ? 13 : 128, 600, 8, 2, (kSanitized ? 2u : 20u) * kMiB, false, 0, 0, 0},
    {"20 requests whose meta cannot be read, announcing 16 MiB each, then a call of a third",
     LimitsRow::kMalformed, 64, 10, 20, 1, 0, true, 16 * kMiB, 0, 0},
    {"a request announcing 4 GiB whose meta cannot be read, then a call of a third",
     LimitsRow::kMalformed, 64, 10, 1, 1, 0, true, 0xFFFFFFFFu, 0, 0},
    {"every way a call ends", LimitsRow::kEveryEnd, 32, 10, 1, 1, 2 * kMiB, false, 0, 0, 0},
    {"3 peers calling an unknown service of a 60 KiB name, reading nothing", LimitsRow::kErrorFlood,
     64, kLongFrameTimeoutS, 3, 1500, 60u << 10, false, 0, 0, 0},
    {"4 peers sending 25 requests of 200 KiB of unknown fields, methods sleeping 1 s",
     LimitsRow::kUnknownFields, 32, kLongFrameTimeoutS, 4, 25, 200u << 10, false, 0, 0, 1000},
    {"4 peers at once, an echo of a third of the budget each", LimitsRow::kEchoes, 64 / kTenth, 10,
     4, 2, (20u / kTenth) * kMiB, false, 0, 0, 0},
    {"6 peers at once, an echo of a third of the budget each", LimitsRow::kEchoes, 64 / kTenth, 10,
     6, 2, (20u / kTenth) * kMiB, false, 0, 0, 0},
    // A frame that waits for room runs no frame time-out: an echo never
    // judged again would wait until its peer's own send gives up (120 s).
    {"an echo of a third of the budget behind its own call of 3 s", LimitsRow::kBehindOwnCall,
     64 / kTenth, 10, 1, 2, (20u / kTenth) * kMiB, false, 0, 0, 3000},
    // Each answer takes its peer 512 s to read, over a hundred frame
    // time-outs; the sanitizer builds run the same sizes, as the pace of
    // reading cannot shrink with them (Trickler).
    {"4 peers pipelining calls for answers of a quarter and reading 64 KiB/s",
     LimitsRow::kTrickling, 128, 4, 4, 2, 32 * kMiB, false, 0, 0, 0},
    {"a request of 20 MiB, budget 16, beside 8 peers calling 300 ms calls",
     LimitsRow::kLargerThanBudget, 16 / kTenth, 60, 8, 1, (20u / kTenth) * kMiB, false, 0, 0, 300},
    {"4 peers queueing 12 calls of 2 s each", LimitsRow::kQueuedMethods, 64, 60, 4, 12, 0, false, 0,
     0, 2000},
    {"16 silent peers asking for answers of 8 MiB to small requests", LimitsRow::kNoRoomForAnswer,
     32, 60, 16, 1, 8 * kMiB, false, 0, 0, 0},
    {"a peer pipelining 10 echoes of 4 MiB, reading nothing", LimitsRow::kHalfBudget, 32, 60, 1, 10,
     4 * kMiB, false, 0, 0, 0},
    // Requests of 3000 bytes, so that a read often ends inside one.
    {"4 peers keeping 300 calls of 1 ms in flight, the I/O thread held where it stops reading",
     LimitsRow::kManyInFlight, 64, 60, 4, 300, 3000, false, 0, 0, 1, 200},
    {"a peer sending 1000 calls for answers of 8 KiB, reading nothing", LimitsRow::kCallCap, 32, 2,
     1, 1000, 8u << 10, false, 0, 0, 0},
    // The echo takes more than G and P together, so it passes only once
    // they are empty; the growing requests would keep them from it. (An
    // eighth of the sizes in the sanitizer builds, where 30 MiB beside
    // twelve parsing peers did not arrive within a loaded machine's frame
    // time-out.)
    {"an echo of 30 MiB beside 12 peers whose requests grow to 2 MiB once parsed",
     LimitsRow::kGrowingBeside, 64 / kEighth, 60, 12, 1, (150u << 10) / kEighth, false,
     30 * kMiB / kEighth, 0, 300},
    {"a zlib request holding 4 MiB of unknown fields, budget 4, alone", LimitsRow::kGrowsPastBudget,
     4, 60, 1, 1, 4 * kMiB, true, 0, 0, 0},
    // Four answers of 5 MiB unwritten and the next echo's room take more
    // than the general part and less than half the budget: the pipelining
    // peer waits early, holds the priority from then on, and keeps it by
    // its answers, never by waiting for its own bytes. The term (the frame
    // time-out) is what lets the echo in; it and the sizes (a quarter in
    // the sanitizer builds, where an eighth would put the answers below
    // 1 MiB, whose buffers are rounded up to a power of two, past half the
    // budget) leave a loaded machine time to move every frame and answer
    // within it.
    {"an echo of 40 MiB beside a holder that keeps 5 echoes of 5 MiB in flight",
     LimitsRow::kKeepsSending, 64 / kQuarter, kSanitized ? 30 : 10, 1, 5, 5 * kMiB / kQuarter,
     false, 40 * kMiB / kQuarter, 0, 0},
    {"an answer of 2 MiB read at 640 KiB/s, frame time-out 2 s, nobody waiting",
     LimitsRow::kSlowReader, 64, 2, 1, 1, 2 * kMiB, false, 0, 0, 0},
    {"a frame under way announcing a zlib body of 4 GiB, then another peer's echo of 4 MiB",
     LimitsRow::kAnnouncedInflate, 64, kLongFrameTimeoutS, 1, 1, 4 * kMiB, true, 0xFFFFFFFFu, 0, 0},
    {"16 peers connecting at once to a server that takes 4", LimitsRow::kConnectionBurst, 32,
     kLongFrameTimeoutS, 16, 1, 0, false, 0, 0, 0, 0, 4},
    // Enough peers that their unread error answers fill the budget, past
    // what the kernel's socket buffers take of them. Another peer's call
    // then waits in line behind their frames, which take the priority part
    // in turn, a stale time each (52 s under ThreadSanitizer at a load of
    // 25); where they leave too little of it, until the frame time-out
    // closes them as readers too slow for the room they hold. So the frame
    // time-out is short, and the call's bound twice the wait for an event.
    {"12 peers calling an unknown service of a 60 KiB name, reading nothing, budget 1",
     LimitsRow::kErrorFlood, 1, 10, 12, 1500, 60u << 10, false, 0, 0, 0},
    // H's first request grows to about 9 MiB once parsed, past what H may
    // hold beside its echo; its method sleeps 30 s, which the term (the
    // frame time-out) outlasts. (A quarter of the sizes in the sanitizer
    // builds: no less, so that the first request, of 256 KiB, is still
    // parsed on a worker rather than before its echo is judged.)
    {"an echo of 13 MiB beside a holder whose waiting echo of 14.5 MiB cannot go on once its "
     "first request has grown",
     LimitsRow::kHolderGrows, 64 / kQuarter, 600, 1, 1, kMiB / kQuarter, false,
     29 * kMiB / 2 / kQuarter, 0, 30000},
    {"400 peers whose first call closes their connection, with 24 echoes of 1 MiB behind it",
     LimitsRow::kClosedByCall, 64, 60, 400, 24, kMiB, false, 0, 0, 0},
    {"a frame under way announcing a zlib body of 32 MiB past a request limit of 8 MiB, then "
     "another peer's echo of 4 MiB",
     LimitsRow::kAnnouncedInflate, 64, kLongFrameTimeoutS, 1, 1, 4 * kMiB, true, 32 * kMiB, 0, 0, 0,
     0, 8},
    // Two silent peers' answers of 20 MiB hold the room that the request of
    // 8 MiB waits for until the frame time-out closes them.
    {"an echo of 2 MiB admitted after another peer's small answer, answered beside a waiting "
     "request of 8 MiB",
     LimitsRow::kSmallAnswerFirst, 64, kLongFrameTimeoutS, 2, 1, 2 * kMiB, false, 8 * kMiB, 0, 0},
    {"a zlib echo of 2 MiB asking a zlib answer, admitted after another peer's small answer, "
     "answered beside a waiting request of 8 MiB",
     LimitsRow::kSmallAnswerFirst, 64, kLongFrameTimeoutS, 2, 1, 2 * kMiB, true, 8 * kMiB, 0, 0},
};

// A row's name as a test's: its letters and digits, words joined by "_".
std::string RowTestName(const ::testing::TestParamInfo<LimitsRow>& info) {
  std::string name = std::to_string(info.index);
  bool gap = true;
  for (const char* c = info.param.name; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      if (gap) name += '_';
      name += *c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

// gtest names a row by its name.
void PrintTo(const LimitsRow& row, std::ostream* out) { *out << row.name; }

class ServerLimitsRows : public ::testing::TestWithParam<LimitsRow> {};

// Prints the server's log when the row has failed, however it ended, so that
// a failure says why: its first lines and its last (a flood logs thousands).
class LogOnFailure {
 public:
  explicit LogOnFailure(ServerProcess& server) : server_(server) {}
  ~LogOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    constexpr size_t kHead = 50, kTail = 200;
    std::vector<std::string> lines;
    std::istringstream in(server_.Log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::printf("the server's log (%zu lines):\n", lines.size());
    const size_t n = lines.size();
    for (size_t i = 0; i < n; ++i) {
      if (n > kHead + kTail && i >= kHead && i < n - kTail) {
        if (i == kHead) std::printf("[%zu lines left out]\n", n - kHead - kTail);
        continue;
      }
      std::printf("%s\n", lines[i].c_str());
    }
  }

 private:
  ServerProcess& server_;
};

TEST_P(ServerLimitsRows, WhatOnePeerDoesStaysWithinTheLimitsAndOthersAreServed) {
  const LimitsRow& row = GetParam();
  SCOPED_TRACE(row.name);
  std::vector<std::string> options = {"--request-memory-mb", std::to_string(row.budget_mb),
                                      "--frame-timeout-s",   std::to_string(row.frame_timeout_s),
                                      "--socket-buffer-kb",  std::to_string(kSocketKb)};
  if (!kSanitized) options.insert(options.end(), {"--mmap-threshold-kb", "1024"});
  // Methods that sleep: a worker for each of the latency rows' parallel
  // calls; few for the queued methods, so that calls taken in the order
  // they came would keep another's waiting many method times.
  if (row.kind == LimitsRow::kLatency) options.insert(options.end(), {"--work-threads", "32"});
  if (row.kind == LimitsRow::kQueuedMethods) options.insert(options.end(), {"--work-threads", "4"});
  if (row.max_connections > 0)
    options.insert(options.end(), {"--max-connections", std::to_string(row.max_connections)});
  if (row.hold_us > 0)
    options.insert(options.end(), {"--hold-reading-stopped-us", std::to_string(row.hold_us)});
  if (row.max_request_mb > 0) {
    options.insert(options.end(),
                   {"--max-request-bytes", std::to_string(row.max_request_mb * kMiB)});
  }
  if (row.kind == LimitsRow::kHolderGrows) options.insert(options.end(), {"--work-threads", "2"});
  ServerProcess server(options, row.hold_us > 0 ? "pbrpc_seam_server" : "pbrpc_test_server");
  LogOnFailure log_on_failure(server);
  ASSERT_TRUE(server.started());
  const long start_kb = server.StatusKb("VmRSS");
  const size_t budget = static_cast<size_t>(row.budget_mb) * kMiB;
  const size_t others_echo = budget / 128;
  const std::string call =
      row.payload > 0 ? EchoFrame(1, row.payload, 's', row.sleep_ms, row.zlib, true) : "";
  const int wait_s = testsupport::kEventWaitMs / 1000;
  auto peak_over_start_mb = [&] { return (server.StatusKb("VmHWM") - start_kb) >> 10; };
  auto expect_within_budget = [&] {
    if (kSanitized) return;
    EXPECT_LT(peak_over_start_mb(), row.budget_mb + 64) << "the server's memory over its start";
  };

  switch (row.kind) {
    case LimitsRow::kSilentPeers: {
      const std::string others = EchoFrame(2, others_echo, 'o', 0, false, true);
      const double alone = TimedCall(server.port(), others);
      SilentPeers silent(server.port(), row.peers, call);
      silent.WaitUntilQuiet(1500);
      const double ms = TimedCall(server.port(), others, kCallBoundS);
      std::printf(
          "%s, budget %d MiB: another peer's call in %.0f ms (alone %.0f); peak %ld MiB over "
          "start\n",
          row.name, row.budget_mb, ms, alone, peak_over_start_mb());
      ASSERT_GT(alone, 0);
      EXPECT_GE(ms, 0) << "another peer's call of " << others_echo << " bytes is served within "
                       << kCallBoundS << " s";
      expect_within_budget();
      break;
    }
    case LimitsRow::kLatency: {
      // Beside a bare header, a larger call is not held up either.
      const size_t large_echo = row.announced > 0 ? others_echo * 8 : 0;
      const OthersSee alone = WhatOthersSee(server.port(), others_echo, large_echo, kCallBoundS);
      std::unique_ptr<SilentPeers> silent;
      std::unique_ptr<RawSocket> announcer;
      if (row.peers > 0) {
        const std::string half = call.substr(0, call.size() / 2);
        silent.reset(new SilentPeers(server.port(), row.peers, half));
        silent->WaitUntilQuiet(1500);
      } else {
        announcer.reset(new RawSocket(server.port(), 5, kSocketKb));
        const std::string head =
            RequestHead(9, kService, "Echo", static_cast<uint32_t>(row.announced));
        ASSERT_TRUE(announcer->Send(head));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      const OthersSee beside = WhatOthersSee(server.port(), others_echo, large_echo, kCallBoundS);
      std::printf(
          "%s, budget %d MiB: %d parallel %d ms calls %.0f ms (alone %.0f), an echo of %zu KiB "
          "%.0f ms (alone %.0f), a small call beside a long one %.0f ms (alone %.0f)\n",
          row.name, row.budget_mb, kParallelCalls, kParallelSleepMs, beside.parallel_median_ms,
          alone.parallel_median_ms, others_echo >> 10, beside.echo_ms, alone.echo_ms,
          beside.beside_long_ms, alone.beside_long_ms);
      ASSERT_GT(alone.parallel_median_ms, 0);
      ASSERT_GT(alone.echo_ms, 0);
      ASSERT_GT(alone.beside_long_ms, 0);
      // Let in together, the parallel calls take about one sleep; one at a
      // time, a median of twelve.
      EXPECT_GT(beside.parallel_median_ms, 0);
      EXPECT_LT(beside.parallel_median_ms, 4.0 * kParallelSleepMs) << "let in together";
      EXPECT_GE(beside.echo_ms, 0) << "answered within " << kCallBoundS << " s";
      EXPECT_GE(beside.beside_long_ms, 0) << "answered within " << kCallBoundS << " s";
      if (large_echo > 0) {
        std::printf("%s: an echo of %zu KiB %.0f ms (alone %.0f)\n", row.name, large_echo >> 10,
                    beside.large_echo_ms, alone.large_echo_ms);
        ASSERT_GT(alone.large_echo_ms, 0);
        EXPECT_GE(beside.large_echo_ms, 0) << "answered within " << kCallBoundS << " s";
      }
      break;
    }
    case LimitsRow::kPipelining: {
      std::vector<Pipeliner> peers(static_cast<size_t>(row.peers));
      std::vector<std::thread> threads;
      for (auto& peer : peers) {
        threads.emplace_back(
            [&] { peer.Run(server.port(), row.calls, call, row.frame_timeout_s); });
      }
      for (auto& t : threads) t.join();
      int served = 0;
      for (size_t i = 0; i < peers.size(); ++i) {
        const Pipeliner& peer = peers[i];
        served += !peer.closed;
        const double quiet_s =
            std::chrono::duration<double>(peer.ended - peer.last_progress).count();
        std::printf("%s: peer %zu got %d answers%s, %.1f s after its last progress\n", row.name, i,
                    peer.answers, peer.closed ? " and was closed" : "", quiet_s);
        if (peer.closed) {
          EXPECT_LT(quiet_s, row.frame_timeout_s + 10.0)
              << "peer " << i << " is closed within the frame time-out of its last progress";
        } else {
          EXPECT_EQ(peer.answers, row.calls) << "peer " << i;
        }
      }
      std::printf("%s: %d of %d peers served\n", row.name, served, row.peers);
      EXPECT_GE(served, row.served);
      break;
    }
    case LimitsRow::kReadAnswers: {
      const std::string frame = IncompressibleEchoWithZlibAnswer(1, row.payload);
      std::atomic<int> answered{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < row.peers; ++i) {
        threads.emplace_back([&] {
          RawSocket peer(server.port(), wait_s);
          for (int k = 0; k < row.calls; ++k) {
            if (peer.Send(frame) && peer.ReadAnswerStatus() == RPC_SUCCESS) ++answered;
          }
        });
      }
      for (auto& t : threads) t.join();
      std::printf("%s, budget %d MiB: %d of %d answered; peak %ld MiB over start\n", row.name,
                  row.budget_mb, answered.load(), row.peers * row.calls, peak_over_start_mb());
      EXPECT_EQ(answered.load(), row.peers * row.calls) << server.Log();
      expect_within_budget();
      break;
    }
    case LimitsRow::kMalformed: {
      const std::string bad = MalformedRequest(3, static_cast<uint32_t>(row.announced));
      for (int i = 0; i < row.peers; ++i) {
        RawSocket peer(server.port(), wait_s, kSocketKb);
        ASSERT_TRUE(peer.Send(bad));
        EXPECT_TRUE(peer.PeerClosed()) << "peer " << i;
      }
      const double ms =
          TimedCall(server.port(), EchoFrame(4, budget / 3, 'm', 0, false, true), wait_s);
      std::printf("%s, budget %d MiB: a call of %zu MiB in %.0f ms\n", row.name, row.budget_mb,
                  (budget / 3) >> 20, ms);
      EXPECT_GE(ms, 0) << "a call of a third of the budget is served";
      break;
    }
    case LimitsRow::kEveryEnd: {
      EchoRequest fail;
      fail.set_fail(true);
      EchoRequest wait;
      wait.set_wait_cancel(true);
      const std::string large = EchoFrame(9, row.payload, 'e', 0, false, true);
      struct End {
        const char* what;
        std::string frames;
        bool read_answer;  // read one answer before leaving
      } ends[] = {
          {"a meta that cannot be read", MalformedRequest(1, 16u << 20), false},
          {"an unknown service", RequestFrame(1, "nobody", "Echo", std::string(100, 'x')), true},
          {"an unknown method", RequestFrame(1, kService, "Nothing", std::string(100, 'x')), true},
          {"a body that does not parse", RequestFrame(1, kService, "Echo", "\xff\xff\xff\xff"),
           true},
          {"a large body that does not parse",
           RequestFrame(1, kService, "Echo", std::string(row.payload, '\xff')), true},
          {"a method that fails", RequestFrame(1, kService, "Echo", fail.SerializeAsString()),
           true},
          {"a zlib answer that does not compress", IncompressibleEchoWithZlibAnswer(1, row.payload),
           true},
          {"a zlib body that does not inflate",
           Frame(internal::kFrameRequest, 1, std::string(), std::string()) /* set below */, true},
          {"a cancel",
           RequestFrame(1, kService, "Echo", wait.SerializeAsString()) +
               Frame(internal::kFrameCancel, 1, std::string(), std::string()),
           true},
          {"a peer gone mid-frame", large.substr(0, large.size() / 2), false},
          {"a peer gone before its answer is read", large, false},
      };
      {
        std::string meta;
        internal::AppendRequestMeta(&meta, 0, 1000, kService, "Echo");
        std::string body(4 + 64, '\x5a');
        internal::PutU32(&body[0], static_cast<uint32_t>(row.payload));
        ends[7].frames = Frame(internal::kFrameRequest, 1, meta, body, CompressTypeZlib);
      }
      for (const End& end : ends) {
        RawSocket peer(server.port(), wait_s, kSocketKb);
        ASSERT_TRUE(peer.Send(end.frames)) << end.what << server.Log();
        if (end.read_answer) {
          EXPECT_NE(peer.ReadAnswerStatus(), -1) << end.what << " is answered";
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
      break;
    }
    case LimitsRow::kErrorFlood: {
      const std::string name(row.payload, 's');
      std::string frames;
      for (int i = 0; i < row.calls; ++i) frames += RequestFrame(i + 1, name, "Echo", "");
      const std::string others = EchoFrame(2, budget / 16, 'o', 0, false, true);
      const double alone = TimedCall(server.port(), others);
      {
        RawSocket one(server.port(), wait_s, kSocketKb);
        ASSERT_TRUE(one.Send(RequestFrame(1, name, "Echo", "")));
        internal::FrameHeader h;
        std::string meta, body;
        ASSERT_TRUE(one.ReadFrame(&h, &meta, &body));
        std::printf("%s: an error answer of %u bytes\n", row.name, h.meta_len);
        EXPECT_LT(h.meta_len, 1024u) << "the error quotes a few hundred bytes of the name";
      }
      const auto flooders = StartFlooders(row.peers, server.port(), frames);
      WaitUntilAllQuiet(flooders);
      const ServerProcess::Budget held = server.BudgetBytes();
      // Where the answers fill the budget, the call waits while the silent
      // peers hold the priority in turn, a stale time each: seconds, tens of
      // them on a loaded sanitizer build; or, where they leave too little
      // of the priority part, until the frame time-out closes them. With a
      // long frame time-out, answers that took room beyond their calls'
      // would keep it full until it closes their peers, ten times the
      // bound; with a short one, the room they took would go back only with
      // their connections (the check below every row).
      const int bound_s =
          row.frame_timeout_s >= kLongFrameTimeoutS ? row.frame_timeout_s / 10 : 2 * wait_s;
      const double ms = TimedCall(server.port(), others, bound_s);
      const size_t longest = LongestLine(server.Log());
      std::printf(
          "%s, budget %d MiB: %zu KiB sent by the first peer, %lld KiB held for them; another "
          "peer's call of %zu KiB in %.0f ms (alone %.0f); peak %ld MiB over start; longest log "
          "line %zu bytes\n",
          row.name, row.budget_mb, flooders[0]->sent() >> 10, (held.held - held.pooled) >> 10,
          (budget / 16) >> 10, ms, alone, peak_over_start_mb(), longest);
      ASSERT_GT(alone, 0);
      EXPECT_GE(ms, 0) << "another peer's call is answered within " << bound_s << " s";
      EXPECT_LT(longest, 1024u) << "a log line quotes a few hundred bytes of the name";
      // The error answers that the peers leave unread hold room of the
      // budget, out of their calls' room: no more than the budget.
      EXPECT_LE(held.held - held.pooled, static_cast<long long>(budget)) << "bytes held";
      expect_within_budget();
      break;
    }
    case LimitsRow::kUnknownFields: {
      const std::string frame = UnknownFieldsEcho(1, row.payload, row.sleep_ms);
      std::string frames;
      for (int i = 0; i < row.calls; ++i) frames += frame;
      const std::string small = EchoFrame(2, 0, '\0', 0, false);
      const auto peers = StartFlooders(row.peers, server.port(), frames);
      WaitUntilAllQuiet(peers);
      // A sound server answers it within a few method times. One that kept
      // it waiting until the frame time-out closed the peers would take ten
      // times the bound.
      const double ms = TimedCall(server.port(), small, kCallBoundS);
      std::printf(
          "%s, budget %d MiB: another peer's small call in %.0f ms; peak %ld MiB over start\n",
          row.name, row.budget_mb, ms, peak_over_start_mb());
      // Served beside them (the order of the methods of several connections
      // is the queued methods' row's: here too few wait to tell it).
      EXPECT_GE(ms, 0) << "answered within " << kCallBoundS << " s";
      expect_within_budget();
      break;
    }
    case LimitsRow::kEchoes: {
      const int answered = InterleavedCalls(server.port(), row.peers, row.calls, call);
      std::printf("%s, budget %d MiB: %d of %d answered; peak %ld MiB over start\n", row.name,
                  row.budget_mb, answered, row.peers * row.calls, peak_over_start_mb());
      EXPECT_EQ(answered, row.peers * row.calls) << server.Log();
      expect_within_budget();
      break;
    }
    case LimitsRow::kBehindOwnCall: {
      RawSocket peer(server.port(), wait_s, kSocketKb);
      ASSERT_TRUE(peer.Send(EchoFrame(1, 0, '\0', row.sleep_ms, false)));
      ASSERT_TRUE(peer.Send(EchoFrame(2, row.payload, 'b', 0, false, true)));
      EXPECT_EQ(peer.ReadAnswerStatus(), RPC_SUCCESS) << "the first call";
      EXPECT_EQ(peer.ReadAnswerStatus(), RPC_SUCCESS) << "the echo behind it";
      break;
    }
    case LimitsRow::kTrickling: {
      const std::string sixteenth = EchoFrame(2, budget / 16, 'o', 0, false, true);
      const std::string eighth = EchoFrame(3, budget / 8, 'o', 0, false, true);
      // Small requests for answers of payload bytes: as many as the general
      // and priority parts hold are taken, one per peer (a second would
      // pass its half of the budget), and the rest refused.
      const std::string asks = AnswerOfBytes(1, static_cast<int>(row.payload));
      std::vector<std::unique_ptr<Trickler>> tricklers;
      for (int i = 0; i < row.peers; ++i) {
        tricklers.emplace_back(new Trickler(server.port(), row.calls, asks));
      }
      const long long filled =
          static_cast<long long>((budget - budget / 8) / (row.payload + kMiB) * row.payload);
      long long held = 0;
      ASSERT_TRUE(WaitFor([&] {
        const ServerProcess::Budget b = server.BudgetBytes();
        held = b.held - b.pooled;
        return held >= filled;
      })) << "the trickling peers' answers hold "
          << held << " bytes, not " << filled;
      // The others' calls do not fit beside them: a trickling peer is closed
      // once its answer has not been written whole within the frame
      // time-out while they wait, and the eighth waits for two such closes
      // (18 s at a load of 33 under ThreadSanitizer). Never closed, each
      // would hold its room until its answer has been read: ten times the
      // calls' bound.
      const double read_s = static_cast<double>(row.payload) / Trickler::kBytesPerS;
      const int timeout_s = static_cast<int>(read_s / 10);
      double ms16 = -1, ms8 = -1;
      std::thread t16([&] { ms16 = TimedCall(server.port(), sixteenth, timeout_s); });
      std::thread t8([&] { ms8 = TimedCall(server.port(), eighth, timeout_s); });
      t16.join();
      t8.join();
      std::printf(
          "%s, budget %d MiB, frame time-out %d s, %lld KiB held for the trickling peers: calls "
          "of a 16th in %.0f ms, of an eighth in %.0f ms; the trickling peers %s\n",
          row.name, row.budget_mb, row.frame_timeout_s, held >> 10, ms16, ms8,
          std::all_of(tricklers.begin(), tricklers.end(),
                      [](const std::unique_ptr<Trickler>& t) { return t->closed(); })
              ? "were closed"
              : "were not all closed");
      EXPECT_GE(ms16, 0) << "a call of a 16th of the budget is served within " << timeout_s << " s";
      EXPECT_GE(ms8, 0) << "a call of an eighth of the budget is served within " << timeout_s
                        << " s";
      break;
    }
    case LimitsRow::kLargerThanBudget: {
      const std::string big = EchoFrame(9, row.payload, 'g', 0, false);
      const double alone = TimedCall(server.port(), big, wait_s);
      std::atomic<bool> stop{false};
      std::atomic<int> calls{0};
      std::vector<std::thread> callers;
      for (int i = 0; i < row.peers; ++i) {
        callers.emplace_back([&, i] {
          // Out of step with each other, so that their calls never all end
          // at one moment: the budget never holds nothing.
          std::this_thread::sleep_for(std::chrono::milliseconds(i * row.sleep_ms / row.peers));
          const std::string small = EchoFrame(1, 0, '\0', row.sleep_ms, false);
          while (!stop) {
            if (TimedCall(server.port(), small, wait_s) >= 0) ++calls;
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * row.sleep_ms));
      const double ms = TimedCall(server.port(), big, wait_s);
      stop = true;
      for (auto& t : callers) t.join();
      std::printf(
          "%s: %.0f ms (alone %.0f) beside %d peers calling %d ms calls (%d calls in all)\n",
          row.name, ms, alone, row.peers, row.sleep_ms, calls.load());
      // The peers keep calling until it is answered: it is answered at all
      // only if their calls cannot keep it from the room it waits for (how
      // soon depends on the machine's speed).
      ASSERT_GT(alone, 0);
      EXPECT_GE(ms, 0) << "answered while the others keep calling";
      break;
    }
    case LimitsRow::kQueuedMethods: {
      const std::string slow = EchoFrame(1, 0, '\0', row.sleep_ms, false);
      std::string frames;
      for (int i = 0; i < row.calls; ++i) frames += slow;
      const auto peers = StartFlooders(row.peers, server.port(), frames);
      std::this_thread::sleep_for(std::chrono::milliseconds(row.sleep_ms / 2));
      const double ms = TimedCall(server.port(), EchoFrame(2, 0, '\0', 0, false), wait_s);
      std::printf("%s: another peer's small call in %.0f ms beside %d queued calls\n", row.name, ms,
                  row.peers * row.calls);
      // Its method's turn comes as a worker ends one of theirs: about one
      // method time. Taken in the order they came, it would wait for all
      // of theirs: twelve.
      EXPECT_GE(ms, 0);
      EXPECT_LT(ms, 4.0 * row.sleep_ms) << "within a few method times";
      break;
    }
    case LimitsRow::kNoRoomForAnswer: {
      std::vector<std::unique_ptr<RawSocket>> peers;
      for (int i = 0; i < row.peers; ++i) {
        peers.emplace_back(new RawSocket(server.port(), wait_s, kSocketKb));
        ASSERT_TRUE(peers.back()->Send(AnswerOfBytes(i + 1, static_cast<int>(row.payload))));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const ServerProcess::Budget held = server.BudgetBytes();
      int answered = 0, refused = 0;
      for (auto& peer : peers) {
        const int status = peer->ReadAnswerStatus();
        answered += status == RPC_SUCCESS;
        refused += status == RPC_ERROR_SEND_BUFFER_FULL;
      }
      std::printf(
          "%s, budget %d MiB: %lld bytes held while the answers waited; %d answered, %d "
          "refused; peak %ld MiB over start\n",
          row.name, row.budget_mb, held.held, answered, refused, peak_over_start_mb());
      EXPECT_LE(held.held, static_cast<long long>(budget)) << "the budget is not passed";
      EXPECT_GT(refused, 0) << "answers for which there is no room are refused";
      EXPECT_EQ(answered + refused, row.peers);
      expect_within_budget();
      break;
    }
    case LimitsRow::kHalfBudget: {
      std::string frames;
      for (int i = 0; i < row.calls; ++i) frames += call;
      Flooder pipelining(server.port(), frames, 1500);
      WaitFor([&] { return pipelining.done(); });
      const ServerProcess::Budget held = server.BudgetBytes();
      const double ms =
          TimedCall(server.port(), EchoFrame(2, budget / 4, 'o', 0, false, true), wait_s);
      std::printf(
          "%s, budget %d MiB: it holds %lld KiB (the pools %lld KiB); another peer's call of a "
          "quarter in %.0f ms\n",
          row.name, row.budget_mb, held.held >> 10, held.pooled >> 10, ms);
      EXPECT_LE(held.held - held.pooled, static_cast<long long>(budget / 2))
          << "one connection holds at most half the budget";
      EXPECT_GE(ms, 0) << "another peer's call of a quarter of the budget is served";
      break;
    }
    case LimitsRow::kManyInFlight: {
      constexpr int kCallsEach = 2000;
      std::vector<std::unique_ptr<WindowedCaller>> peers;
      for (int i = 0; i < row.peers; ++i) {
        peers.emplace_back(new WindowedCaller(server.port(), row.calls, kCallsEach, row.sleep_ms,
                                              EchoFrame(0, row.payload, 'f', row.sleep_ms, false)));
      }
      int answered = 0;
      for (auto& peer : peers) answered += peer->Finish();
      std::printf("%s: %d of %d calls answered; %d log lines of garbled frames\n", row.name,
                  answered, row.peers * kCallsEach, server.CountLog("garbled"));
      EXPECT_EQ(answered, row.peers * kCallsEach) << server.Log();
      EXPECT_EQ(server.CountLog("garbled"), 0) << "one read at a time on a connection";
      break;
    }
    case LimitsRow::kCallCap: {
      // Calls whose answers of payload bytes the peer never reads: once its
      // most calls in flight have answers unwritten, the connection is not
      // read on. What the budget holds for them tells how many it took.
      std::string frames;
      for (int i = 0; i < row.calls; ++i) {
        frames += AnswerOfBytes(i + 1, static_cast<int>(row.payload));
      }
      Flooder queueing(server.port(), frames, 1500);
      WaitFor([&] { return queueing.done(); });
      long long held = -1, last = -2;
      WaitFor([&] {
        last = held;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const ServerProcess::Budget b = server.BudgetBytes();
        held = b.held - b.pooled;
        return held == last;
      });
      // An answer holds its bytes, their copy for the wire and a head.
      const long long most = 300 * static_cast<long long>(2 * row.payload + 4096);
      std::printf("%s: %lld KiB held for the calls taken (at most %lld KiB for 300)\n", row.name,
                  held >> 10, most >> 10);
      EXPECT_LE(held, most)
          << "the server stops reading a connection with its most calls in flight";
      break;
    }
    case LimitsRow::kGrowingBeside: {
      const std::string big = EchoFrame(9, row.announced, 'g', 0, false);
      const double alone = TimedCall(server.port(), big, wait_s);
      std::atomic<bool> stop{false};
      std::atomic<int> answered{0}, refused{0}, other{0};
      std::vector<std::thread> callers;
      for (int i = 0; i < row.peers; ++i) {
        callers.emplace_back([&] {
          RawSocket peer(server.port(), wait_s, kSocketKb);
          const std::string grows = UnknownFieldsEcho(1, row.payload, row.sleep_ms);
          while (!stop) {
            const int status = peer.Send(grows) ? peer.ReadAnswerStatus() : -1;
            if (status == RPC_SUCCESS) {
              ++answered;
            } else if (status == RPC_ERROR_REQUEST_TOO_LARGE) {
              // No room for it now, in its place in line: it tries again
              // after a while, as a client that backs off.
              ++refused;
              std::this_thread::sleep_for(std::chrono::milliseconds(row.sleep_ms));
            } else {
              ++other;
              return;
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * row.sleep_ms));
      const double ms = TimedCall(server.port(), big, wait_s);
      stop = true;
      for (auto& t : callers) t.join();
      std::printf(
          "%s: the echo in %.0f ms (alone %.0f); the growing requests: %d answered, %d refused "
          "for want of room, %d otherwise ended\n",
          row.name, ms, alone, answered.load(), refused.load(), other.load());
      // The growing requests keep coming until the echo is answered: it is
      // answered at all only if their growth cannot pass it in line (how
      // soon depends on the machine's speed: their parse).
      ASSERT_GT(alone, 0);
      EXPECT_GE(ms, 0) << "the first request in line is served while the others keep calling";
      EXPECT_EQ(other.load(), 0) << "every growing request is answered";
      break;
    }
    case LimitsRow::kGrowsPastBudget: {
      RawSocket peer(server.port(), wait_s, kSocketKb);
      const std::string grows = UnknownFieldsEcho(1, row.payload, 0, row.zlib);
      ASSERT_TRUE(peer.Send(grows));
      const int status = peer.ReadAnswerStatus();
      std::printf(
          "%s: a request of %zu bytes on the wire answered with status %d; peak %ld MiB "
          "over start\n",
          row.name, grows.size(), status, peak_over_start_mb());
      EXPECT_EQ(status, RPC_ERROR_REQUEST_TOO_LARGE) << "growth is never taken past the budget";
      break;
    }
    case LimitsRow::kKeepsSending: {
      // The echo's answer is as large as the holder's, so that the
      // method's estimate (its last response) stays at that size, as the
      // sizes above assume: the holder's calls take room for the responses
      // their methods build, as well as for their answers, when they are
      // admitted.
      EchoRequest big_request;
      big_request.set_payload(std::string(row.announced, 'g'));
      big_request.set_quiet(true);
      big_request.set_answer_bytes(static_cast<int>(row.payload));
      const std::string big = RequestFrame(9, kService, "Echo", big_request.SerializeAsString());
      const double alone = TimedCall(server.port(), big, wait_s);
      const std::string echo = EchoFrame(2, row.payload, 'k', 0, false, true);
      int before = 0, during = 0;
      bool ended = false;
      double ms = -1;
      {
        // Its answers are read a little slower than they come, so that one
        // is always unwritten, each well within the frame time-out.
        WindowedCaller holder(server.port(), row.calls, 0, 0, echo,
                              static_cast<int>(4096 / kQuarter));
        ASSERT_TRUE(WaitFor([&] { return holder.answered() >= row.calls || holder.ended(); }));
        before = holder.answered();
        // The term runs from the first review that finds the echo waiting.
        ms = TimedCall(server.port(), big, wait_s);
        during = holder.answered() - before;
        ended = holder.ended();
        holder.Finish();
      }
      std::printf(
          "%s, frame time-out %d s: the echo in %.0f ms (alone %.0f); the holder had %d answers "
          "before it, %d while it waited and was served%s\n",
          row.name, row.frame_timeout_s, ms, alone, before, during, ended ? ", then ended" : "");
      ASSERT_GT(alone, 0);
      // Without the term the echo would wait for as long as the holder
      // sends, which it does until the echo is answered.
      EXPECT_GE(ms, 0) << "the priority passes on from a holder that keeps sending";
      EXPECT_FALSE(ended) << "the holder's calls are answered throughout";
      EXPECT_GT(during, 0) << "the holder kept sending while the echo waited";
      break;
    }
    case LimitsRow::kSlowReader: {
      RawSocket peer(server.port(), wait_s, kSocketKb);
      ASSERT_TRUE(peer.Send(AnswerOfBytes(1, static_cast<int>(row.payload))));
      // 64 KiB every 100 ms: the answer takes longer than the frame time-out.
      constexpr size_t kChunk = 64u << 10;
      std::string chunk(kChunk, '\0');
      size_t got = 0;
      const auto t0 = testsupport::SteadyClock::now();
      for (;;) {
        const ssize_t r = ::recv(peer.fd(), &chunk[0], kChunk, 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        if (got >= row.payload) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const double s = std::chrono::duration<double>(testsupport::SteadyClock::now() - t0).count();
      std::printf("%s: %zu bytes of the answer read in %.1f s\n", row.name, got, s);
      EXPECT_GE(got, row.payload) << "a slow reader is read whole while nobody waits for room";
      break;
    }
    case LimitsRow::kAnnouncedInflate: {
      // The frame's body is 1 MiB of what would be zlib bytes, after a raw
      // length of 4 GiB; its first quarter is sent, and no more.
      std::string body(4 + kMiB, '\x5a');
      internal::PutU32(&body[0], static_cast<uint32_t>(row.announced));
      std::string meta;
      internal::AppendRequestMeta(&meta, 0, 1000, kService, "Echo");
      const std::string frame =
          Frame(internal::kFrameRequest, 1, meta, body, CompressTypeZlib).substr(0, kMiB / 4);
      RawSocket announcer(server.port(), wait_s, kSocketKb);
      ASSERT_TRUE(announcer.Send(frame));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const ServerProcess::Budget held = server.BudgetBytes();
      const double ms =
          TimedCall(server.port(), EchoFrame(2, row.payload, 'a', 0, false, true), kCallBoundS);
      std::printf("%s: %lld KiB held for the frame under way; the echo in %.0f ms\n", row.name,
                  (held.held - held.pooled) >> 10, ms);
      const size_t limit = row.max_request_mb > 0 ? row.max_request_mb * kMiB : budget;
      EXPECT_LE(held.held - held.pooled, static_cast<long long>(limit))
          << "a body that would inflate past the request limit takes no room for it";
      EXPECT_GE(ms, 0) << "another peer's echo is served beside it";
      break;
    }
    case LimitsRow::kConnectionBurst: {
      EchoRequest wait;
      wait.set_wait_cancel(true);
      const std::string frame = RequestFrame(1, kService, "Echo", wait.SerializeAsString());
      std::vector<std::unique_ptr<RawSocket>> peers;
      for (int i = 0; i < row.peers; ++i) {
        peers.emplace_back(new RawSocket(server.port(), wait_s, kSocketKb));
      }
      for (auto& peer : peers) peer->Send(frame);
      // A connection beyond the limit is closed at once (its peer may read
      // a reset, as the server never read its call): the row waits until
      // as many as are beyond it have been closed, within a bound that a
      // close at the frame time-out passes ten times over.
      std::vector<bool> closed(peers.size(), false);
      int open = row.peers;
      const auto t0 = testsupport::SteadyClock::now();
      WaitFor(
          [&] {
            for (size_t i = 0; i < peers.size(); ++i) {
              pollfd p{peers[i]->fd(), POLLIN, 0};
              char c;
              if (!closed[i] && ::poll(&p, 1, 0) == 1 && ::recv(peers[i]->fd(), &c, 1, 0) <= 0) {
                closed[i] = true;
                --open;
              }
            }
            return open <= row.max_connections;
          },
          kCallBoundS * 1000);
      const int64_t closed_ms = MillisSince(t0);
      // Those left open are served: each has a worker for a call beside its
      // long one. (Past the limit, the row has failed already.)
      int served = 0;
      for (size_t i = 0; i < peers.size() && open <= row.max_connections; ++i) {
        if (closed[i]) continue;
        served += peers[i]->Send(EchoFrame(2, 0, '\0', 0, false)) &&
                  peers[i]->ReadAnswerStatus() == RPC_SUCCESS;
      }
      // Counted once its I/O thread has taken it up: by now, as it answered.
      const int counted = server.Connections();
      std::printf("%s: %d of %d stay open after %lld ms, the server counts %d, %d served\n",
                  row.name, open, row.peers, static_cast<long long>(closed_ms), counted, served);
      EXPECT_LE(open, row.max_connections)
          << "a burst gets no more through than the limit, the rest closed within " << kCallBoundS
          << " s";
      EXPECT_EQ(counted, row.max_connections);
      EXPECT_EQ(served, row.max_connections) << "the limit's connections are served";
      break;
    }
    case LimitsRow::kHolderGrows: {
      // X holds nearly half the budget in a long poll. H's first request
      // holds payload bytes of unknown fields, and its method sleeps
      // sleep_ms; right behind it comes a quiet echo of announced bytes,
      // for which G and P no longer have room: it waits, and H holds the
      // priority. Once parsed, H's first request holds several MiB more,
      // past what H may hold beside its echo. X then leaves, and the other
      // peer's echo, which needs P, must get the priority while H's first
      // call still runs, rather than wait for it (the term outlasts it).
      // (H's connection is not read while its echo waits: a long poll
      // there would not see H leave.)
      auto long_poll = [](uint64_t id, size_t bytes) {
        EchoRequest req;
        req.set_payload(std::string(bytes, 'x'));
        req.set_quiet(true);
        req.set_wait_cancel(true);
        return RequestFrame(id, kService, "Echo", req.SerializeAsString());
      };
      const std::string others = EchoFrame(2, budget * 13 / 64, 'o', 0, false);
      const double alone = TimedCall(server.port(), others, wait_s);
      auto held = [&] {
        const ServerProcess::Budget b = server.BudgetBytes();
        return b.held - b.pooled;
      };
      // Z's long poll holds one of the server's two workers, X's the other,
      // so that H's first request waits for a worker to be parsed while its
      // echo is judged. X's request holds its bytes in its method, once its
      // frame (twice that) has been read.
      RawSocket z(server.port(), wait_s, kSocketKb);
      ASSERT_TRUE(z.Send(long_poll(1, 0)));
      RawSocket x(server.port(), wait_s, kSocketKb);
      ASSERT_TRUE(x.Send(long_poll(1, budget * 27 / 64)));
      const long long x_held = static_cast<long long>(budget * 26 / 64);
      ASSERT_TRUE(WaitFor([&] {
        const long long now = held();
        return now >= x_held && now <= x_held + static_cast<long long>(budget / 16);
      })) << "X's long poll holds its room";
      RawSocket holder(server.port(), wait_s, kSocketKb);
      const std::string frames = UnknownFieldsEcho(1, row.payload, row.sleep_ms) +
                                 EchoFrame(3, row.announced, 'h', 0, false);
      int first_status = -1;
      testsupport::SteadyClock::time_point first_answered;
      std::thread sender([&] {
        holder.Send(frames);  // its echo's bytes go once its first call has ended
        first_status = holder.ReadAnswerStatus();
        first_answered = testsupport::SteadyClock::now();
      });
      // Its echo waits (where the machine is slower, its first request is
      // parsed first, and the holder never waits beside it: the row then
      // passes whatever the rule).
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      ::shutdown(z.fd(), SHUT_RDWR);  // a worker for H's first request
      // H's first request parsed: it holds more than its bytes on the wire.
      ASSERT_TRUE(WaitFor([&] {
        return held() >= x_held + 4 * static_cast<long long>(row.payload);
      })) << "H's first request grows once parsed";
      const long long before = held();
      ::shutdown(x.fd(), SHUT_RDWR);  // X's long poll is cancelled
      const double ms = TimedCall(server.port(), others, wait_s);
      const auto others_answered = testsupport::SteadyClock::now();
      sender.join();
      const double first_ended_after_s =
          std::chrono::duration<double>(first_answered - others_answered).count();
      std::printf(
          "%s: the other peer's echo in %.0f ms (alone %.0f), %.1f s before H's first call "
          "ended; %lld KiB held before X left\n",
          row.name, ms, alone, first_ended_after_s, before >> 10);
      ASSERT_GT(alone, 0);
      EXPECT_EQ(first_status, RPC_SUCCESS);
      EXPECT_GE(ms, 0);
      EXPECT_GT(first_ended_after_s, 0)
          << "the priority passes on once the holder's waiting frame cannot go on, while H's first "
             "call still runs";
      break;
    }
    case LimitsRow::kClosedByCall: {
      // Each peer's first call closes its connection from its method while
      // the frames behind it arrive. A frame read after the close must take
      // no room, which nothing would give back (the check below every row).
      EchoRequest close;
      close.set_close(true);
      std::string frames = RequestFrame(1, kService, "Echo", close.SerializeAsString());
      for (int i = 0; i < row.calls; ++i) frames += EchoFrame(i + 2, row.payload, 'c', 0, false);
      std::atomic<int> next{0}, closed{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
          while (next++ < row.peers) {
            RawSocket peer(server.port(), wait_s, kSocketKb);
            peer.Send(frames);  // fails once the server has closed the connection
            // The calls of a connection run side by side: an echo may be
            // answered before the first call's close.
            closed += peer.PeerClosedAfterWhatCame();
          }
        });
      }
      for (auto& t : threads) t.join();
      std::printf("%s: %d of %d connections closed by their first call\n", row.name, closed.load(),
                  row.peers);
      EXPECT_EQ(closed.load(), row.peers);
      break;
    }
    case LimitsRow::kSmallAnswerFirst: {
      // Silent peers ask for answers of 5/16 of the budget each and read
      // none: their room stays taken until the frame time-out. Another
      // peer's small call makes the method's last response small. Then the
      // calls E, each on a connection of its own, are admitted, their
      // methods waiting until they are cancelled: answers no larger than
      // their requests, gathered from their message, and copied (which
      // takes twice its size) from a request whose own answer would be
      // gathered. (Answers of less than a 32nd of the budget fit the small
      // part beside a waiting request anyway.)
      // Then W's quiet echo of announced bytes waits for room that the
      // silent peers hold. Probes, small requests asking for answers of 3/64
      // of the budget (larger than foreseen, and room for them free), are
      // refused only while a request waits, as their growth may not pass it:
      // the first probe refused tells that W waits. Every E must then be
      // answered in full: its room was taken when it was admitted, whatever
      // the small call answered.
      const int silent_answer = static_cast<int>(budget * 5 / 16);
      auto held = [&] {
        const ServerProcess::Budget b = server.BudgetBytes();
        return b.held - b.pooled;
      };
      std::vector<std::unique_ptr<RawSocket>> silent;
      for (int i = 0; i < row.peers; ++i) {
        silent.emplace_back(new RawSocket(server.port(), wait_s, kSocketKb));
        ASSERT_TRUE(silent.back()->Send(AnswerOfBytes(1, silent_answer)));
      }
      ASSERT_TRUE(WaitFor([&] { return held() >= row.peers * silent_answer; }))
          << "the silent peers' answers hold their room";
      ASSERT_GE(TimedCall(server.port(), EchoFrame(2, 0, '\0', 0, false), wait_s), 0)
          << "the small call";
      const size_t just_copied = kMiB - 64;  // a response under 1 MiB is copied
      struct Call {
        const char* what;
        std::string frame;
        size_t answer;  // the payload it is answered with
      } calls[] = {
          {"an echo of the row's payload", EchoUntilCancelled(3, row.payload, row.zlib),
           row.payload},
          {"a request of 1.5 MiB answered with a payload of 1 MiB less 64 bytes",
           EchoUntilCancelled(3, 3 * kMiB / 2, row.zlib, just_copied), just_copied},
      };
      std::vector<std::unique_ptr<RawSocket>> callers;
      long long admitted = held();
      for (const Call& c : calls) {
        callers.emplace_back(new RawSocket(server.port(), wait_s, kSocketKb));
        ASSERT_TRUE(callers.back()->Send(c.frame)) << c.what;
        admitted += static_cast<long long>(c.answer);
        ASSERT_TRUE(WaitFor([&] { return held() >= admitted; })) << c.what << " is admitted";
      }
      SilentPeers waiting(server.port(), 1, EchoFrame(4, row.announced, 'w', 0, false));
      RawSocket prober(server.port(), wait_s, kSocketKb);
      const std::string probe = AnswerOfBytes(5, static_cast<int>(budget * 3 / 64));
      int probes = 0, probe_status = RPC_SUCCESS;
      WaitFor(
          [&] {
            ++probes;
            probe_status = prober.Send(probe) ? prober.ReadAnswerStatus() : -1;
            return probe_status != RPC_SUCCESS;
          },
          kOutcomeWaitMs, 20);
      ASSERT_EQ(probe_status, RPC_ERROR_SEND_BUFFER_FULL)
          << "an answer larger than foreseen is refused beside a waiting request (probe " << probes
          << ")";
      for (size_t i = 0; i < callers.size(); ++i) {
        const Call& c = calls[i];
        RawSocket& caller = *callers[i];
        ASSERT_TRUE(caller.Send(Frame(internal::kFrameCancel, 3, std::string(), std::string())));
        internal::FrameHeader h;
        std::string meta, body, payload;
        internal::ResponseMeta m;
        ASSERT_TRUE(caller.ReadFrame(&h, &meta, &body)) << c.what;
        ASSERT_TRUE(internal::ParseResponseMeta(meta.data(), meta.size(), &m)) << c.what;
        std::printf("%s: W waited from probe %d on; %s: status %u, %u bytes, compressed %d (%s)\n",
                    row.name, probes, c.what, m.status, h.body_len, h.compress,
                    m.error_text.c_str());
        EXPECT_EQ(m.status, static_cast<uint32_t>(RPC_SUCCESS))
            << c.what << " is answered whatever another call answered: " << m.error_text;
        EXPECT_TRUE(AnswerPayload(h, body, &payload)) << c.what;
        EXPECT_EQ(payload.size(), c.answer) << c.what << " is answered in full";
      }
      break;
    }
  }
  ExpectBudgetBackToThePools(server, row.name);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerLimitsRows, ::testing::ValuesIn(kLimitsRows), RowTestName);

// At its open-file limit the server pauses accepting (one log line), does
// not spin, and takes the waiting connections once descriptors are free.
TEST(ServerLimits, AcceptPausesAtTheDescriptorLimitAndResumesWhenDescriptorsAreFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks built in beside it probe memory through
  // a pipe, which a process without a free descriptor cannot open: they
  // take sound code for broken there.
  GTEST_SKIP() << "needs free descriptors under the address sanitizer build";
#endif
  ServerProcess server({"--open-files-left", "4"});
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<RawSocket>> peers;
  for (int i = 0; i < 12; ++i) peers.emplace_back(new RawSocket(server.port()));
  ASSERT_TRUE(WaitFor([&] { return server.CountLog("accept failed") > 0; }));

  const double cpu_before = server.CpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_ms = server.CpuMs() - cpu_before;
  std::printf("server at its descriptor limit: %.0f ms of CPU in one second, %d log lines\n",
              cpu_ms, server.CountLog("accept failed"));
  EXPECT_LT(cpu_ms, 250) << "the accept loop does not spin";
  EXPECT_EQ(server.CountLog("accept failed"), 1) << "one line per episode";

  peers.clear();
  EXPECT_TRUE(WaitFor([&] { return EchoesFine(server.address()); }));
  EXPECT_TRUE(WaitFor([&] { return server.CountLog("accepting connections again") > 0; }));
}

// A frame whose buffer cannot be allocated (as under an address-space
// limit) closes its connection through the normal path: the peer sees the
// close, the connection is no longer counted, and a server with a
// connection limit goes on accepting.
TEST(ServerLimits, FrameWhoseBufferCannotBeHadClosesItsConnection) {
  // Room for the threads' allocator arenas, not for the frame.
  ServerProcess server({"--address-space-left-mb", "3072", "--max-frame-bytes", "8589934592",
                        "--max-connections", "2"});
  ASSERT_TRUE(server.started());
  const std::string head = RequestHead(3, kService, "Echo", 0xF0000000u);  // 3.75 GiB
  for (int i = 0; i < 4; ++i) {
    RawSocket peer(server.port());
    // The frame's buffer is made once its first bytes have filled the
    // connection's read buffer (64 KiB), all of which the server reads.
    ASSERT_TRUE(peer.Send(head + std::string((64 << 10) - head.size(), 'b')));
    EXPECT_TRUE(peer.PeerClosed()) << "attempt " << i;
  }
  EXPECT_TRUE(WaitFor([&] { return server.Connections() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return server.CountLog("no memory for a frame of") == 4; }))
      << server.Log();
  EXPECT_TRUE(EchoesFine(server.address()));
}

}  // namespace
}  // namespace test
}  // namespace pbrpc
