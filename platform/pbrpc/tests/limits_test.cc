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
// same with a tenth of every size and half the peers, and leave the
// figures unchecked: their allocators keep freed memory on purpose.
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
  constexpr int kLarge = kSanitized ? 24 : 48;
  constexpr int kPooled = kSanitized ? 4 : 8;
  constexpr size_t kBudgetMb = 256 / kTenth;
  std::vector<std::string> options = {"--request-memory-mb", std::to_string(kBudgetMb)};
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
  std::string meta;
  internal::AppendRequestMeta(&meta, 0, 1000, kService, "Echo");
  std::string head(internal::kHeaderSize, '\0');
  internal::FrameHeader h;
  h.kind = internal::kFrameRequest;
  h.call_id = 3;
  h.meta_len = static_cast<uint32_t>(meta.size());
  h.body_len = 0xF0000000u;  // 3.75 GiB
  internal::EncodeHeader(&head[0], h);
  for (int i = 0; i < 4; ++i) {
    RawSocket peer(server.port());
    ASSERT_TRUE(peer.Send(head + meta + std::string(1000, 'b')));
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
