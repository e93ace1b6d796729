// App download requests and the polling of the updater's download state.
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "dvcommon/DvPaths.h"
#include "dvcommon/LocalCodePage.h"
#include "releasewatch/command_line.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "releasewatch/releasewatch.h"
#include "releasewatch/service_calls.h"
#include "updater_start.h"
#include "watch_state.h"

namespace release_watch {

namespace {

constexpr std::chrono::milliseconds kPollInterval{3000};
// The pause after a complete download: the updater then runs the package.
constexpr std::chrono::milliseconds kCompletePause{6000};
constexpr std::size_t kMaxAppId = sizeof(RateInfo::appId) - 1;

void logError(const std::string& text) { Logger::Instance()->error(text); }

// The body of a polling thread: asks the updater for the download's state
// every 3 s and hands each answer to the registered callback, until the
// download failed, the package failed to start or the package ran.
void pollDownloadRate(const std::string appId, const std::string address) {
  RateInfo info;
  std::memset(&info, 0, sizeof(info));
  std::memcpy(info.appId, appId.data(), appId.size());
  // Values a failed first query hands on: nothing done, nothing run.
  info.state = 0;
  info.persent = 0;
  info.unzip_state = -1;
  for (;;) {
    internal::pause(kPollInterval);
    queryRateInfo(info, address);
    if (info.state == 0 && info.persent == 100) internal::pause(kCompletePause);
    if (DownloadRateCallback callback = internal::registeredCallback()) {
      callback(info);
    } else {
      logError("no download-rate callback registered, appId : " + appId);
    }
    if (info.state != 0) return;
    if (info.unzip_state == 1 || (info.persent == 100 && info.unzip_state == 0)) return;
  }
}

}  // namespace

int downloadNewSoftByAppId(const char* appIdText, const char* installPathText) {
  const std::string appId = appIdText ? appIdText : "";
  const std::string installPath = installPathText ? installPathText : "";
  if (appId.empty() || installPath.empty()) {
    logError("appId or installPath is null");
    return kDownloadFailed;
  }
  if (appId.size() > kMaxAppId) {
    logError("appId is longer than 35 characters : " + appId);
    return kDownloadFailed;
  }
  std::string server, token;
  if (!getUpdateServer(server, token) || server.empty() || token.empty()) {
    logError("strIP or strToken is null");
    return kDownloadFailed;
  }
  VersionRecord version;
  if (!getNewVersion(appId, server, token, version)) {
    logError("get app failed");
    return kDownloadFailed;
  }
  if (version.versionName.empty() || version.versionNo.empty() || version.versionPath.empty()) {
    logError("strVersionNo or strAppPath is null");
    return kDownloadFailed;
  }
  if (!internal::checkVersionName(version.versionName)) return kDownloadFailed;
  if (version.fileExist != 1) {
    logError("file not exist, file : " + dvcommon::utf8ToLocal(version.versionPath));
    return kDownloadFailed;
  }
  const std::string target = dvcommon::joinPath(installPath, dvcommon::utf8ToLocal(version.versionName) + ".exe");
  // From here on the port stays taken, also when the start fails.
  const std::string port = std::to_string(internal::takeRatePort());
  const UpdaterCommandLine line =
      UpdaterCommandLine::download(server, token, version.versionPath, target, appId, "0.0.0.0:" + port);
  if (!internal::startUpdateExe(line)) {
    logError("start update.exe error, return 0");
    return kDownloadFailed;
  }
  try {
    std::thread(pollDownloadRate, appId, "127.0.0.1:" + port).detach();
  } catch (const std::system_error& e) {
    logError(std::string("cannot start the polling thread: ") + e.what());
    return kDownloadFailed;
  }
  return kDownloadStarted;
}

}  // namespace release_watch
