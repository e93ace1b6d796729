// bench_datamgr_transfer: the data manager's uploads and downloads against
// the transfer clients called directly on the same bytes, side by side in one
// run, both through the appliance stand-in ("storage") on 127.0.0.1.
//
//   bench_datamgr_transfer [--quick] [--file-mib N] [--files N] [--runs N]
//                          [--work DIR]
//
// Scenarios: upload and download of one large file (1 GiB; --quick 16 MiB)
// and of a folder of small files (2,000 files of 1 to 8 KiB; --quick 100).
// The data manager's side runs CDvDataMgr::upload and ::download with the
// catalogue, planning and hub stand-ins behind it (the demo catalogue with
// its bulk folders), from the request until the last call of the progress
// function; its catalogue look-ups and the hub client's channel login are
// part of the time. The direct side calls ferryclient_data::Upload and
// ::Download with an empty progress function (blocking) over a channel of the
// hub client, from the channel's login until the call returns. A folder
// download is also measured as the data manager makes it, one blocking
// Download per file, without the catalogue.
//
// Every side runs five times (--quick once), the sides taking turns; the
// median and the best run count. Each client runs in a child process of its own, so that its peak
// memory (VmHWM) is its own. The files live in /dev/shm when it has room, so that both sides
// measure the transfer and not the disk; --work picks a folder. Prints MB/s, files/s, the ratio of
// the data manager to the direct call and each client's peak memory (targets: 0.90 or better for
// the large file, peak under 256 MiB). Asserts nothing about speed; fails only when a transfer
// fails or its bytes differ.
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QPair>
#include <QString>
#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/function.hpp>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KmOrdoMsg.pb.h"
#include "bench_files.h"
#include "datamgr/DvDataMgr.h"
#include "datamgr_service.pb.h"
#include "dvcommon/Spawn.h"
#include "ferryclient_data/ferryclient_data.h"
#include "hubclient/hubclient.h"
#include "hubclient/logger.h"
#include "pbrpc/pbrpc.h"
#include "standin/method.h"
#include "standin/process.h"
#include "testsupport/child_process.h"

namespace fs = boost::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

using bench::MakeFile;
using bench::PeakMemoryKib;
using bench::SameFile;
using bench::SameTree;
using testsupport::SelfPath;

constexpr char kToken[] = "bench-appliance-token";
constexpr char kUser[] = "surveyor";  // the demo catalogue's user
constexpr char kCompany[] = "KM001";  // and company
constexpr char kApplianceCode[] = "HV-A";
// Catalogue ids of the demo catalogue's bulk folders (catalogue.demo.bulk).
constexpr unsigned kLargeFileId = 300;
constexpr unsigned kManyFolderId = 14;
constexpr unsigned kIncomingFolderId = 15;
constexpr int kFolder = 1, kFile = 2;  // item kinds
constexpr unsigned kTimeoutMs = 120000;

// ---- test data ----

// The names of the catalogue's bulk folder "many".
std::string ManyName(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "file-%05d.dat", i);
  return name;
}

// A flat folder of files of 1 to 8 KiB named as the catalogue names them;
// returns its bytes.
uint64_t MakeFolder(const std::string& dir, int files) {
  uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    uint64_t size = 1024 + (static_cast<uint64_t>(i) * 2654435761u) % 7169;
    MakeFile(dir + "/" + ManyName(i), size, i + 7);
    total += size;
  }
  return total;
}

// ---- the client processes ----

struct Outcome {
  double seconds = 0;       // a run's time; over the runs: their median
  double best_seconds = 0;  // over the runs: the shortest
  int64_t peak_kib = -1;
};

// Where a client finds the stand-ins and the data.
struct ClientArgs {
  std::string side;     // "dm" or "direct"
  std::string verb;     // put, puttree, get, gettree, gettree-each
  std::string hub;      // the hub, catalogue and planning stand-in
  std::string storage;  // the appliance stand-in
  std::string work;
  int files = 0;
};

// The data manager's progress function: waits for the task's end and keeps
// the time of its last call.
class ProgressWatch {
 public:
  void operator()(const char*, int, int result, int percent) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = SteadyClock::now();

    ++calls_;
    if (result != 0 || percent == 100) {
      ended_ = true;
      result_ = result;
    }
    cv_.notify_all();
  }
  // The task's result once it ended and no call came for a while (a running
  // call may show 100 percent before the final one does), with the time of
  // its last call in *end; -1 when it did not end in time.
  int Wait(SteadyClock::time_point* end) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(30), [&] { return ended_; })) return -1;
    for (int seen = -1; seen != calls_;) {
      seen = calls_;
      cv_.wait_for(lock, std::chrono::milliseconds(300));
    }
    *end = last_;
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyClock::time_point last_;
  int calls_ = 0;
  bool ended_ = false;
  int result_ = 0;
};

int RunDataManager(const ClientArgs& a, Outcome* out) {
  if (!hubclient::StartHubClient(a.hub, nullptr)) {
    std::fprintf(stderr, "the hub client did not start\n");
    return 1;
  }
  pbrpc::RpcClient client;
  pbrpc::RpcChannel catalogue(&client, a.hub);
  CDvDataMgr& mgr = CDvDataMgr::GetSingleTon();
  if (mgr.initDataMgr(&catalogue, &catalogue, kToken, kUser, kCompany, kTimeoutMs) != 0) {
    std::fprintf(stderr, "initDataMgr failed\n");
    return 1;
  }
  auto watch = std::make_shared<ProgressWatch>();
  boost::function<void(const char*, int, int, int)> progress =
      [watch](const char* id, int direction, int result, int percent) {
        (*watch)(id, direction, result, percent);
      };
  const QString local = QString::fromStdString(a.work + "/local");
  const QString down = QString::fromStdString(a.work + "/down-dm");
  QDir().mkpath(down);
  const auto t0 = SteadyClock::now();
  bool queued = false;
  if (a.verb == "put" || a.verb == "puttree") {
    // Windows separators, as hosts give them.
    const QString path = QDir::toNativeSeparators(local) + "\\" +
                         (a.verb == "put" ? QString("large.bin") : QString("many"));
    queued = mgr.upload(path, qMakePair(kFolder, kIncomingFolderId), 0xFFFFFFFFu, true, progress);
  } else if (a.verb == "get") {
    queued = mgr.download(down, qMakePair(kFile, kLargeFileId), true, progress);
  } else if (a.verb == "gettree") {
    queued = mgr.download(down, qMakePair(kFolder, kManyFolderId), true, progress);
  }
  if (!queued) {
    std::fprintf(stderr, "the data manager queued nothing for %s\n", a.verb.c_str());
    return 1;
  }
  SteadyClock::time_point end;
  const int result = watch->Wait(&end);
  if (result != 0) {
    std::fprintf(stderr, "the data manager's %s ended with %d\n", a.verb.c_str(), result);
    return 1;
  }
  out->seconds = std::chrono::duration<double>(end - t0).count();
  return 0;
}

int RunDirect(const ClientArgs& a, Outcome* out) {
  if (!hubclient::StartHubClient(a.hub, nullptr)) {
    std::fprintf(stderr, "the hub client did not start\n");
    return 1;
  }
  hubclient::Logger& log = hubclient::Logger::Instance(true);
  if (!ferryclient_data::StartFerryClientData(
          5, 5, [&log](int priority, const std::string& text) { log.log(priority, text); })) {
    std::fprintf(stderr, "StartFerryClientData failed\n");
    return 1;
  }
  // The authorisation messages as the data manager fills them.
  datamgrserver::UploadAuthMsg upAuth;
  upAuth.set_type(0);
  upAuth.set_user_name(kUser);
  upAuth.set_flag(true);
  upAuth.set_mode(1);
  upAuth.set_folder_id(kIncomingFolderId);
  datamgrserver::DownloadAuthMsg downAuth;
  downAuth.set_type(0);
  downAuth.set_user_name(kUser);

  const std::string local = a.work + "/local", down = a.work + "/down-direct";
  fs::create_directories(down);
  const auto t0 = SteadyClock::now();
  int err = -1;
  boost::shared_ptr<pbrpc::RpcChannel> channel = hubclient::NewChannel(a.storage, kToken, err);
  if (!channel) {
    std::fprintf(stderr, "no channel to the appliance (%d)\n", err);
    return 1;
  }
  int result = -1;
  const ferryclient_data::DataProgressCallback blocking;
  if (a.verb == "put") {
    result = ferryclient_data::Upload(channel, "disk-a/direct/large.bin", local + "/large.bin",
                                      false, blocking, &upAuth, nullptr);
  } else if (a.verb == "puttree") {
    result = ferryclient_data::Upload(channel, "disk-a/direct/many", local + "/many", false,
                                      blocking, &upAuth, nullptr);
  } else if (a.verb == "get") {
    result = ferryclient_data::Download(channel, "disk-a/large/large.bin", down + "/large.bin",
                                        false, blocking, &downAuth, nullptr);
  } else if (a.verb == "gettree") {
    result = ferryclient_data::Download(channel, "disk-a/many", down + "/many", false, blocking,
                                        &downAuth, nullptr);
  } else if (a.verb == "gettree-each") {
    fs::create_directories(down + "/many");
    result = 0;
    for (int i = 0; i < a.files && result == 0; ++i) {
      result = ferryclient_data::Download(channel, "disk-a/many/" + ManyName(i),
                                          down + "/many/" + ManyName(i), false, blocking, &downAuth,
                                          nullptr);
    }
  }
  out->seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  hubclient::ReleaseChannel(a.storage);
  channel.reset();
  ferryclient_data::EndFerryClientData();
  if (result != 0) {
    std::fprintf(stderr, "the direct %s ended with %d\n", a.verb.c_str(), result);
    return 1;
  }
  return 0;
}

int RunClient(const ClientArgs& a) {
  Outcome out;
  const int rc = a.side == "dm" ? RunDataManager(a, &out) : RunDirect(a, &out);
  if (rc == 0) {
    out.peak_kib = PeakMemoryKib();
    std::printf("RESULT %.6f %" PRId64 "\n", out.seconds, out.peak_kib);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The facade singleton and the hub client end their threads at exit in an
  // order that logs into what is gone already; the work is done and
  // reported, so leave without the destructors.
  std::_Exit(rc);
}

// ---- the driver ----

bool RunChild(const ClientArgs& a, Outcome* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  dvcommon::SpawnOptions options;
  options.argv = {SelfPath(), "--client", a.side, a.verb,
                  a.hub,      a.storage,  a.work, std::to_string(a.files)};
  options.workingDir = a.work + "/run";
  options.stdoutFd = fds[1];
  const pid_t pid = dvcommon::spawnProcess(options);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  const auto status = dvcommon::waitExit(pid, std::chrono::hours(1));
  const size_t at = text.find("RESULT ");
  if (!status || !status->exited || status->code != 0 || at == std::string::npos) return false;
  std::istringstream in(text.substr(at + 7));
  in >> out->seconds >> out->peak_kib;
  return true;
}

struct Row {
  std::string scenario, side;
  Outcome outcome;
  uint64_t bytes = 0;
  int files = 0;
  const Outcome* direct = nullptr;  // the direct row it is compared with
};

void Print(const std::vector<Row>& rows) {
  std::printf("\n%-16s %-24s %7s %8s %8s %8s %7s %7s %7s %8s\n", "scenario", "side", "MB",
              "seconds", "MB/s", "files/s", "ratio", "best s", "ratio", "peak MiB");
  for (const auto& r : rows) {
    const Outcome& o = r.outcome;
    char files[32] = "-", ratio[32] = "-", best_ratio[32] = "-";
    if (r.files) std::snprintf(files, sizeof(files), "%.0f", r.files / o.seconds);
    if (r.direct) {
      std::snprintf(ratio, sizeof(ratio), "%.3f", r.direct->seconds / o.seconds);
      std::snprintf(best_ratio, sizeof(best_ratio), "%.3f",
                    r.direct->best_seconds / o.best_seconds);
    }
    std::printf("%-16s %-24s %7.1f %8.3f %8.1f %8s %7s %7.3f %7s %8.1f\n", r.scenario.c_str(),
                r.side.c_str(), r.bytes / 1e6, o.seconds, r.bytes / 1e6 / o.seconds, files, ratio,
                o.best_seconds, best_ratio, o.peak_kib / 1024.0);
  }
  std::printf(
      "\nMB = 10^6 bytes; seconds, MB/s, files/s = median of the runs; best s = the shortest "
      "run;\nratio = rate / rate of the scenario's direct one call, of the medians and of the "
      "best runs\n(target for the data manager: 0.90 or better for the large file);\npeak = "
      "highest VmHWM of the client process over the runs (target under 256 MiB).\n");
}

int RunDriver(bool quick, uint64_t file_mib, int files, int runs, const std::string& given_work) {
  const uint64_t file_bytes = file_mib << 20;
  // Room for the large file four times over (source, local copy, two
  // results).
  const bench::WorkFolder work_folder(given_work, "bench-datamgr-transfer", 4 * file_bytes);
  const std::string& work = work_folder.path();
  const std::string root = work + "/storage", local = work + "/local";
  for (const auto& d : {root + "/disk-a/incoming", root + "/disk-a/direct", local, work + "/run"}) {
    fs::create_directories(d);
  }

  std::printf("bench_datamgr_transfer%s: one file of %" PRIu64
              " MiB, a folder of %d files, %d run%s of each side\n",
              quick ? " --quick" : "", file_mib, files, runs, runs == 1 ? "" : "s");
  std::printf("making the data in %s ...\n", work.c_str());
  std::fflush(stdout);
  MakeFile(root + "/disk-a/large/large.bin", file_bytes, 1);
  fs::copy_file(root + "/disk-a/large/large.bin", local + "/large.bin");
  const uint64_t folder_bytes = MakeFolder(root + "/disk-a/many", files);
  MakeFolder(local + "/many", files);

  // The hub, the catalogue and the planning service in one process, the
  // appliance in another (a channel to the hub's own address would be the
  // hub client's server channel).
  standin::StandinProcess hub(
      {"hub", "catalogue", "planning"},
      {"--set", "catalogue.demo=1", "--set", "catalogue.demo.bulk=" + std::to_string(files),
       "--set", "standin.record=0"});
  standin::StandinProcess storage({"storage"},
                                  {"--set", std::string("storage.token=") + kToken, "--set",
                                   "filetransfer.root=" + root, "--set", "standin.record=0"});
  if (!hub.Start() || !storage.Start()) {
    std::fprintf(stderr, "bench_datamgr_transfer: cannot start %s\n",
                 standin::StandinProcess::ExecutablePath().c_str());
    return 1;
  }
  KmOrdo::GetHalvoInfoRsp appliance;
  appliance.mutable_return_()->set_result(0);
  appliance.mutable_boxlist()->set_ip(storage.address());
  appliance.mutable_boxlist()->mutable_nameunit()->set_code(kApplianceCode);
  appliance.mutable_boxlist()->set_type(1);
  if (hub.control().Respond(standin::Method(&KmOrdo::KmOrdoServer::getHalvoInfo), appliance,
                            {{"code", kApplianceCode}}) < 0) {
    std::fprintf(stderr, "bench_datamgr_transfer: the planning stand-in refused the appliance\n");
    return 1;
  }

  struct Scenario {
    const char* name;
    const char* verb;
    bool folder;
    // Compared after each run: (source, what the data manager made), and
    // the direct side's result beside the same source.
    std::string source, dm_result, direct_result;
  };
  const std::vector<Scenario> scenarios = {
      {"upload 1 file", "put", false, local + "/large.bin", root + "/disk-a/incoming/large.bin",
       root + "/disk-a/direct/large.bin"},
      {"download 1 file", "get", false, root + "/disk-a/large/large.bin",
       work + "/down-dm/large.bin", work + "/down-direct/large.bin"},
      {"upload folder", "puttree", true, local + "/many", root + "/disk-a/incoming/many",
       root + "/disk-a/direct/many"},
      {"download folder", "gettree", true, root + "/disk-a/many", work + "/down-dm/many",
       work + "/down-direct/many"},
  };
  ClientArgs args;
  args.hub = hub.address();
  args.storage = storage.address();
  args.work = work;
  args.files = files;
  std::vector<Row> rows;
  rows.reserve(3 * scenarios.size());
  auto check = [](const Scenario& s, const std::string& result, const char* side) {
    const bool same = s.folder ? SameTree(s.source, result) : SameFile(s.source, result);
    if (!same)
      std::fprintf(stderr, "bench_datamgr_transfer: %s %s: the bytes differ\n", side, s.name);
    boost::system::error_code ec;
    fs::remove_all(result, ec);
    return same;
  };
  for (const auto& s : scenarios) {
    std::printf("%s ...\n", s.name);
    std::fflush(stdout);
    std::vector<std::pair<std::string, std::string>> sides = {{"direct", "direct, one call"},
                                                              {"dm", "data manager"}};
    if (std::strcmp(s.verb, "gettree") == 0) {
      sides.insert(sides.begin() + 1, {"direct-each", "direct, a call per file"});
    }
    const size_t first = rows.size();
    for (const auto& side : sides) {
      Row row;
      row.scenario = s.name;
      row.side = side.second;
      row.bytes = s.folder ? folder_bytes : file_bytes;
      row.files = s.folder ? files : 0;
      rows.push_back(row);
    }
    // The sides take turns, so that a change of the machine's load falls on
    // both; each side's median run counts.
    std::vector<std::vector<double>> times(sides.size());
    for (int run = 0; run < runs; ++run) {
      for (size_t k = 0; k < sides.size(); ++k) {
        const std::string& side = sides[k].first;
        args.side = side == "dm" ? "dm" : "direct";
        args.verb = side == "direct-each" ? "gettree-each" : s.verb;
        Outcome o;
        if (!RunChild(args, &o)) {
          std::fprintf(stderr, "bench_datamgr_transfer: %s of \"%s\" failed\n",
                       sides[k].second.c_str(), s.name);
          return 1;
        }
        if (!check(s, side == "dm" ? s.dm_result : s.direct_result, sides[k].second.c_str())) {
          return 1;
        }
        times[k].push_back(o.seconds);
        Outcome& kept = rows[first + k].outcome;
        kept.peak_kib = std::max(kept.peak_kib, o.peak_kib);
      }
    }
    for (size_t k = 0; k < sides.size(); ++k) {
      std::sort(times[k].begin(), times[k].end());
      rows[first + k].outcome.seconds = times[k][times[k].size() / 2];
      rows[first + k].outcome.best_seconds = times[k].front();
      if (k > 0) rows[first + k].direct = &rows[first].outcome;
    }
  }
  Print(rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 7 && args[0] == "--client") {
    ClientArgs a;
    a.side = args[1];
    a.verb = args[2];
    a.hub = args[3];
    a.storage = args[4];
    a.work = args[5];
    a.files = std::stoi(args[6]);
    return RunClient(a);
  }
  bool quick = false;
  uint64_t file_mib = 1024;
  int files = 2000;
  int runs = 5;
  std::string work;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
      file_mib = 16;
      files = 100;
      runs = 1;
    } else if (args[i] == "--file-mib" && i + 1 < args.size()) {
      file_mib = std::stoull(args[++i]);
    } else if (args[i] == "--files" && i + 1 < args.size()) {
      files = std::stoi(args[++i]);
    } else if (args[i] == "--runs" && i + 1 < args.size()) {
      runs = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--work" && i + 1 < args.size()) {
      work = args[++i];
    } else {
      std::cerr << "usage: bench_datamgr_transfer [--quick] [--file-mib N] [--files N] "
                   "[--runs N] [--work DIR]\n";
      return 2;
    }
  }
  return RunDriver(quick, file_mib, files, runs, work);
}
