// bench_transfer: ferryclient against a plain TCP copy of the same bytes, both
// over 127.0.0.1, side by side in one run.
//
//   bench_transfer [--quick] [--file-mib N] [--files N] [--work DIR]
//
// The files live in memory (/dev/shm) when it has room, so that both sides
// measure the transfer and not the disk's write-back; --work picks a folder.
// Scenarios: download and upload of one large file (1 GiB; --quick 64 MiB)
// and of a tree of small files (10,000 files of 1 to 8 KiB; --quick 500).
// The ferryclient side runs through the "filetransfer" stand-in process, the
// plain copy through transfer_plain_peer. Each client runs in a child
// process of its own, so that its peak memory (VmHWM) is its own. Prints
// MB/s, files/s, the ratio to the plain copy and the client's peak memory.
// Asserts nothing about speed; fails only when a transfer fails or its
// bytes differ.
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "ferryclient/ferryclient.h"
#include "filetransfer_service.pb.h"
#include "pbrpc/pbrpc.h"
#include "plain_copy.h"
#include "standin/process.h"
#include "testsupport/child_process.h"

namespace fs = boost::filesystem;

namespace {

using bench::MakeFile;
using bench::PeakMemoryKib;
using bench::SameFile;
using bench::SameTree;

// ---- test data ----

// A tree of files of 1 to 8 KiB in 100 folders; returns its bytes.
uint64_t MakeTree(const std::string& root, int files) {
  // Running sum of the sizes handed to MakeFile, so the driver knows the tree's byte count without
  // walking the folders.
  uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    // The multiply runs in 64 bits and the remainder stays in 0..7168, so each size falls in
    // 1024..8192 bytes; for example, i = 0 gives 1024 and i = 1 gives 1024 + 5976 = 7000.
    uint64_t size = 1024 + (static_cast<uint64_t>(i) * 2654435761u) % 7169;
    // Files go round-robin into d0..d99 (file 123 lands in d23/f123.dat), and each file gets its
    // own last argument, i + 7.
    MakeFile(root + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".dat", size,
             i + 7);
    total += size;
  }
  return total;
}

// ---- the client process ----

struct Outcome {
  double seconds = 0;
  // -1 marks "no count yet"; RunClient returns 1 while it stays negative, for example for an
  // unknown verb on the plain side.
  int64_t bytes = -1;
  int64_t files = 0;
  int64_t peak_kib = -1;
};

// Runs one scenario in this process (a child of the driver).
//   ferry <address> <verb> <remote> <local>    verb: get, put, gettree, puttree
//   plain <port> <verb> <remote> <local>
int RunClient(const std::vector<std::string>& a) {
  // Expects exactly five entries; main only calls this when "--client" is followed by five
  // arguments.
  const std::string& kind = a[0];
  const std::string& where = a[1];
  const std::string& verb = a[2];
  const std::string& remote = a[3];
  const std::string& local = a[4];
  Outcome out;
  auto t0 = std::chrono::steady_clock::now();
  if (kind == "plain") {
    int port = std::atoi(where.c_str());
    if (verb == "get") out.bytes = plain_copy::Get(port, remote, local);
    if (verb == "put") out.bytes = plain_copy::Put(port, local, remote);
    if (verb == "gettree") out.bytes = plain_copy::GetTree(port, remote, local, &out.files);
    if (verb == "puttree") out.bytes = plain_copy::PutTree(port, local, remote, &out.files);
    // On the plain side the whole call is timed, with no separate setup phase.
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } else {
    pbrpc::RpcClient client;
    auto channel = boost::make_shared<pbrpc::RpcChannel>(&client, where);
    filetransfer::FileTransferService_Stub stub(channel.get());
    // Started before the transfer call and ended right after it, so both happen inside the timed
    // child process.
    ferryclient::StartFerryClient(nullptr, 5, 5, TransferLogCallback());
    const std::string id = "bench-" + verb;
    pbrpc::RpcController cntl;
    int created = -1;
    if (verb == "get" || verb == "gettree") {
      filetransfer::StartDownloadReq req;
      filetransfer::StartDownloadRsp rsp;
      req.set_path(remote);
      req.set_id(id);
      stub.StartDownload(&cntl, &req, &rsp, nullptr);
      created = cntl.Failed() ? -1 : rsp.result();
    } else {
      filetransfer::StartUploadReq req;
      filetransfer::StartUploadRsp rsp;
      req.set_path(remote);
      req.set_id(id);
      // 1 asks for a tree upload and 0 for a single file; only "puttree" picks 1.
      req.set_type(verb == "puttree" ? 1 : 0);
      stub.StartUpload(&cntl, &req, &rsp, nullptr);
      created = cntl.Failed() ? -1 : rsp.result();
    }
    if (created != 0) {
      std::fprintf(stderr, "bench_transfer: the stand-in refused the task (%d)\n", created);
      return 1;
    }
    // The clock restarts here, so on the ferry side task creation and client start-up are left out
    // of the time.
    t0 = std::chrono::steady_clock::now();
    int result = verb == "get" || verb == "gettree"
                     ? ferryclient::Download(channel, id, local, false, TransferProgressCallback())
                     : ferryclient::Upload(channel, id, local, TransferProgressCallback());
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ferryclient::EndFerryClient();
    if (result != 0) {
      std::fprintf(stderr, "bench_transfer: transfer failed with %d\n", result);
      return 1;
    }
    // A zero here keeps the exit code at 0; rates come from the byte count the driver computed
    // when it made the data.
    out.bytes = 0;  // counted by the driver
  }
  out.peak_kib = PeakMemoryKib();
  // The one line RunChild looks for: seconds, bytes, files and peak KiB, separated by spaces, in
  // the order RunChild reads them back.
  std::printf("RESULT %.6f %" PRId64 " %" PRId64 " %" PRId64 "\n", out.seconds, out.bytes,
              out.files, out.peak_kib);
  return out.bytes < 0 ? 1 : 0;
}

// ---- the driver ----

bool RunChild(const std::vector<std::string>& client_args, Outcome* out) {
  testsupport::ChildOptions options;
  // The child is this same binary; "--client" plus the five scenario arguments makes main see six
  // arguments and branch to RunClient.
  options.argv = {testsupport::SelfPath(), "--client"};
  options.argv.insert(options.argv.end(), client_args.begin(), client_args.end());
  testsupport::ChildProcess child;
  if (!child.Start(options)) return false;
  const dvcommon::ExitStatus status = child.Finish(-1);
  const std::string text = child.ReadRest(testsupport::Stream::kStdout, 0);
  size_t at = text.find("RESULT ");
  // A nonzero exit, a signal or a missing RESULT line all count as failure, and then out is left
  // untouched.
  if (!status.exited || status.code != 0 || at == std::string::npos) return false;
  // Skips the seven characters of "RESULT " and reads the fields in the order RunClient printed
  // them.
  std::istringstream in(text.substr(at + 7));
  in >> out->seconds >> out->bytes >> out->files >> out->peak_kib;
  return true;
}

// The plain copy's peer, ended with the driver.
struct PlainPeer {
  testsupport::ChildProcess process;
  int port = 0;
  bool Start(const std::string& root) {
    testsupport::ChildOptions options;
    options.argv = {testsupport::BinPath("transfer_plain_peer"), root};
    // The peer reports its listening port on stdout as a "PORT " line; if none arrives, port stays
    // 0 and Start fails.
    if (!process.Start(options)) return false;
    const std::optional<std::string> got =
        process.ReadTagged(testsupport::Stream::kStdout, "PORT ", 10000);
    port = got ? std::atoi(got->c_str()) : 0;
    return port > 0;
  }
};

struct Row {
  std::string name;
  Outcome ferry, plain;
  // Set by the driver from the generated data, so ferry and plain rates share one denominator.
  uint64_t bytes;
  int64_t files;
};

void Print(const std::vector<Row>& rows) {
  std::printf("\n%-22s %-6s %10s %9s %10s %10s %9s %10s\n", "scenario", "side", "MB", "seconds",
              "MB/s", "files/s", "ratio", "peak MiB");
  for (const auto& r : rows) {
    for (int side = 0; side < 2; ++side) {
      const Outcome& o = side == 0 ? r.ferry : r.plain;
      // Rate in 10^6 bytes per second; for example, 64 MiB (67,108,864 bytes) in 0.5 s gives 134.2
      // MB/s.
      double mbps = r.bytes / 1e6 / o.seconds;
      double plain_mbps = r.bytes / 1e6 / r.plain.seconds;
      std::printf("%-22s %-6s %10.1f %9.3f %10.1f %10s %9s %10.1f\n", r.name.c_str(),
                  side == 0 ? "ferry" : "plain", r.bytes / 1e6, o.seconds, mbps,
                  r.files ? std::to_string(static_cast<int64_t>(r.files / o.seconds)).c_str() : "-",
                  side == 0 ? (std::to_string(mbps / plain_mbps).substr(0, 5)).c_str() : "1",
                  o.peak_kib / 1024.0);
    }
  }
  std::printf(
      "\nMB = 10^6 bytes; ratio = ferry rate / plain copy rate; peak = VmHWM of the client "
      "process.\n");
}

int RunDriver(bool quick, uint64_t file_mib, int files, const std::string& given_work) {
  // MiB to bytes; for example, 64 << 20 = 67,108,864.
  const uint64_t file_bytes = file_mib << 20;
  // Room for the large file five times over (three sources, two results).
  const bench::WorkFolder work_folder(given_work, "bench-transfer", 5 * file_bytes);
  const std::string& work = work_folder.path();
  const std::string server = work + "/server", plain = work + "/plain", client = work + "/client";
  for (const auto& d : {server, plain, client}) fs::create_directories(d);

  std::printf("bench_transfer%s: one file of %" PRIu64 " MiB, a tree of %d files\n",
              quick ? " --quick" : "", file_mib, files);
  std::printf("making the data in %s ...\n", work.c_str());
  std::fflush(stdout);
  MakeFile(server + "/big.bin", file_bytes, 1);
  // The plain peer's root and the client's upload source get byte-identical copies of the one
  // generated file.
  fs::copy_file(server + "/big.bin", plain + "/big.bin");
  fs::copy_file(server + "/big.bin", client + "/up.bin");
  const uint64_t tree_bytes = MakeTree(server + "/tree", files);
  // Same count and same per-file arguments as the server tree, so all three trees match and
  // tree_bytes holds for each.
  MakeTree(plain + "/tree", files);
  MakeTree(client + "/uptree", files);

  standin::StandinProcess standin(
      {"filetransfer"}, {"--set", "filetransfer.root=" + server, "--set", "standin.record=0"});
  if (!standin.Start()) {
    std::fprintf(stderr, "bench_transfer: cannot start %s\n",
                 standin::StandinProcess::ExecutablePath().c_str());
    return 1;
  }
  PlainPeer peer;
  if (!peer.Start(plain)) {
    std::fprintf(stderr, "bench_transfer: cannot start transfer_plain_peer\n");
    return 1;
  }
  const std::string addr = standin.address();
  const std::string port = std::to_string(peer.port);

  struct Scenario {
    const char* name;
    const char* verb;
    const char* remote_ferry;
    const char* remote_plain;
    std::string local_ferry, local_plain;
    // Only the ferry result is checked against its source; the plain copy's output is removed
    // without a comparison.
    std::string check_a, check_b;  // compared after the ferry run
    bool tree;
    // Removing these after each scenario keeps the folder within the room reserved for three
    // sources and two results.
    std::vector<std::string> results;  // removed once compared
  };
  std::vector<Scenario> scenarios = {
      {"download 1 file",
       "get",
       "big.bin",
       "big.bin",
       client + "/down-ferry.bin",
       client + "/down-plain.bin",
       server + "/big.bin",
       client + "/down-ferry.bin",
       false,
       {client + "/down-ferry.bin", client + "/down-plain.bin"}},
      {"upload 1 file",
       "put",
       "up-ferry.bin",
       "up-plain.bin",
       client + "/up.bin",
       client + "/up.bin",
       client + "/up.bin",
       server + "/up-ferry.bin",
       false,
       {server + "/up-ferry.bin", plain + "/up-plain.bin"}},
      {"download tree",
       "gettree",
       "tree",
       "tree",
       client + "/tree-ferry",
       client + "/tree-plain",
       server + "/tree",
       client + "/tree-ferry",
       true,
       {client + "/tree-ferry", client + "/tree-plain"}},
      {"upload tree",
       "puttree",
       "uptree-ferry",
       "uptree-plain",
       client + "/uptree",
       client + "/uptree",
       client + "/uptree",
       server + "/uptree-ferry",
       true,
       {server + "/uptree-ferry", plain + "/uptree-plain"}},
  };
  std::vector<Row> rows;
  for (const auto& s : scenarios) {
    Row row;
    row.name = s.name;
    row.bytes = s.tree ? tree_bytes : file_bytes;
    row.files = s.tree ? files : 0;
    std::printf("%s ...\n", s.name);
    std::fflush(stdout);
    // The plain copy runs before the ferry client in every scenario, each in a fresh child
    // process.
    if (!RunChild({"plain", port, s.verb, s.remote_plain, s.local_plain}, &row.plain)) {
      std::fprintf(stderr, "bench_transfer: plain copy of \"%s\" failed\n", s.name);
      return 1;
    }
    if (!RunChild({"ferry", addr, s.verb, s.remote_ferry, s.local_ferry}, &row.ferry)) {
      std::fprintf(stderr, "bench_transfer: ferryclient \"%s\" failed\n", s.name);
      return 1;
    }
    bool same = s.tree ? SameTree(s.check_a, s.check_b) : SameFile(s.check_a, s.check_b);
    if (!same) {
      std::fprintf(stderr, "bench_transfer: \"%s\": the bytes differ\n", s.name);
      return 1;
    }
    // remove_all handles both single files and whole result trees.
    for (const auto& r : s.results) fs::remove_all(r);
    rows.push_back(row);
  }
  Print(rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Any other argument list, including "--client" with the wrong count, is parsed as driver
  // options.
  if (!args.empty() && args[0] == "--client" && args.size() == 6) {
    return RunClient(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  bool quick = false;
  uint64_t file_mib = 1024;
  int files = 10000;
  std::string work;
  for (size_t i = 0; i < args.size(); ++i) {
    // "--quick" sets both sizes, so its position matters: a later --file-mib or --files overrides
    // it, and a later --quick resets them.
    if (args[i] == "--quick") {
      quick = true;
      file_mib = 64;
      files = 500;
    } else if (args[i] == "--file-mib" && i + 1 < args.size()) {
      file_mib = std::stoull(args[++i]);
    } else if (args[i] == "--files" && i + 1 < args.size()) {
      files = std::stoi(args[++i]);
    } else if (args[i] == "--work" && i + 1 < args.size()) {
      work = args[++i];
    } else {
      std::cerr << "usage: bench_transfer [--quick] [--file-mib N] [--files N] [--work DIR]\n";
      return 2;
    }
  }
  return RunDriver(quick, file_mib, files, work);
}
