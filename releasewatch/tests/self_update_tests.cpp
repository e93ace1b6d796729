// The updater's own update (checkUpdates), run by a test host below a holder
// of a SessionBlock against the stand-in update server, which serves the
// packages of a folder; pauses in fake time. The installed updater is the
// recording updater with a stamped version; a published package is a
// self-extracting script that puts a newer one in its place.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dvcommon/ProcStat.h"
#include "filetransfer_service.pb.h"
#include "general_share_service.pb.h"
#include "kelmoradeskversion.pb.h"
#include "releasewatch/command_line.h"
#include "releasewatch/releasewatch.h"
#include "releasewatch/versions.h"
#include "rw_host_fixture.h"
#include "standin/control_client.h"

namespace {

using rwtest::eventually;
using rwtest::exists;
using rwtest::readFile;
using rwtest::writeFile;
using namespace std::chrono_literals;

constexpr auto kGetLatest =
    standin::Method(&kelmoradesk::KelmoDeskService2::getLatestVersionByAppID);
constexpr auto kShareDownload = standin::Method(&generalshare::DataShareService::Download);
constexpr auto kDownloadChunk = standin::Method(&filetransfer::FileTransferService::DownloadChunk);

constexpr char kPackagePath[] = "updater/update-1.0.0.4.run";
constexpr int kChunk = 64 * 1024;

bool running(pid_t pid) {
  const auto stat = dvcommon::readProcStat(pid);
  return stat && stat->state != 'Z';
}

struct Row {
  const char* name;
  std::string installed;  // version of the installed updater
  bool hostInProduct;     // the host lies in the product folder, as the desktop
  bool served;            // the published package is on the server
  bool leftover;          // a package left at the package path by an earlier run
  bool breaksOff;         // the transfer fails at its second chunk
  int autoUpdate;
  // Expected:
  bool fetched;                   // a transfer was asked for
  bool ran;                       // the published package ran (and installed 1.0.0.4)
  std::vector<std::string> logs;  // in order; none at all: no log file
};

class SelfUpdateTest : public rwtest::HostFixture {
 protected:
  std::vector<std::string> Services() const override { return {"hub", "update", "account"}; }
  std::vector<std::string> StandinArguments() const override {
    return {"--set", "update.packages=" + packages_.root(), "--set",
            "filetransfer.chunk=" + std::to_string(kChunk)};
  }

  std::string installedUpdater() const {
    return productDir() + "/" + release_watch::kUpdaterFileName;
  }
  // Where the package is fetched: above the host's folder.
  std::string packageFile() const {
    return (hostInProductFolder_ ? appsDir() : productDir()) + "/" +
           release_watch::kUpdaterFileName;
  }

  // The recording updater, stamped with version, at path.
  void stampedUpdater(const std::string& path, const std::string& version) {
    tree().copy(KELMORA_RECORDING_UPDATER, path.substr(tree().root().size() + 1));
    const std::string stamp = tree().path("stamp-" + version);
    writeFile(stamp, rwtest::stampOf(version));
    ASSERT_TRUE(
        rwtest::runProgram({KELMORA_OBJCOPY, "--update-section", ".kmversion=" + stamp, path}));
  }

  // A self-extracting package: it notes its start in "selfupdate.marker" in
  // its folder, writes the updater it carries (1.0.0.4) over the installed
  // one, and then runs on until it is ended.
  void publishPackage() {
    const std::string payload = tree().path("payload/update");
    stampedUpdater(payload, "1.0.0.4");
    std::string head =
        "#!/bin/sh\n"
        "echo \"pid=$$ cwd=$(pwd)\" > selfupdate.marker\n"
        "tail -c +OFFSET____ \"$0\" > KelmoraNet/update.new && chmod 755 KelmoraNet/update.new &&"
        " mv KelmoraNet/update.new KelmoraNet/update && echo installed >> selfupdate.marker\n"
        "exec sleep 60\n";
    char offset[16];
    std::snprintf(offset, sizeof(offset), "%-10zu", head.size() + 1);
    head.replace(head.find("OFFSET____"), 10, offset);
    writeFile(packages_.path(kPackagePath), head + readFile(payload));
  }

  void publishVersion(const std::string& path = kPackagePath, int fileExist = 1) {
    kelmoradesk::GetVersionRsp rsp;
    rsp.mutable_commonrsp()->set_result(0);
    kelmoradesk::VersionInfo* info = rsp.mutable_versioninfo();
    info->set_logversion("updater");
    info->set_minversion("1.0.0.0");
    info->set_updatedate("2024-05-01");
    info->set_versionname("update");
    info->set_versionno("1.0.0.4");
    info->set_versionpath(path);
    info->set_fileexist(fileExist);
    ASSERT_GE(
        standin_->control().Respond(kGetLatest, rsp, {{"appId", release_watch::UpdaterAppId}}), 0);
  }

  std::string logText() { return readFile(hostDir() + "/releasewatch.log"); }

  rwtest::TempTree packages_;
  Block block_;
};

TEST_F(SelfUpdateTest, ANewerUpdaterIsFetchedRunAndRemovedAndNothingElseIsEverRun) {
  const std::vector<std::string> missing = {"call func Download() failed!",
                                            "FTP_ERROR_REMOTE_FILE_NOT_EXIST"};
  const std::vector<Row> rows = {
      {"older installed", "1.0.0.3", true, true, false, false, 1, true, true, {}},
      {"equal versions", "1.0.0.4", true, true, false, false, 1, false, false, {}},
      {"newer installed", "1.0.0.5", true, true, false, false, 1, false, false, {}},
      {"switch off", "1.0.0.3", true, true, false, false, 0, false, false, {}},
      {"package missing", "1.0.0.3", true, false, false, false, 1, true, false, missing},
      {"leftover, package missing", "1.0.0.3", true, false, true, false, 1, true, false, missing},
      {"leftover, package served", "1.0.0.3", true, true, true, false, 1, true, true, {}},
      {"transfer breaks off",
       "1.0.0.3",
       true,
       true,
       false,
       true,
       1,
       true,
       false,
       {"call func Download() failed!"}},
      {"package path is the installed updater",
       "1.0.0.3",
       false,
       true,
       false,
       false,
       1,
       false,
       false,
       {"the package path is the installed update.exe, refused : "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    freshTree();
    standin_->control().Clear(kDownloadChunk);
    standin_->control().Clear(kGetLatest);
    standin_->control().Calls(kShareDownload, true);
    hostInProductFolder_ = row.hostInProduct;
    installHost("1.0.0.1");
    stampedUpdater(installedUpdater(), row.installed);
    if (row.served) {
      publishPackage();
    } else {
      ::unlink(packages_.path(kPackagePath).c_str());
    }
    publishVersion();
    if (row.breaksOff) {
      ASSERT_GE(standin_->control().Fail(kDownloadChunk, "disk gone", {{"chunkSeq", "1"}}), 0);
    }
    if (row.leftover) {
      writeFile(packageFile(), "#!/bin/sh\necho ran > leftover.marker\n");
      ::chmod(packageFile().c_str(), 0755);
    }
    block_.autoUpdate = row.autoUpdate;
    auto host = startHost(&block_, {"--fake-clock", "--no-gui"});
    host->Send("checkupdates");

    const std::string marker = appsDir() + "/selfupdate.marker";
    if (row.ran) {
      // Fetched, then 5 s before it runs.
      EXPECT_EQ(host->Ask("blocked 1", "@ blocked "), "1") << host->Output();
      EXPECT_TRUE(exists(packageFile()));
      host->Ask("advance 4999", "@ advanced");
      EXPECT_FALSE(eventually([&] { return exists(marker); }, 300ms)) << "ran before 5 s";
      host->Ask("advance 1", "@ advanced");
      ASSERT_TRUE(eventually([&] {
        return readFile(marker).find("installed") != std::string::npos;
      })) << host->Output();
      const pid_t package = std::stoi(readFile(marker).substr(4));
      EXPECT_TRUE(running(package));
      // 3 s to unpack, then it is ended and removed.
      EXPECT_EQ(host->Ask("blocked 1", "@ blocked "), "1");
      host->Ask("advance 3000", "@ advanced");
      EXPECT_TRUE(host->WaitFor("@ result checkupdates")) << host->Output();
      EXPECT_TRUE(eventually([&] { return !running(package); })) << "the package was not ended";
    } else {
      EXPECT_TRUE(host->WaitFor("@ result checkupdates")) << host->Output();
    }
    EXPECT_EQ(host->ExitCode(), 0);

    EXPECT_EQ(standin_->control().Requests(kShareDownload).size(), row.fetched ? 1u : 0u);
    EXPECT_EQ(exists(marker), row.ran);
    EXPECT_FALSE(exists(appsDir() + "/leftover.marker")) << "a leftover ran";
    EXPECT_FALSE(exists(packageFile()) && row.hostInProduct) << "the package is left behind";
    EXPECT_EQ(release_watch::getFileVersion(installedUpdater()),
              row.ran ? "1.0.0.4" : row.installed);
    if (row.logs.empty()) {
      EXPECT_FALSE(exists(hostDir() + "/releasewatch.log")) << logText();
    } else {
      const std::string log = logText();
      std::size_t at = 0;
      for (const std::string& line : row.logs) {
        const std::size_t found = log.find("] - " + line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n"
                                            << log;
        if (found != std::string::npos) at = found;
      }
    }
  }
}

// The version service's package path reaches the log: a line break in it
// stays on the line that names the missing package.
TEST_F(SelfUpdateTest, AMissingPackageIsLoggedOnOneLineWhateverItsPath) {
  const std::string forged = "2024-05-01 00:00:00 [ERROR] - forged";
  installHost("1.0.0.1");
  stampedUpdater(installedUpdater(), "1.0.0.3");
  publishVersion("updater/update.run\n" + forged, 0);
  auto host = startHost(&block_, {"--fake-clock", "--no-gui"});
  host->Send("checkupdates");
  EXPECT_TRUE(host->WaitFor("@ result checkupdates")) << host->Output();
  EXPECT_EQ(host->ExitCode(), 0);
  const std::string log = logText();
  EXPECT_NE(log.find("] - file not exist, file : updater/update.run\\x0a" + forged + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_TRUE(standin_->control().Requests(kShareDownload).empty());
}

}  // namespace
