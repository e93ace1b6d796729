// What the updater's tests share: the real updater program started as a
// child with the probe preloaded (update_probe.cpp: fake clock, windows),
// the stand-in update server with a folder of packages, and packages made
// for a test.
//
// Folders of a test: <root>/Apps/KelmoraNet is the updater's current folder
// (the product folder), <root>/Apps the folder of its flag and notes files,
// <root>/server the packages the stand-in serves, <root>/install the folder
// the packages are fetched into.
#pragma once

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/ProcStat.h"
#include "filetransfer_service.pb.h"
#include "general_share_service.pb.h"
#include "hubserver_service.pb.h"
#include "releasewatch/command_line.h"
#include "standin/fixture.h"
#include "standin/process.h"
#include "testsupport/child_process.h"
#include "testsupport/wait.h"

namespace updatertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLoginChannel = standin::Method(&hubserver::HubServerService::LoginChannel);
constexpr auto kShareDownload = standin::Method(&generalshare::DataShareService::Download);
constexpr auto kDownloadChunk = standin::Method(&filetransfer::FileTransferService::DownloadChunk);

// The preloaded libraries of the updater under test: the probe, after the
// AddressSanitizer runtime in that build (the runtime must come first in
// the list of a program built with it; this test program's own copy is
// the one the updater was linked with).
inline std::string preloadedLibraries(const std::string& probe) {
#if defined(__SANITIZE_ADDRESS__)
  std::string runtime;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("/libasan.so") == std::string::npos) return 0;
        *static_cast<std::string*>(found) = name;
        return 1;
      },
      &runtime);
  if (!runtime.empty()) return runtime + ":" + probe;
#endif
  return probe;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes,
                      fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, perms);
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// True while pid runs (a zombie counts as ended).
inline bool running(pid_t pid) {
  const auto stat = dvcommon::readProcStat(pid);
  return stat && !stat->ended();
}

// The processes that parent started and that have not ended.
inline int runningChildren(pid_t parent) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = dvcommon::readProcStat(std::stoi(name));
    if (stat && stat->parentPid == parent && !stat->ended()) ++n;
  }
  return n;
}

// Polls pred every 10 ms until it holds or limit has passed.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = testsupport::kEventWait) {
  return testsupport::WaitFor(pred, static_cast<int>(limit.count()), 10);
}

// A package: a "#!/bin/sh" script that notes its start in "<name>.marker" in
// its folder (its process id, folder and arguments), then runs body. The
// marker is written whole under another name and renamed into place: tests
// read it as soon as it exists, and a marker that the shell has created but
// not yet written would read as empty.
inline std::string packageScript(const std::string& name, const std::string& body = std::string()) {
  return "#!/bin/sh\n"
         "echo \"pid=$$ cwd=$(pwd) argc=$# arg0=$0\" > '" +
         name + ".marker.tmp'\nmv '" + name + ".marker.tmp' '" + name + ".marker'\n" + body + "\n";
}

// The updater program with the probe preloaded: its standard input takes
// the probe's commands, its standard error carries the probe's "@ " lines.
class Updater : public testsupport::CommandChild {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program path
    std::string cwd;
    bool fakeClock = true;
    std::vector<std::string> env;  // added to the test's environment
    // Handed over as the release watcher hands over the rate socket
    // (kRateFdVariable); -1: none.
    int rateSocket = -1;
  };

  explicit Updater(const Options& o) {
    testsupport::ChildOptions options;
    options.argv = {KELMORA_UPDATER};
    options.argv.insert(options.argv.end(), o.args.begin(), o.args.end());
    options.workingDir = o.cwd;
    std::vector<std::string> env = {
        "LD_PRELOAD=" + preloadedLibraries(KELMORA_UPDATE_PROBE),
        "KELMORA_PROBE_PROGRAM=" + fs::path(KELMORA_UPDATER).filename().string(),
        std::string("KELMORA_PROBE_FAKE_CLOCK=") + (o.fakeClock ? "1" : "0"),
        "QT_QPA_PLATFORM=offscreen"};
#if defined(__SANITIZE_THREAD__)
    // The probe silences the updater's standard error: its reports go to
    // files of the run's folder (updater-tsan.<pid>) instead.
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
      env.push_back(std::string("TSAN_OPTIONS=") + tsan +
                    " log_path=" + (fs::current_path() / "updater-tsan").string());
#endif
    env.insert(env.end(), o.env.begin(), o.env.end());
    if (o.rateSocket >= 0) {
      env.push_back(std::string(release_watch::kRateFdVariable) + "=" +
                    std::to_string(o.rateSocket));
      options.passFds = {{o.rateSocket, o.rateSocket}};
    }
    options.environment = testsupport::EnvironmentWith(env);
    options.stdoutTo = testsupport::Output::kNull;
    // A program that still runs when the test ends waits on its clock.
    set_end_wait(100ms);
    if (!Start(options, testsupport::Stream::kStderr)) ADD_FAILURE() << error();
  }

  // Waits until the download thread sleeps on the fake clock, then moves the
  // clock on.
  void Advance(std::chrono::milliseconds d) {
    EXPECT_EQ(Ask("blocked 1", "@ blocked "), "1") << "nothing waits on the clock\n" << Output();
    Ask("advance " + std::to_string(d.count()), "@ advanced");
  }
};

// A stand-in update server ("hub" for the channel login, "update" with the
// general-share and file-transfer services over <root>/server) and a fresh
// folder tree per test.
class UpdaterFixture : public ::testing::Test {
 private:
  // First, so that it goes last: a package or dialog that an updater started
  // and left running ends with the test, also when the test fails first.
  testsupport::DescendantGuard descendants_;

 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "updtest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    fs::create_directories(productDir());
    fs::create_directories(serverDir());
    fs::create_directories(installDir());
    standin_.reset(new standin::StandinProcess({"hub", "update"},
                                               {"--set", "update.packages=" + serverDir(), "--set",
                                                "filetransfer.chunk=" + std::to_string(kChunk)}));
    ASSERT_TRUE(standin_->Start()) << standin::StandinProcess::ExecutablePath();
  }

  void TearDown() override {
    standin_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Bytes per download chunk of the stand-in.
  static constexpr int kChunk = 1 << 20;

  std::string productDir() const { return root_ + "/Apps/KelmoraNet"; }
  std::string appsDir() const { return root_ + "/Apps"; }
  std::string serverDir() const { return root_ + "/server"; }
  std::string installDir() const { return root_ + "/install"; }
  std::string logPath() const { return productDir() + "/update.log"; }
  std::string server() const { return standin_->address(); }
  standin::ControlClient& control() { return standin_->control(); }

  // Publishes a package on the server under name.
  void serve(const std::string& name, const std::string& bytes) {
    writeFile(serverDir() + "/" + name, bytes);
  }

  // The updater with args, in the product folder; rateSocket as in
  // Updater::Options.
  std::unique_ptr<Updater> start(std::vector<std::string> args, bool fakeClock = true,
                                 int rateSocket = -1) {
    Updater::Options o;
    o.args = std::move(args);
    o.cwd = productDir();
    o.fakeClock = fakeClock;
    o.rateSocket = rateSocket;
    auto updater = std::make_unique<Updater>(o);
    EXPECT_TRUE(updater->WaitFor("@ ready")) << updater->Output();
    return updater;
  }

  std::string log() { return readFile(logPath()); }

  // The lines appear in update.log in this order.
  void expectLogLines(const std::vector<std::string>& lines) {
    const std::string text = log();
    std::size_t at = 0;
    for (const std::string& line : lines) {
      const std::size_t found = text.find("] - " + line + "\n", at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n"
                                          << text;
      if (found != std::string::npos) at = found;
    }
  }

  std::string root_;
  std::unique_ptr<standin::StandinProcess> standin_;
};

}  // namespace updatertest
