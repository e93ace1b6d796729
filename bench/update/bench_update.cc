// bench_update: one large package fetched by the real updater program
// (mode download) and, in the same run, by ferryclient_general::Download
// directly, both from the stand-in update server over 127.0.0.1.
//
//   bench_update [--quick] [--mib N] [--runs N] [--work DIR]
//
// The package is 1 GiB (--quick 64 MiB), in memory (/dev/shm) when it has
// room. Each side runs in a process of its own and is timed by this driver
// from its start (program start, hub channel login, general-share request,
// transfer): the direct client until Download returns, the updater until its
// rate service reports 100 percent (asked every 10 ms over one channel).
// The updater is then ended: its pauses before and after the package run
// are not part of the transfer. Prints MB/s, the ratio of the updater to the
// direct rate and each process's peak memory (VmHWM), medians of the runs.
// Asserts nothing about speed; fails when a transfer fails or its size
// differs.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RateService.pb.h"
#include "dvcommon/ProcStat.h"
#include "ferryclient_general/ferryclient_general.h"
#include "hubclient/hubclient.h"
#include "pbrpc/pbrpc.h"
#include "standin/process.h"
#include "testsupport/child_process.h"
#include "testsupport/net.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kToken[] = "bench-token-6b1f0d";
constexpr char kPackage[] = "bench-package.run";

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// A package that runs and ends at once, filled up to bytes.
void makePackage(const std::string& path, int64_t bytes) {
  const std::string head = "#!/bin/sh\nexit 0\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t left = bytes - static_cast<int64_t>(head.size()); left > 0;) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    const auto n =
        static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    out.write(block.data(), n);
    left -= n;
  }
}

// ---- the direct client (a child process of the driver) ----

int runDirect(const std::string& server, const std::string& local) {
  hubclient::StartHubClient4Dll();
  int err = 0;
  const auto channel = hubclient::NewChannel(server, kToken, err);
  if (!channel || !ferryclient_general::StartFerryClientData(5, 5, TransferLogCallback())) {
    std::fprintf(stderr, "bench_update: no channel (%d) or no transfer client\n", err);
    return 1;
  }
  const int result = ferryclient_general::Download(
      channel, kPackage, local, false, TransferProgressCallback(), nullptr, nullptr, false);
  std::printf("DONE %d\n", result);
  std::fflush(stdout);
  const int64_t peak = dvcommon::readProcStatusKib(::getpid(), "VmHWM:");
  ferryclient_general::EndFerryClientData();
  hubclient::ReleaseChannel(server);
  hubclient::EndHubClient4Dll();
  std::printf("PEAK %" PRId64 "\n", peak);
  std::fflush(stdout);
  return result == 0 ? 0 : 1;
}

// ---- the driver ----

struct Outcome {
  double seconds = 0;
  int64_t peakKib = -1;
};

// How long a transfer may take before the run counts as failed.
constexpr int kTransferLimitMs = 600 * 1000;

bool timeDirect(const std::string& server, const std::string& work, int64_t bytes, Outcome* o) {
  const std::string local = work + "/direct.bin";
  testsupport::ChildProcess child;
  testsupport::ChildOptions options;
  options.argv = {testsupport::SelfPath(), "--direct", server, local};
  options.workingDir = work;
  const auto t0 = Clock::now();
  if (!child.Start(options)) return false;
  const std::string done =
      child.ReadTagged(testsupport::Stream::kStdout, "DONE ", kTransferLimitMs).value_or("");
  o->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o->peakKib = std::atoll(child.ReadTagged(testsupport::Stream::kStdout, "PEAK ", kTransferLimitMs)
                              .value_or("-1")
                              .c_str());
  const bool ok = done == "0" && fileSize(local) == bytes;
  fs::remove(local);
  return ok;
}

bool timeUpdater(const std::string& server, const std::string& work, int port, int64_t bytes,
                 Outcome* o) {
  const std::string target = work + "/updater-target.run";
  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, "127.0.0.1:" + std::to_string(port));
  rateinfoserver::RateInfoServerService_Stub stub(&channel);
  testsupport::ChildProcess child;
  testsupport::ChildOptions options;
  options.argv = {
      testsupport::BinPath("update"),   "download", server, kToken, kPackage, target, "bench-app",
      "0.0.0.0:" + std::to_string(port)};
  options.workingDir = work;
  options.environment = testsupport::EnvironmentWith({"QT_QPA_PLATFORM=offscreen"});
  options.stdoutTo = testsupport::Output::kNull;
  const auto t0 = Clock::now();
  if (!child.Start(options)) return false;
  bool ok = false;
  for (;;) {
    rateinfoserver::RateInfoMsgReq req;
    req.set_appid("bench-app");
    rateinfoserver::RateInfoMsgRsp rsp;
    pbrpc::RpcController cntl;
    cntl.SetTimeout(2000);
    stub.GetRateInfo(&cntl, &req, &rsp, nullptr);
    if (!cntl.Failed() && rsp.state() != 0) break;
    if (!cntl.Failed() && rsp.persent() == 100) {
      ok = true;
      break;
    }
    if (std::chrono::duration<double>(Clock::now() - t0).count() * 1000 > kTransferLimitMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  o->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o->peakKib = dvcommon::readProcStatusKib(child.pid(), "VmHWM:");
  ok = ok && std::max(fileSize(target), fileSize(target + ".tmp")) == bytes;
  // The transfer is over; the pauses around the package run are not timed.
  child.End();
  fs::remove(target);
  fs::remove(target + ".tmp");
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--direct") return runDirect(argv[2], argv[3]);

  int64_t mib = 1024;
  int runs = 3;
  std::string work;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      mib = 64;
      runs = 1;
    } else if (a == "--mib" && i + 1 < argc) {
      mib = std::atoll(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    }
  }
  const int64_t bytes = mib << 20;
  if (work.empty()) {
    struct statvfs shm;
    const bool room =
        ::statvfs("/dev/shm", &shm) == 0 &&
        static_cast<int64_t>(shm.f_bavail) * static_cast<int64_t>(shm.f_frsize) > 3 * bytes;
    work = (room ? fs::path("/dev/shm") : fs::current_path()) /
           ("bench-update-" + std::to_string(::getpid()));
  }
  fs::create_directories(work + "/server");
  makePackage(work + "/server/" + kPackage, bytes);

  standin::StandinProcess standin(
      {"hub", "update"},
      {"--set", "update.packages=" + work + "/server", "--set", "standin.record=0"});
  if (!standin.Start()) {
    std::fprintf(stderr, "bench_update: cannot start the stand-in\n");
    return 1;
  }
  std::printf("bench_update: a %" PRId64
              " MiB package from the stand-in update server over 127.0.0.1, %d run(s)\n",
              mib, runs);
  std::vector<double> direct, updater;
  int64_t directPeak = 0, updaterPeak = 0;
  bool ok = true;
  for (int run = 0; run < runs && ok; ++run) {
    Outcome d, u;
    ok = timeDirect(standin.address(), work, bytes, &d) &&
         timeUpdater(standin.address(), work, testsupport::FreeLoopbackPort(), bytes, &u);
    if (!ok) break;
    direct.push_back(mib * 1.048576 / d.seconds);
    updater.push_back(mib * 1.048576 / u.seconds);
    directPeak = std::max(directPeak, d.peakKib);
    updaterPeak = std::max(updaterPeak, u.peakKib);
    std::printf("  run %d: direct %.1f MB/s, updater %.1f MB/s\n", run + 1, direct.back(),
                updater.back());
  }
  fs::remove_all(work);
  if (!ok) {
    std::fprintf(stderr, "bench_update: a transfer failed\n");
    return 1;
  }
  const double d = median(direct), u = median(updater);
  std::printf("%-38s %10s %12s\n", "", "MB/s", "peak memory");
  std::printf("%-38s %10.1f %9.1f MiB\n", "ferryclient_general::Download", d, directPeak / 1024.0);
  std::printf("%-38s %10.1f %9.1f MiB\n", "update (mode download)", u, updaterPeak / 1024.0);
  std::printf(
      "updater / direct: %.2f (target 0.9 or better); updater peak %.1f MiB (target under 256)\n",
      u / d, updaterPeak / 1024.0);
  return 0;
}
