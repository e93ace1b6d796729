// bench_rpc: unary echo through pbrpc and through gRPC C++, side by side on
// the same messages, client and server in two processes over 127.0.0.1.
//
//   bench_rpc [--runs N] [--quick] [--verbose]   measure and print the table
//   bench_rpc --serve KIND           (internal) an echo server; KIND is
//                                    pbrpc, grpc-sync or grpc-callback
//   bench_rpc --measure KIND [--only PART] [--seconds S]
//                                    one client run against a fresh server of
//                                    KIND; prints "R key value" (also for
//                                    profiling one part for S seconds)
//
// Every configuration is measured by a fresh client process against a fresh
// server process, so neither shares an allocator or leftover threads with
// another configuration. gRPC runs twice: with glibc's default malloc, and
// with GLIBC_TUNABLES keeping large blocks (set in the client's and the
// server's environment); pbrpc runs with the default only.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rpc.h"
#include "testsupport/child_process.h"

namespace kelmora {
namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Environment entry given to both processes of each starred gRPC configuration; the table's
// footnote prints this same text, so the note always names exactly what ran.
const char kTunables[] =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824";

// Converts any steady_clock duration to fractional seconds; used for every elapsed time and rate
// below.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// Child processes

// Our environment with the tunables when asked, else without them.
std::vector<std::string> ChildEnvironment(bool tunables) {
  // The bare name, with no value, is how the unset case is expressed, so a GLIBC_TUNABLES
  // inherited by the driver cannot reach the default-malloc children.
  return testsupport::EnvironmentWith(
      {tunables ? std::string(kTunables) : std::string("GLIBC_TUNABLES")});
}

// ---------------------------------------------------------------------------
// One client run (--measure)

struct Plan {
  // Sequential calls: warm-up calls, then up to max_calls timed calls or
  // max_seconds, whichever comes first, but at least min_calls.
  struct Sequential {
    // Payload size of each request; RunSequential also uses it as the seed of the payload bytes.
    size_t bytes;
    // Untimed calls made after the first, checked call.
    int warmup;
    // Timed calls made even when max_seconds has already passed.
    int min_calls;
    // Cap on timed calls; also the capacity reserved for the latencies.
    int max_calls;
    // Time budget counted from the first timed call, checked only before each call starts.
    double max_seconds;
  };
  // Measure runs them as small, then the in-flight part, then medium, then large.
  Sequential small, medium, large;
  // Matches the "64 in flight" name and the rate_64 key in kFigures; changing it leaves those
  // labels wrong.
  int inflight = 64;
  double inflight_warmup_s;
  double inflight_s;
};

// For example medium: 1 MiB payloads, 10 warm-up calls, then between 30 and 500 timed calls,
// stopping after 1.5 s once 30 are done.
Plan FullPlan() {
  Plan p;
  p.small = {100, 2000, 2000, 20000, 1.5};
  p.medium = {1u << 20, 10, 30, 500, 1.5};
  p.large = {10u << 20, 3, 10, 100, 2.5};
  p.inflight_warmup_s = 0.3;
  p.inflight_s = 1.5;
  return p;
}

// min_calls equals max_calls here, so the deadline never ends a size early: each size makes
// exactly 200, 5 and 3 timed calls.
Plan QuickPlan() {
  Plan p;
  p.small = {100, 50, 200, 200, 1.0};
  p.medium = {1u << 20, 2, 5, 5, 1.0};
  p.large = {10u << 20, 1, 3, 3, 1.0};
  p.inflight_warmup_s = 0.05;
  p.inflight_s = 0.2;
  return p;
}

// Same seed gives the same bytes, so every stack echoes identical content. A 100-byte payload
// takes 12 full 8-byte words and 4 bytes of a 13th.
EchoRequest MakeRequest(size_t bytes, uint64_t seed) {
  std::string payload(bytes, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&payload[i], &v, std::min<size_t>(8, bytes - i));
  }
  EchoRequest r;
  r.set_payload(std::move(payload));
  return r;
}

struct SequentialResult {
  std::vector<double> micros;  // sorted
  double elapsed_s = 0;
  // Nearest rank: rank = ceil(p * n), at least 1, at most n. With n = 200 and p = 0.99, rank 198
  // reads micros[197]; with n = 3 and p = 0.5, rank 2 reads micros[1]. Needs a non-empty micros.
  double Percentile(double p) const {
    size_t rank = static_cast<size_t>(std::ceil(p * micros.size()));
    if (rank == 0) rank = 1;
    return micros[std::min(rank, micros.size()) - 1];
  }
};

bool RunSequential(EchoClient& client, const Plan::Sequential& s, SequentialResult* out,
                   std::string* error) {
  // Seeding with the size gives each size its own fixed payload, the same for every stack.
  EchoRequest request = MakeRequest(s.bytes, s.bytes);
  EchoResponse response;
  // The first answer is checked byte for byte, the others by size.
  if (!client.Echo(request, &response, error)) return false;
  if (response.payload() != request.payload()) {
    *error = "the echo of " + std::to_string(s.bytes) + " bytes came back different";
    return false;
  }
  for (int i = 0; i < s.warmup; ++i) {
    if (!client.Echo(request, &response, error)) return false;
  }
  // Measure reuses one result for all sizes, so the previous size's latencies must go.
  out->micros.clear();
  // Reserving up front keeps reallocation out of the timed loop.
  out->micros.reserve(static_cast<size_t>(s.max_calls));
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(s.max_seconds));
  for (int i = 0; i < s.max_calls; ++i) {
    auto t0 = Clock::now();
    // Deadline is checked before a call, so a started call is always recorded. If 10 large calls
    // take 3 s, all 10 count despite the 2.5 s budget, because min_calls is 10.
    if (i >= s.min_calls && t0 >= until) break;
    if (!client.Echo(request, &response, error)) return false;
    // Only the Echo itself lies between t0 and t1; the size check and bookkeeping stay outside.
    auto t1 = Clock::now();
    if (response.payload().size() != s.bytes) {
      *error = "an echo of " + std::to_string(s.bytes) + " bytes came back with " +
               std::to_string(response.payload().size());
      return false;
    }
    out->micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Covers all timed calls plus the checks between them; rate_1 and large_gbps divide by it.
  out->elapsed_s = Seconds(Clock::now() - start);
  std::sort(out->micros.begin(), out->micros.end());
  return true;
}

// Calls per second with plan.inflight calls kept in flight.
bool RunInflight(EchoClient& client, const Plan& plan, double* calls_per_s, std::string* error) {
  EchoRequest request = MakeRequest(plan.small.bytes, 7);
  // Each of the plan.inflight slots must retire before WaitAllRetired can succeed.
  InflightRun run(plan.inflight);
  client.StartInflight(request, plan.inflight, &run);
  // Completions during warm-up are excluded, because the counter is sampled only after it.
  std::this_thread::sleep_for(std::chrono::duration<double>(plan.inflight_warmup_s));
  int64_t c0 = run.completed();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(plan.inflight_s));
  // Rate is the counter difference over the measured window alone.
  int64_t c1 = run.completed();
  auto t1 = Clock::now();
  // Slots retire as their current call ends; no new calls are issued after this.
  run.Stop();
  bool retired = run.WaitAllRetired(60000);
  if (!retired) {
    *error = "calls in flight did not end within 60 s";
    // The slots are still in use: leave them allocated and end the process.
    return false;
  }
  // EndInflight frees the slots, so it may run only once none can still complete.
  client.EndInflight();
  // Checked after retirement, so a failed call fails the part even though the rate was counted.
  if (run.failed()) {
    *error = run.error();
    return false;
  }
  *calls_per_s = static_cast<double>(c1 - c0) / Seconds(t1 - t0);
  return true;
}

// Starts a server child, reads its port, connects a client, runs the wanted parts, prints one "R
// key value" line per figure, then ends client and server.
int Measure(const std::string& kind, bool quick, bool verbose, const std::string& only,
            double profile_seconds) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto began = Clock::now();
  auto phase = [&](const char* name) {
    if (verbose)
      std::fprintf(stderr, "bench_rpc: %s: %s at %.3f s\n", kind.c_str(), name,
                   Seconds(Clock::now() - began));
  };
  // The server ends when its input closes.
  testsupport::ChildProcess server;
  testsupport::ChildOptions serve;
  // Server is this same binary in --serve mode.
  serve.argv = {testsupport::SelfPath(), "--serve", kind};
  // Gives the server a standard input pipe; its closing is what lets WaitForStdinEof return.
  serve.input = true;
  if (!server.Start(serve)) {
    std::fprintf(stderr, "bench_rpc: %s\n", server.error().c_str());
    return 1;
  }
  std::string error;
  // Waits up to 10000 ms for a stdout line beginning "PORT ".
  const std::optional<std::string> port_text =
      server.ReadTagged(testsupport::Stream::kStdout, "PORT ", 10000);
  // atoi yields 0 for text that is no number, which the check below rejects.
  const int port = port_text ? std::atoi(port_text->c_str()) : 0;
  if (port <= 0) {
    std::fprintf(stderr, "bench_rpc: the %s server did not report its port\n", kind.c_str());
    return 1;
  }
  std::unique_ptr<EchoClient> client;
#if KELMORA_BENCH_GRPC
  // Any kind other than "pbrpc" goes to gRPC; in a build without gRPC such a kind leaves client
  // null and fails below.
  if (kind != "pbrpc") client = MakeGrpcClient(port, &error);
#endif
  if (kind == "pbrpc") client = MakePbrpcClient(port, &error);
  if (!client) {
    std::fprintf(stderr, "bench_rpc: %s: %s\n", kind.c_str(), error.c_str());
    return 1;
  }

  phase("connected");
  Plan plan = quick ? QuickPlan() : FullPlan();
  // Keys match kFigures; std::map prints them in key order.
  std::map<std::string, double> r;
  SequentialResult seq;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "bench_rpc: %s, %s: %s\n", kind.c_str(), what, error.c_str());
    return 1;
  };
  // An empty --only selects every part.
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  if (profile_seconds > 0) {
    // Profiling: the chosen part runs for the given time, however many calls.
    for (Plan::Sequential* sq : {&plan.small, &plan.medium, &plan.large}) {
      // Cap large enough that time alone ends the part; min_calls stays as planned.
      sq->max_calls = 100000000;
      sq->max_seconds = profile_seconds;
    }
    plan.inflight_s = profile_seconds;
  }
  if (wanted("small")) {
    if (!RunSequential(*client, plan.small, &seq, &error)) return fail("100 B calls");
    r["small_p50"] = seq.Percentile(0.50);
    r["small_p99"] = seq.Percentile(0.99);
    // For example 20000 calls over 1.5 s give about 13333 calls/s.
    r["rate_1"] = static_cast<double>(seq.micros.size()) / seq.elapsed_s;
    phase("100 B calls done");
  }
  if (wanted("inflight")) {
    // Writes straight into r["rate_64"]; on failure the process exits before r is printed.
    if (!RunInflight(*client, plan, &r["rate_64"], &error)) {
      std::fprintf(stderr, "bench_rpc: %s, calls in flight: %s\n", kind.c_str(), error.c_str());
      std::fflush(stderr);
      // Skips destructors of client and server; the server child is then killed by its
      // PR_SET_PDEATHSIG.
      std::_Exit(1);  // calls may still be running on the stack's threads
    }
    phase("calls in flight done");
  }
  if (wanted("medium")) {
    if (!RunSequential(*client, plan.medium, &seq, &error)) return fail("1 MiB calls");
    // Microseconds to milliseconds, the unit kFigures gives the medium and large latencies.
    r["medium_p50"] = seq.Percentile(0.50) / 1000.0;
    r["medium_p99"] = seq.Percentile(0.99) / 1000.0;
    phase("1 MiB calls done");
  }
  if (wanted("large")) {
    if (!RunSequential(*client, plan.large, &seq, &error)) return fail("10 MiB calls");
    r["large_p50"] = seq.Percentile(0.50) / 1000.0;
    r["large_p99"] = seq.Percentile(0.99) / 1000.0;
    // Counts request and response bytes: 100 calls of 10 MiB over 2.5 s give 2 × 10485760 × 100 /
    // 2.5 / 1e9 ≈ 0.84 GB/s.
    r["large_gbps"] =
        2.0 * static_cast<double>(plan.large.bytes) * seq.micros.size() / seq.elapsed_s / 1e9;
  }
  // Logged even when --only skipped the large part.
  phase("10 MiB calls done");
  // Releases the client's connection and threads before the results are printed and the server is
  // waited for.
  client.reset();
  phase("client closed");
  // Drive parses these lines with sscanf; %.6g keeps six significant digits.
  for (auto& kv : r) std::printf("R %s %.6g\n", kv.first.c_str(), kv.second);
  std::fflush(stdout);
  // A server exiting non-zero or not within 5000 ms fails the measurement even though its figures
  // were printed; Drive then stops.
  if (server.Finish(5000).code != 0) {
    std::fprintf(stderr, "bench_rpc: the %s server did not end cleanly\n", kind.c_str());
    return 1;
  }
  phase("server ended");
  return 0;
}

// ---------------------------------------------------------------------------
// The driver

struct Config {
  // Passed to --measure as the server and client kind.
  std::string kind;
  // Selects the child environment with or without kTunables.
  bool tunables;
  // Column header and progress-line name.
  std::string label;
};

struct Figure {
  const char* key;
  const char* name;
  const char* unit;
  // Chooses whether best picks the smallest or the largest gRPC value.
  bool lower_is_better;
};

// Order matters: Drive reads entries 0, 7 and 8 as small_p50, rate_64 and large_gbps for the
// targets.
const Figure kFigures[] = {
    {"small_p50", "100 B call, p50", "us", true},
    {"small_p99", "100 B call, p99", "us", true},
    {"medium_p50", "1 MiB call, p50", "ms", true},
    {"medium_p99", "1 MiB call, p99", "ms", true},
    {"large_p50", "10 MiB call, p50", "ms", true},
    {"large_p99", "10 MiB call, p99", "ms", true},
    {"rate_1", "100 B, 1 in flight", "calls/s", false},
    {"rate_64", "100 B, 64 in flight", "calls/s", false},
    {"large_gbps", "10 MiB echo, req+resp", "GB/s", false},
};

// Takes its input by value and sorts the copy; an even count averages the middle two, so {3, 1, 2,
// 4} gives 2.5. Drive calls it only on non-empty vectors.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Format(double v) {
  char buf[32];
  if (v >= 1000) {
    std::snprintf(buf, sizeof(buf), "%.0f", v);
  } else if (v >= 100) {
    std::snprintf(buf, sizeof(buf), "%.1f", v);
  } else if (v >= 10) {
    std::snprintf(buf, sizeof(buf), "%.2f", v);
  } else {
    std::snprintf(buf, sizeof(buf), "%.3f", v);
  }
  return buf;
}

// Runs every configuration runs times in fresh children, takes per-figure medians and prints the
// table, the ratios and the targets.
int Drive(int runs, bool quick, bool verbose) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep the table and the progress lines in order
  // pbrpc must stay at index 0: the ratios read med[0] and best starts its search at index 1.
  std::vector<Config> configs = {{"pbrpc", false, "pbrpc"}};
#if KELMORA_BENCH_GRPC
  configs.push_back({"grpc-sync", false, "gRPC sync"});
  configs.push_back({"grpc-callback", false, "gRPC cb"});
  // Starred configurations exist only in full runs, so configs.size() > 3 means they are present.
  if (!quick) {
    configs.push_back({"grpc-sync", true, "gRPC sync*"});
    configs.push_back({"grpc-callback", true, "gRPC cb*"});
  }
#else
  std::printf(
      "bench_rpc: built without gRPC C++ (not found at build time); measuring pbrpc only\n");
#endif
  const std::string self = testsupport::SelfPath();
  // results[config][figure] = one value per run
  std::vector<std::map<std::string, std::vector<double>>> results(configs.size());
  auto start = Clock::now();
  // Each run measures every configuration once before the next run starts.
  for (int run = 0; run < runs; ++run) {
    for (size_t c = 0; c < configs.size(); ++c) {
      std::fprintf(stderr, "bench_rpc: run %d/%d, %s\n", run + 1, runs, configs[c].label.c_str());
      testsupport::ChildProcess m;
      testsupport::ChildOptions measure;
      measure.argv = {self, "--measure", configs[c].kind};
      if (quick) measure.argv.push_back("--quick");
      if (verbose) measure.argv.push_back("--verbose");
      measure.environment = ChildEnvironment(configs[c].tunables);
      measure.input = true;
      if (!m.Start(measure)) {
        std::fprintf(stderr, "bench_rpc: %s\n", m.error().c_str());
        return 1;
      }
      // Reads the child's stdout line by line, waiting up to 120000 ms for each; the loop ends
      // once ReadLine returns no line.
      while (const std::optional<std::string> line =
                 m.ReadLine(testsupport::Stream::kStdout, 120000)) {
        char key[64];
        double value;
        // Other lines are ignored; %63s keeps the key within its 64-byte buffer.
        if (std::sscanf(line->c_str(), "R %63s %lf", key, &value) == 2) {
          results[c][key].push_back(value);
        }
      }
      // Exit code must be 0 within 10000 ms; otherwise the whole benchmark stops.
      if (m.Finish(10000).code != 0) {
        std::fprintf(stderr, "bench_rpc: the measurement of %s failed\n", configs[c].label.c_str());
        return 1;
      }
    }
  }
  double total_s = Seconds(Clock::now() - start);

  std::vector<std::map<std::string, double>> med(configs.size());
  for (size_t c = 0; c < configs.size(); ++c) {
    for (const auto& f : kFigures) {
      auto& v = results[c][f.key];
      // Every configuration must report every figure, or the medians and ratios would be empty.
      if (v.empty()) {
        std::fprintf(stderr, "bench_rpc: no %s figure from %s\n", f.key, configs[c].label.c_str());
        return 1;
      }
      med[c][f.key] = Median(v);
    }
  }

  // Best gRPC figure among the configurations matching `tuned` (any when -1).
  auto best = [&](const Figure& f, int tuned) {
    // Starts as NaN, so the first matching configuration's value is always taken. tuned 0 means
    // unstarred only, 1 starred only, -1 any. For p50 values 50 and 40 it returns 40; for calls/s
    // the larger wins.
    double b = std::nan("");
    for (size_t c = 1; c < configs.size(); ++c) {
      if (tuned >= 0 && configs[c].tunables != (tuned == 1)) continue;
      double v = med[c][f.key];
      if (std::isnan(b) || (f.lower_is_better ? v < b : v > b)) b = v;
    }
    return b;
  };

  // With one run the single values are shown instead of medians.
  std::printf(
      "\nUnary echo over 127.0.0.1, client and server in separate processes, "
      "one connection; %s of %d run%s (%.0f s).\n",
      runs > 1 ? "medians" : "figures", runs, runs > 1 ? "s" : "", total_s);
  if (configs.size() > 3) {
    std::printf(
        "* = gRPC with %s (client and server); pbrpc and unstarred gRPC use glibc's "
        "default malloc.\n",
        kTunables);
  }
  std::printf(
      "Sequential calls for the latencies; \"1 in flight\" is the calls per second of the "
      "100 B sequential calls, \"10 MiB echo\" the bytes per second of the 10 MiB ones.\n");
  std::printf(
      "64 in flight: asynchronous calls on one connection (pbrpc: done closures%s), a "
      "new call as soon as one ends.\n",
      configs.size() > 1 ? "; gRPC: callback client API" : "");
  std::printf(
      "Default threads: pbrpc server 4 I/O + 8 work threads, client 4 I/O + 4 callback "
      "threads%s.\n",
      configs.size() > 1 ? "; gRPC as its builders set it up" : "");
  if (configs.size() > 1) {
    std::printf(
        "ratio = pbrpc / best gRPC (for us and ms lower is better, for calls/s and GB/s "
        "higher is better).\n");
  }
  std::printf("\n");

  std::printf("%-24s %-8s", "figure", "unit");
  for (auto& c : configs) std::printf(" %11s", c.label.c_str());
  if (configs.size() > 1) {
    // ratio/default compares against the best unstarred gRPC; ratio/any also admits the starred
    // ones.
    std::printf(" %13s", "ratio/default");
    if (configs.size() > 3) std::printf(" %9s", "ratio/any");
  }
  std::printf("\n");
  for (const auto& f : kFigures) {
    std::printf("%-24s %-8s", f.name, f.unit);
    for (size_t c = 0; c < configs.size(); ++c) std::printf(" %11s", Format(med[c][f.key]).c_str());
    if (configs.size() > 1) {
      // For example pbrpc p50 30 us against gRPC's best 40 us gives 0.75; for us and ms below 1
      // favours pbrpc, for calls/s and GB/s above 1 does.
      std::printf(" %13.2f", med[0][f.key] / best(f, 0));
      if (configs.size() > 3) std::printf(" %9.2f", med[0][f.key] / best(f, -1));
    }
    std::printf("\n");
  }

  if (configs.size() > 1) {
    // Positions in kFigures, tied to its order.
    const Figure& p50 = kFigures[0];
    const Figure& r64 = kFigures[7];
    const Figure& gbps = kFigures[8];
    double pb_p50 = med[0][p50.key], g_p50 = best(p50, -1);
    double pb_r64 = med[0][r64.key], g_r64 = best(r64, -1);
    double pb_gbps = med[0][gbps.key], g_gbps = best(gbps, -1);
    std::printf("\nTargets (pbrpc with default malloc against the best gRPC of this run):\n");
    std::printf("  100 B p50 at or below gRPC's best:    %s us vs %s us: %s\n",
                Format(pb_p50).c_str(), Format(g_p50).c_str(), pb_p50 <= g_p50 ? "met" : "missed");
    std::printf("  64 in flight at or above gRPC's best: %s vs %s calls/s: %s\n",
                Format(pb_r64).c_str(), Format(g_r64).c_str(), pb_r64 >= g_r64 ? "met" : "missed");
    // Fixed 1.5 GB/s target, apart from the comparison with gRPC's best.
    std::printf("  10 MiB echo at or above 1.5 GB/s:     %s GB/s: %s (gRPC's best %s GB/s: %s)\n",
                Format(pb_gbps).c_str(), pb_gbps >= 1.5 ? "met" : "missed", Format(g_gbps).c_str(),
                pb_gbps >= g_gbps ? "reached" : "not reached");
  }
  std::fflush(stdout);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_rpc [--runs N] [--quick] [--verbose]\n"
               "  --runs N   measure every configuration N times and print medians (default 3)\n"
               "  --quick    a tiny subset in a few seconds, to check that the benchmark runs\n"
               "  --verbose  print when each phase of each measurement ends\n"
               "for profiling one side, one client run against a fresh server:\n"
               "  bench_rpc --measure pbrpc|grpc-sync|grpc-callback\n"
               "            [--only small|inflight|medium|large] [--seconds S]\n");
  // Exit status 2 marks a usage error, apart from 1 for a failed measurement.
  return 2;
}

}  // namespace

// Discards whatever arrives; returns on end of input or on any read error but an interrupted one,
// which it retries.
void WaitForStdinEof() {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof(buf));
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

}  // namespace bench
}  // namespace kelmora

int main(int argc, char** argv) {
  using namespace kelmora::bench;
  bool quick = false;
  bool verbose = false;
  std::string only;
  double profile_seconds = 0;
  // -1 marks "not given", so the default can depend on --quick below.
  int runs = -1;
  std::string serve, measure;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      // atof gives 0 for a non-number, which leaves profiling off.
      profile_seconds = std::atof(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs < 1) return Usage();
    } else if (a == "--serve" && i + 1 < argc) {
      serve = argv[++i];
    } else if (a == "--measure" && i + 1 < argc) {
      measure = argv[++i];
    } else {
      return Usage();
    }
  }
  // --serve wins over --measure and the driver options.
  if (!serve.empty()) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (serve == "pbrpc") return ServePbrpc();
#if KELMORA_BENCH_GRPC
    if (serve == "grpc-sync") return ServeGrpc(false);
    if (serve == "grpc-callback") return ServeGrpc(true);
#endif
    std::fprintf(stderr, "bench_rpc: unknown server kind %s\n", serve.c_str());
    return 2;
  }
  if (!measure.empty()) return Measure(measure, quick, verbose, only, profile_seconds);
  // Default is 1 run with --quick, else 3.
  if (runs < 0) runs = quick ? 1 : 3;
  return Drive(runs, quick, verbose);
}
