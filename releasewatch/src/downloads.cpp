// App download requests and the polling of the updater's download state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// True when the updater could not listen on port of 127.0.0.1: a program
// listens there already (the updater of another user: every release watcher
// counts its ports from the same number). Tested as the rate service binds
// (address reuse on), so that connections of an earlier updater still
// closing do not count.
bool ratePortTaken(int port) {
  if (port <= 0 || port > 65535) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      (errno == EADDRINUSE || errno == EACCES);
  ::close(fd);
  return taken;
}

// The next rate port of the counter that nothing listens on; ports passed
// over stay used. After kPortTries taken ports the last one is given: its
// updater then fails before it downloads, and the poller sees the failure.
int assignRatePort() {
  constexpr int kPortTries = 256;
  int port = internal::takeRatePort();
  for (int tries = 1; tries < kPortTries && ratePortTaken(port); ++tries)
    port = internal::takeRatePort();
  return port;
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
  const std::string target = dvcommon::joinPath(
      installPath, dvcommon::utf8ToLocal(version.versionName) + internal::kTargetSuffix);
  // From here on the port stays taken, also when the start fails.
  const std::string port = std::to_string(assignRatePort());
  const UpdaterCommandLine line = UpdaterCommandLine::download(server, token, version.versionPath,
                                                               target, appId, "0.0.0.0:" + port);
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
