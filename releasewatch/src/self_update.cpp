// The updater's own update: when the version service publishes a newer
// updater than the one installed, its package is fetched into the folder
// above the host program's folder, run there for 3 s so that it unpacks,
// ended and removed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "ferryclient_general/ferryclient_general.h"
#include "hubclient/hubclient.h"
#include "releasewatch/command_line.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "releasewatch/packages.h"
#include "releasewatch/releasewatch.h"
#include "releasewatch/service_calls.h"
#include "releasewatch/versions.h"
#include "updater_start.h"
#include "watch_state.h"

namespace release_watch {

namespace {

constexpr std::chrono::milliseconds kPauseBeforeRun{5000};
constexpr std::chrono::milliseconds kPackageRunTime{3000};
// Grace of a package asked to end before it is killed.
constexpr std::chrono::milliseconds kEndGrace{3000};
constexpr int kTransferThreads = 5;

void logError(const std::string& text) { Logger::Instance()->error(text); }

// Removes path; true when nothing is left there (also when nothing was).
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// True when a and b name the same file (the same text, or one file reached
// through links).
bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Fetches remotePath into localPath over a hub channel to the update
// server. 1 when the file was fetched, else 0. Whatever was at localPath
// before is removed first, and a failed fetch removes what it wrote: a
// package is run only when this very transfer ended with 0.
int downloadPackage(const std::string& remotePath, const std::string& localPath) {
  if (remotePath.empty() || localPath.empty()) {
    logError("remoteFileName or localFileName is null");
    return 0;
  }
  std::string server, token;
  getUpdateServer(server, token);
  if (server.empty() || token.empty()) return 0;

  std::lock_guard<std::mutex> lock(internal::hubClientUse());
  auto endHubClient = [&server] {
    hubclient::ReleaseChannel(server);
    hubclient::EndHubClient4Dll();
  };
  const boost::shared_ptr<pbrpc::RpcChannel> channel = getNewChannel_(server, token);
  if (!channel) {
    logError("call getNewVersion() failed, because channel is NULL");
    endHubClient();
    return 0;
  }
  if (!ferryclient_general::StartFerryClientData(kTransferThreads, kTransferThreads,
                                                 TransferLogCallback())) {
    logError("call func StartFerryClientData() failed!");
    endHubClient();
    return 0;
  }
  int result = 0;
  if (!removeFile(localPath)) {
    // A leftover that cannot be removed would count as fetched (skip on
    // exist) and be run.
    logError("cannot remove the package left by an earlier run, file : " + localPath + ", " +
             std::strerror(errno));
    result = -1;
  } else {
    result = ferryclient_general::Download(channel, remotePath, localPath, true,
                                           TransferProgressCallback(), nullptr, nullptr, false);
    if (result != 0) {
      logError("call func Download() failed!");
      logTransferError(result);
      removeFile(localPath);
    }
  }
  ferryclient_general::EndFerryClientData();
  endHubClient();
  return result == 0 ? 1 : 0;
}

// Runs the package in its own folder for 3 s, then ends it, waits for it and
// removes it. True when its process was started.
bool createUnZipProcess(const std::string& packagePath) {
  int error = 0;
  const pid_t pid = startPackage(packagePath, &error);
  internal::pause(kPackageRunTime);
  if (pid > 0) dvcommon::endProcess(pid, kEndGrace);
  removeFile(packagePath);
  if (pid > 0) return true;
  logError(dvcommon::utf8ToLocal("createUnZipProcess error，zip file : ") + packagePath);
  logError(dvcommon::utf8ToLocal("createUnZipProcess error，unzip to path : ") +
           folderWithSeparator(packagePath));
  return false;
}

}  // namespace

void checkUpdates() {
  if (!readUpdateFlag()) return;
  std::string server, token;
  if (!getUpdateServer(server, token) || server.empty() || token.empty()) return;
  VersionRecord version;
  if (!getNewVersion(UpdaterAppId, server, token, version)) return;
  if (version.minVersion.empty() || version.versionNo.empty() || version.versionPath.empty()) {
    logError("strMinVersion or strVersionNo or strAppPath is null");
    return;
  }
  const std::string installed = updaterPath();
  if (installed.empty()) return;
  const std::string installedVersion = getFileVersion(installed);
  if (installedVersion.empty()) return;
  if (compareVersion(installedVersion, version.versionNo) != kVersionOlder) return;
  if (version.fileExist != 1) {
    logError("file not exist, file : " + dvcommon::utf8ToLocal(version.versionPath));
    return;
  }
  const std::string package = hostParentDir() + "/" + kUpdaterFileName;
  if (sameFile(package, installed)) {
    // Fetching there would overwrite the installed updater, and the package
    // run would then be deleted: the updater would be gone.
    logError("the package path is the installed update.exe, refused : " + package);
    return;
  }
  if (downloadPackage(dvcommon::utf8ToLocal(version.versionPath), package) != 1) return;
  internal::pause(kPauseBeforeRun);
  if (!createUnZipProcess(package)) logError("update.exe install failed!");
}

}  // namespace release_watch
