// The road of an app from the store to the disk, with every program real
// and on the real clock: a test host makes the desktop's calls (the
// callback registered, downloadNewSoftByAppId with its product folder,
// openApp) below a process that holds the SessionBlock; the release watcher
// starts the real updater, which logs in a channel to the stand-in update
// server with the token, fetches the package, renames, runs and removes it,
// while the release watcher polls it every 3 s. The version checks' roads
// (modes check and desktop) run the real updater likewise.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dvcommon/ProcStat.h"
#include "filetransfer_service.pb.h"
#include "hubserver_service.pb.h"
#include "kelmoradeskversion.pb.h"
#include "releasewatch/command_line.h"
#include "rw_host_fixture.h"
#include "standin/control_client.h"
#include "testsupport/net.h"

namespace {

using rwtest::eventually;
using rwtest::exists;
using rwtest::readFile;
using rwtest::writeFile;
using namespace std::chrono_literals;

constexpr auto kGetLatest =
    standin::Method(&kelmoradesk::KelmoDeskService2::getLatestVersionByAppID);
constexpr auto kDownloadChunk = standin::Method(&filetransfer::FileTransferService::DownloadChunk);
constexpr auto kLoginChannel = standin::Method(&hubserver::HubServerService::LoginChannel);
constexpr int kChunk = 64 * 1024;

struct Callback {
  int state, persent, unzip;
};

// A running process: its id, its command line as /proc shows it, the words.
struct Running {
  pid_t pid;
  std::string cmdline;
  std::vector<std::string> argv;
};

class RoadTest : public rwtest::HostFixture {
 protected:
  std::vector<std::string> Services() const override { return {"hub", "update", "account"}; }
  std::vector<std::string> StandinArguments() const override {
    return {"--set", "update.packages=" + packages_.root(), "--set",
            "filetransfer.chunk=" + std::to_string(kChunk)};
  }

  void publish(const std::string& appId, const std::string& versionName, const std::string& path,
               const std::string& minVersion = std::string()) {
    kelmoradesk::GetVersionRsp rsp;
    rsp.mutable_commonrsp()->set_result(0);
    kelmoradesk::VersionInfo* info = rsp.mutable_versioninfo();
    info->set_logversion("");
    info->set_minversion(minVersion);
    info->set_updatedate("2024-05-01");
    info->set_versionname(versionName);
    info->set_versionno("3.0.0.1");
    info->set_versionpath(path);
    info->set_fileexist(1);
    ASSERT_GE(standin_->control().Respond(kGetLatest, rsp, {{"appId", appId}}), 0);
  }

  // The callbacks of one app until polling ended for it (a failure, or the
  // package ran or failed to start).
  std::vector<Callback> callbacksOf(rwtest::HostProcess& host, const std::string& appId) {
    std::vector<Callback> out;
    for (;;) {
      const auto line = host.WaitFor("@ callback A " + appId + " ");
      if (!line) break;
      Callback c{};
      std::sscanf(line->c_str(), "%d %d %d", &c.state, &c.persent, &c.unzip);
      out.push_back(c);
      if (c.state != 0 || c.unzip == 1 || (c.persent == 100 && c.unzip == 0)) break;
    }
    return out;
  }

  // The updaters that run now, as their command lines show them to every
  // local user. A process of the machine that ends while the list is read
  // is gone (dvcommon::readProcCmdline).
  std::vector<Running> runningUpdaters() const {
    std::vector<Running> out;
    const std::string program = productDir() + "/" + release_watch::kUpdaterFileName;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const std::optional<std::string> text = dvcommon::readProcCmdline(pid);
      if (!text) continue;
      std::vector<std::string> words = dvcommon::cmdlineWords(*text);
      if (!words.empty() && words[0] == program) out.push_back({pid, *text, std::move(words)});
    }
    return out;
  }

  // What every local user can read of a running updater holds no token, and
  // its words stand where they always stood.
  void expectNoTokenShown(const Running& updater, std::size_t words) {
    EXPECT_EQ(updater.cmdline.find(block_.token), std::string::npos)
        << "the token in the command line";
    EXPECT_EQ(updater.argv.size(), words);
    if (updater.argv.size() > 3) {
      EXPECT_EQ(updater.argv[3], release_watch::kTokenPlaceholder);
    }
  }

  // Whether a process runs (an ended one that waits to be reaped does not).
  static bool running(pid_t pid) {
    const auto stat = dvcommon::readProcStat(pid);
    return stat && !stat->ended();
  }

  rwtest::TempTree packages_;
  Block block_;
};

// A package: notes its start in "<name>.marker" in its folder (process id,
// folder, argument count), installs a small program and ends.
std::string installer(const std::string& name) {
  return "#!/bin/sh\n"
         "echo \"pid=$$ cwd=$(pwd) argc=$#\" > " +
         name +
         ".marker\n"
         "mkdir -p installed && printf '#!/bin/sh\\necho hello from " +
         name + "\\n' > installed/" + name + " && chmod 755 installed/" + name + "\n";
}

TEST_F(RoadTest, AnAppTravelsFromTheStoreToTheDiskWithItsProgressOnTheCallback) {
  hostInProductFolder_ = true;
  installHost();
  tree().copy(KELMORA_UPDATER, std::string("Apps/KelmoraNet/") + release_watch::kUpdaterFileName);
  // Four chunks.
  writeFile(packages_.path("apps/road.pkg"),
            installer("road") + std::string(4 * kChunk - installer("road").size(), '#'));
  writeFile(packages_.path("apps/older.pkg"), installer("newer"));
  const char notAProgram[] = "MZ\x90\0 neither ELF nor a script";
  writeFile(packages_.path("apps/nostart.pkg"), std::string(notAProgram, sizeof(notAProgram) - 1));
  // The second chunk comes late, so that the polls see the transfer on its
  // way.
  ASSERT_GE(standin_->control().Delay(kDownloadChunk, 7000, {{"chunkSeq", "1"}}), 0);
  publish("road-ok", "RoadApp", "apps/road.pkg");
  publish("road-missing", "MissingApp", "apps/missing.pkg");
  publish("road-older", "OlderApp", "apps/older.pkg");
  publish("road-nostart", "BrokenApp", "apps/nostart.pkg");
  const std::string install = productDir() + "/";  // the desktop's folder, with its trailing '/'
  writeFile(productDir() + "/OlderApp.exe", "#!/bin/sh\necho old > old.marker\n");

  // Every host counts its rate ports from 32124: the release-watch tests of
  // other builds on this machine may hold them for a while.
  ASSERT_TRUE(eventually([] { return testsupport::ListeningAddresses(32124, 32127).empty(); }))
      << "the rate ports stay taken";
  auto host = startHost(&block_);
  host->Ask("register A", "@ registered");
  for (const char* app : {"road-ok", "road-missing", "road-older", "road-nostart"}) {
    host->Send(std::string("download ") + app + " " + install);
    EXPECT_EQ(host->WaitFor(std::string("@ result download ") + app + " "), "1") << host->Output();
  }

  // While the updaters run, their rate ports listen on the loopback address
  // alone, and their command lines hold no token.
  EXPECT_TRUE(eventually([] { return !testsupport::ListeningAddresses(32124, 32127).empty(); }));
  for (const std::string& address : testsupport::ListeningAddresses(32124, 32127))
    EXPECT_EQ(address, "0100007F");
  const std::vector<Running> updaters = runningUpdaters();
  EXPECT_FALSE(updaters.empty());
  for (const Running& updater : updaters) expectNoTokenShown(updater, 8u);

  const std::vector<Callback> ok = callbacksOf(*host, "road-ok");
  ASSERT_FALSE(ok.empty()) << host->Output();
  for (std::size_t i = 1; i < ok.size(); ++i)
    EXPECT_GE(ok[i].persent, ok[i - 1].persent) << "progress fell";
  EXPECT_TRUE(std::any_of(ok.begin(), ok.end(), [](const Callback& c) {
    return c.persent > 0 && c.persent < 100;
  })) << "no progress between 0 and 100 was seen";
  EXPECT_TRUE(std::any_of(ok.begin(), ok.end(), [](const Callback& c) {
    return c.state == 0 && c.persent == 100 && c.unzip == -1;
  })) << "no report while the package ran";
  EXPECT_EQ(std::count_if(ok.begin(), ok.end(), [](const Callback& c) { return c.unzip == 0; }), 1);
  EXPECT_EQ(ok.back().state, 0);
  EXPECT_EQ(ok.back().persent, 100);
  EXPECT_EQ(ok.back().unzip, 0);

  // A package the server does not have fails once; a slow updater may first
  // be polled while it still asks for it (a report without progress).
  const std::vector<Callback> missing = callbacksOf(*host, "road-missing");
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(missing.back().state, 1);
  for (std::size_t i = 0; i + 1 < missing.size(); ++i) {
    EXPECT_EQ(missing[i].state, 0) << "report " << i << " of " << missing.size() << "\n"
                                   << host->Output();
    EXPECT_EQ(missing[i].persent, 0) << "report " << i << " of " << missing.size();
  }

  const std::vector<Callback> older = callbacksOf(*host, "road-older");
  ASSERT_FALSE(older.empty());
  EXPECT_EQ(older.back().unzip, 0);

  const std::vector<Callback> broken = callbacksOf(*host, "road-nostart");
  ASSERT_FALSE(broken.empty());
  EXPECT_EQ(broken.back().state, 0);
  EXPECT_EQ(broken.back().unzip, 1);

  // Polling has ended for every app.
  EXPECT_FALSE(host->WaitFor("@ callback A ", 4s));
  EXPECT_EQ(host->Ask("openapp road-ok", "@ openapp "), "1");

  // The package ran in the desktop's folder with its path alone, installed
  // its program and was removed once it ended; nothing was left as ".tmp".
  const std::string marker = readFile(productDir() + "/road.marker");
  EXPECT_NE(marker.find("cwd=" + productDir() + " "), std::string::npos) << marker;
  EXPECT_NE(marker.find("argc=0"), std::string::npos) << marker;
  EXPECT_TRUE(exists(productDir() + "/installed/road"));
  for (const char* name : {"RoadApp", "MissingApp", "OlderApp", "BrokenApp"}) {
    EXPECT_FALSE(exists(productDir() + "/" + name + ".exe")) << name;
    EXPECT_FALSE(exists(productDir() + "/" + name + ".exe.tmp")) << name;
  }
  EXPECT_TRUE(exists(productDir() + "/newer.marker"))
      << "the fetched package of the older file ran";
  EXPECT_FALSE(exists(productDir() + "/old.marker")) << "the older file ran";
  EXPECT_EQ(host->ExitCode(), 0);

  // The updater logged in its channel with the user's token.
  for (const auto& login : standin_->control().Requests(kLoginChannel))
    EXPECT_EQ(login.token(), block_.token);
  EXPECT_EQ(standin_->control().Requests(kLoginChannel).size(), 4u + 4u)
      << "a lookup and a transfer per app";
  const std::string updateLog = readFile(productDir() + "/update.log");
  EXPECT_NE(updateLog.find("FTP_ERROR_REMOTE_FILE_NOT_EXIST"), std::string::npos) << updateLog;
  EXPECT_NE(updateLog.find("download success, unzip failed!"), std::string::npos) << updateLog;
  EXPECT_EQ(updateLog.find(block_.token), std::string::npos) << "the token in clear";
}

// Mode check: a store app started by the desktop in its own folder, one
// below the product folder, finds a newer version below its minimum; the
// release watcher writes the app's flag beside the product folder and starts
// the real updater, which must remove that flag when it is done.
TEST_F(RoadTest, ACheckOfAnAppBelowTheProductFolderLeavesTheAppFreeToStart) {
  hostSubFolder_ = "app-001";
  installHost("1.0.0.2");
  tree().copy(KELMORA_UPDATER, std::string("Apps/KelmoraNet/") + release_watch::kUpdaterFileName);
  writeFile(packages_.path("apps/check.pkg"), installer("checked"));
  publish("road-check", "CheckedApp", "apps/check.pkg", "2.0.0.0");
  const std::string flag = appsDir() + "/tmp_road-check";

  auto host = startHost(&block_, {}, {}, hostDir());
  EXPECT_EQ(host->Ask("check road-check", "@ result check road-check "), "0") << host->Output();
  EXPECT_EQ(readFile(flag), "flag:0");
  EXPECT_EQ(host->Ask("openapp road-check", "@ openapp "), "0")
      << "free to start while its update runs";
  const std::vector<Running> updaters = runningUpdaters();
  ASSERT_EQ(updaters.size(), 1u) << host->Output();
  expectNoTokenShown(updaters[0], 7u);
  EXPECT_EQ(updaters[0].argv[1], "check");

  // The package is fetched, run in the product folder (the target lies one
  // folder above the host's), and the updater ends.
  ASSERT_TRUE(eventually([&] { return !running(updaters[0].pid); }))
      << readFile(hostDir() + "/update.log");
  EXPECT_TRUE(exists(productDir() + "/installed/checked")) << readFile(hostDir() + "/update.log");
  EXPECT_FALSE(exists(flag)) << "the updater left the app's flag";
  EXPECT_FALSE(exists(flag + ".updater"));
  EXPECT_EQ(host->Ask("openapp road-check", "@ openapp "), "1");
  EXPECT_EQ(host->ExitCode(), 0);
  for (const auto& login : standin_->control().Requests(kLoginChannel))
    EXPECT_EQ(login.token(), block_.token);
  EXPECT_EQ(readFile(hostDir() + "/update.log").find(block_.token), std::string::npos)
      << "the token in clear";
}

// Mode desktop: the desktop's own update, with the updater's dialogs.
TEST_F(RoadTest, TheDesktopsUpdaterGetsItsTokenApartFromItsCommandLine) {
  hostInProductFolder_ = true;
  installHost("1.0.0.2");
  tree().copy(KELMORA_UPDATER, std::string("Apps/KelmoraNet/") + release_watch::kUpdaterFileName);
  writeFile(packages_.path("apps/desk.pkg"), installer("desk"));
  publish("road-desk", "Kelmora", "apps/desk.pkg", "2.0.0.0");

  auto host = startHost(&block_, {}, {"QT_QPA_PLATFORM=offscreen"});
  host->Send("check4desktop road-desk");
  ASSERT_TRUE(eventually([&] { return !runningUpdaters().empty(); })) << host->Output();
  const std::vector<Running> updaters = runningUpdaters();
  ASSERT_EQ(updaters.size(), 1u);
  expectNoTokenShown(updaters[0], 8u);
  EXPECT_EQ(updaters[0].argv[1], "desktop");
  EXPECT_EQ(host->WaitFor("@ result check4desktop road-desk "), "0") << host->Output();
  EXPECT_EQ(host->ExitCode(), 0);  // the desktop quits

  // The updater logs in with the token and runs the package; its finish
  // dialog would then wait for the user.
  ASSERT_TRUE(eventually([&] { return exists(appsDir() + "/installed/desk"); }))
      << readFile(productDir() + "/update.log");
  EXPECT_FALSE(standin_->control().Requests(kLoginChannel).empty());
  for (const auto& login : standin_->control().Requests(kLoginChannel))
    EXPECT_EQ(login.token(), block_.token);
  ::kill(updaters[0].pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !running(updaters[0].pid); }));
}

}  // namespace
