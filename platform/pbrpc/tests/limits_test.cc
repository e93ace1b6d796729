// A server under peers that would make it hold memory or descriptors, or
// throw in its I/O handlers, watched from outside as a process of its own
// (pbrpc_test_server): its memory, its CPU time, its log, its connections.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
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
  uLongf packed = compressBound(body.size());
  std::string out(4 + packed, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[4]), &packed, reinterpret_cast<const Bytef*>(body.data()),
            body.size(), Z_BEST_COMPRESSION);
  internal::PutU32(&out[0], static_cast<uint32_t>(body.size()));
  out.resize(4 + packed);
  return RequestFrame(id, kService, "Echo", out, CompressTypeZlib);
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
  constexpr int kInflating = kSanitized ? 8 : 16;
  constexpr int kLarge = kSanitized ? 12 : 48;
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

  silent.reset();
  RawSocket pipelining(server.port(), wait_s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pipelining.Send(EchoFrame(i + 1, kPayload, 'p', 0, false, true))) << "call " << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pipelining.ReadAnswerStatus(), RPC_SUCCESS) << "call " << i;
}

// ---------------------------------------------------------------------------
// What one remote peer can make the server hold, or make others wait for.
// The server and every peer have small socket buffers, so that what a peer
// does not read stays in the server at sizes that keep the rows quick.

constexpr int kSocketKb = 64;

// Peers that each send one call and never read an answer. Each pushes its
// frame as far as the server reads it, from a thread of its own, until the
// peers are ended.
class SilentPeers {
 public:
  SilentPeers(int port, int peers, const std::string& frame) {
    for (int i = 0; i < peers; ++i) {
      sockets_.emplace_back(new RawSocket(port, testsupport::kEventWaitMs / 1000, kSocketKb));
    }
    for (auto& socket : sockets_) {
      RawSocket* peer = socket.get();
      threads_.emplace_back([this, peer, &frame] {
        constexpr size_t kChunk = 256u << 10;
        for (size_t off = 0; off < frame.size(); off += kChunk) {
          if (!peer->Send(frame.substr(off, kChunk))) return;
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

// What another peer sees: 8 parallel calls that each sleep 200 ms in their
// method, one call that echoes echo_bytes, one that echoes large_bytes
// (when given), and a small call sent while a long call (one that waits for
// its cancellation) holds a worker and its request.
struct OthersSee {
  double parallel_median_ms = -1;
  double echo_ms = -1;
  double large_echo_ms = -1;
  double beside_long_ms = -1;
};

OthersSee WhatOthersSee(int port, size_t echo_bytes, size_t large_bytes) {
  OthersSee seen;
  seen.parallel_median_ms = MedianOfParallelCalls(port, 8, EchoFrame(1, 0, '\0', 200, false));
  seen.echo_ms = TimedCall(port, EchoFrame(2, echo_bytes, 'e', 0, false, true));
  if (large_bytes > 0)
    seen.large_echo_ms = TimedCall(port, EchoFrame(5, large_bytes, 'l', 0, false, true));
  EchoRequest wait;
  wait.set_wait_cancel(true);
  RawSocket long_call(port, 5, kSocketKb);
  EXPECT_TRUE(long_call.Send(RequestFrame(3, kService, "Echo", wait.SerializeAsString())));
  seen.beside_long_ms = TimedCall(port, EchoFrame(4, 0, '\0', 0, false), 30);
  return seen;  // the long call's connection closes: its method sees the cancellation
}

// A peer that sends calls calls before it reads any answer, and what came
// of it: every answer, or its connection closed. Times are those of the
// peer's last progress (a byte sent or read) and of its end.
struct Pipeliner {
  int answers = 0;
  bool closed = false;
  testsupport::SteadyClock::time_point last_progress;
  testsupport::SteadyClock::time_point ended;

  void Run(int port, int calls, const std::string& frame) {
    RawSocket peer(port, testsupport::kEventWaitMs / 1000, kSocketKb);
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

struct LimitsRow {
  const char* name;
  enum Kind {
    kSilentPeers,  // peers that send one call and read nothing: the server's memory
    kLatency,      // other peers' calls beside silent peers, or beside an announced frame
    kPipelining,   // peers that send their calls before reading: each is served or closed
    kReadAnswers,  // peers that read every answer, compressed: the server's memory
  } kind;
  int budget_mb;
  int frame_timeout_s;
  int peers;         // silent or pipelining peers
  int calls;         // calls each pipelining peer sends before it reads
  size_t payload;    // bytes of each call's payload (what a zlib body inflates to)
  bool zlib;         // the calls' bodies are zlib
  size_t announced;  // a peer announces a frame of this many bytes and sends nothing
  int served;        // pipelining peers that get all their answers, at least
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

// One peer, however it behaves, holds no more than the server's budget
// allows, keeps no one waiting for ever, and leaves the server's turn to
// others. Per row, with the fault it shows:
// - silent peers: the server read each silent peer alone over the budget,
//   so that 16 of them held 16 answers; another peer's small call waited
//   behind their half-read frames;
// - latency: once the budget was full of answers that silent peers never
//   read (or of the room a bare header had reserved), requests got in one
//   at a time, and a small call waited behind a long one; beside a bare
//   header, a larger call (a 16th of the budget) waited for the header's
//   frame time-out;
// - pipelining: a peer that sends its calls before it reads was not read
//   on while its answers held the budget; nothing timed out, and it waited
//   for ever. Where the budget allows, most of them are served: without a
//   part of the budget for one of them at a time, they each held part of it
//   and waited for the rest, and all but one or two were closed;
// - answers read: the response a method builds, and the buffers that
//   serialise and compress it, were not counted: peers that read every
//   answer took the server to nearly twice its budget, or, with the
//   response counted but not its buffers, most compressed answers were
//   refused for want of room.
// The memory figures hold outside the sanitizer builds only (which run the
// last row with a tenth of its size).
TEST(ServerLimits, WhatOnePeerDoesStaysWithinTheLimitsAndOthersAreServed) {
  const LimitsRow rows[] = {
      {"16 silent peers of 8 MiB", LimitsRow::kSilentPeers, 32, 60, 16, 1, 8u << 20, false, 0, 0},
      {"16 silent peers of zlib that inflates to 16 MiB", LimitsRow::kSilentPeers, 32, 60, 16, 1,
       16u << 20, true, 0, 0},
      {"others beside 8 silent peers of 8 MiB", LimitsRow::kLatency, 32, 60, 8, 1, 8u << 20, false,
       0, 0},
      {"others beside a peer that announced 64 MiB", LimitsRow::kLatency, 32, 60, 0, 0, 0, false,
       (64u << 20) - 1024, 0},
      {"1 peer pipelining 3 calls of 5 MiB, budget 16", LimitsRow::kPipelining, 16, 2, 1, 3,
       5u << 20, false, 0, 0},
      {"3 peers pipelining 3 calls of 5 MiB, budget 16", LimitsRow::kPipelining, 16, 2, 3, 3,
       5u << 20, false, 0, 0},
      // A frame time-out long enough for the last peer's turn on a slow machine.
      {"8 peers pipelining 3 calls of 5 MiB, budget 64", LimitsRow::kPipelining, 64, 15, 8, 3,
       5u << 20, false, 0, 4},
      // Large enough that what goes uncounted passes the slack of 64 MiB; the
      // calls wait for room, on a loaded machine longer than a minute.
      {"8 peers reading 2 zlib answers of 20 MiB each", LimitsRow::kReadAnswers,
       kSanitized ? 13 : 128, 600, 8, 2, (kSanitized ? 2u : 20u) << 20, false, 0, 0},
  };
  for (const LimitsRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options = {"--request-memory-mb", std::to_string(row.budget_mb),
                                        "--frame-timeout-s",   std::to_string(row.frame_timeout_s),
                                        "--socket-buffer-kb",  std::to_string(kSocketKb)};
    if (!kSanitized) options.insert(options.end(), {"--mmap-threshold-kb", "1024"});
    ServerProcess server(options);
    ASSERT_TRUE(server.started());
    const long start_kb = server.StatusKb("VmRSS");
    const size_t others_echo = (static_cast<size_t>(row.budget_mb) << 20) / 128;
    const std::string call = EchoFrame(1, row.payload, 's', 0, row.zlib, true);

    switch (row.kind) {
      case LimitsRow::kSilentPeers: {
        SilentPeers silent(server.port(), row.peers, call);
        silent.WaitUntilQuiet(1500);
        const double ms = TimedCall(server.port(), EchoFrame(2, others_echo, 'o', 0, false, true),
                                    testsupport::kEventWaitMs / 1000);
        EXPECT_GE(ms, 0) << "another peer's call of " << others_echo << " bytes is served";
        const long peak_kb = server.StatusKb("VmHWM");
        std::printf("%s, budget %d MiB: another peer's call in %.0f ms; peak %ld MiB over start\n",
                    row.name, row.budget_mb, ms, (peak_kb - start_kb) >> 10);
        if (!kSanitized) {
          EXPECT_LT(peak_kb - start_kb, static_cast<long>(row.budget_mb + 64) << 10);
        }
        break;
      }
      case LimitsRow::kLatency: {
        // Beside a bare header, a larger call is not held up either.
        const size_t large_echo = row.announced > 0 ? others_echo * 8 : 0;
        const OthersSee alone = WhatOthersSee(server.port(), others_echo, large_echo);
        std::unique_ptr<SilentPeers> silent;
        std::unique_ptr<RawSocket> announcer;
        if (row.peers > 0) {
          silent.reset(new SilentPeers(server.port(), row.peers, call));
          silent->WaitUntilQuiet(1500);
        } else {
          announcer.reset(new RawSocket(server.port(), 5, kSocketKb));
          const std::string head =
              RequestHead(9, kService, "Echo", static_cast<uint32_t>(row.announced));
          ASSERT_TRUE(announcer->Send(head));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const OthersSee beside = WhatOthersSee(server.port(), others_echo, large_echo);
        std::printf(
            "%s, budget %d MiB: 8 parallel 200 ms calls %.0f ms (alone %.0f), an echo of %zu KiB "
            "%.0f ms (alone %.0f), a small call beside a long one %.0f ms (alone %.0f)\n",
            row.name, row.budget_mb, beside.parallel_median_ms, alone.parallel_median_ms,
            others_echo >> 10, beside.echo_ms, alone.echo_ms, beside.beside_long_ms,
            alone.beside_long_ms);
        ASSERT_GT(alone.parallel_median_ms, 0);
        ASSERT_GT(alone.echo_ms, 0);
        ASSERT_GT(alone.beside_long_ms, 0);
        EXPECT_GT(beside.parallel_median_ms, 0);
        EXPECT_LE(beside.parallel_median_ms, 1.5 * alone.parallel_median_ms);
        EXPECT_GE(beside.echo_ms, 0);
        EXPECT_LT(beside.echo_ms, std::max(1000.0, 4 * alone.echo_ms));
        EXPECT_GE(beside.beside_long_ms, 0);
        EXPECT_LT(beside.beside_long_ms, std::max(1000.0, 4 * alone.beside_long_ms));
        if (large_echo > 0) {
          std::printf("%s: an echo of %zu KiB %.0f ms (alone %.0f)\n", row.name, large_echo >> 10,
                      beside.large_echo_ms, alone.large_echo_ms);
          ASSERT_GT(alone.large_echo_ms, 0);
          EXPECT_GE(beside.large_echo_ms, 0);
          EXPECT_LT(beside.large_echo_ms, std::max(1000.0, 4 * alone.large_echo_ms));
        }
        break;
      }
      case LimitsRow::kPipelining: {
        std::vector<Pipeliner> peers(static_cast<size_t>(row.peers));
        std::vector<std::thread> threads;
        for (auto& peer : peers) {
          threads.emplace_back([&] { peer.Run(server.port(), row.calls, call); });
        }
        for (auto& t : threads) t.join();
        int served = 0;
        for (size_t i = 0; i < peers.size(); ++i) {
          const Pipeliner& peer = peers[i];
          served += !peer.closed;
          const double quiet_s =
              std::chrono::duration<double>(peer.ended - peer.last_progress).count();
          std::printf("%s: peer %zu got %d answers%s, %.1f s after its last progress\n", row.name,
                      i, peer.answers, peer.closed ? " and was closed" : "", quiet_s);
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
            RawSocket peer(server.port(), testsupport::kEventWaitMs / 1000);
            for (int k = 0; k < row.calls; ++k) {
              if (peer.Send(frame) && peer.ReadAnswerStatus() == RPC_SUCCESS) ++answered;
            }
          });
        }
        for (auto& t : threads) t.join();
        const long peak_kb = server.StatusKb("VmHWM");
        std::printf("%s, budget %d MiB: %d of %d answered; peak %ld MiB over start\n", row.name,
                    row.budget_mb, answered.load(), row.peers * row.calls,
                    (peak_kb - start_kb) >> 10);
        EXPECT_EQ(answered.load(), row.peers * row.calls) << server.Log();
        if (!kSanitized) {
          EXPECT_LT(peak_kb - start_kb, static_cast<long>(row.budget_mb + 64) << 10);
        }
        break;
      }
    }
  }
}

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
    ASSERT_TRUE(peer.Send(head + std::string(1000, 'b')));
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
