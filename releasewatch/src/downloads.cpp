// App download requests and the polling of the updater's download state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "dvcommon/DvPaths.h"
#include "dvcommon/LinkSafePath.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/ProcStat.h"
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

// The rate service's socket, bound and listening on 127.0.0.1 at port.
struct RateSocket {
  dvcommon::UniqueFd fd;
  int port = 0;
};

// The start time of process pid from /proc/<pid>/stat.
std::optional<unsigned long long> procStartTime(pid_t pid) {
  const std::optional<dvcommon::ProcStat> stat = dvcommon::readProcStat(pid);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

std::atomic<UpdaterStartTimeReader>& startTimeReader() {
  static std::atomic<UpdaterStartTimeReader> reader{&procStartTime};
  return reader;
}

// The updater a download started, known by its process id and start time.
// Without a start time its end is not known: it counts as running, and the
// polls ask its port.
struct StartedUpdater {
  pid_t pid = -1;
  std::optional<unsigned long long> startTime;

  bool ended() const { return pid <= 0 || (startTime && dvcommon::processEnded(pid, *startTime)); }
};

// The body of a polling thread: asks the updater for the download's state
// every 3 s and hands each answer to the registered callback, until the
// download failed, the package failed to start or the package ran.
//
// The thread holds the rate port's listening socket until it ends: the
// port stays this download's, and no other program can take it and answer
// in the updater's place once the updater has ended. An updater that has
// ended before a final state was read answers nothing more, so its end is
// a failure (state 1), as a query without an answer is. Where its start time
// could not be read, every poll asks the port: once the updater has ended,
// nothing answers there, and that query fails.
void pollDownloadRate(const std::string appId, const std::string address, RateSocket rate,
                      StartedUpdater updater) {
  RateInfo info;
  std::memset(&info, 0, sizeof(info));
  std::memcpy(info.appId, appId.data(), appId.size());
  // Values a failed first query hands on: nothing done, nothing run.
  info.state = 0;
  info.persent = 0;
  info.unzip_state = -1;
  for (;;) {
    internal::pause(kPollInterval);
    if (updater.ended()) {
      logError("update.exe ended without a final state, appId : " + appId);
      info.state = 1;
    } else {
      queryRateInfo(info, address);
    }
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

// Binds and listens on 127.0.0.1 at the next rate port of the counter: from
// then on the port is this download's, and no other program can answer its
// polls there. A port that another program holds (every release watcher
// counts from the same number) is passed over and stays used, up to every
// port of the range once; address reuse is on, so that connections of an
// earlier updater still closing do not count. The socket is close-on-exec: the
// updater alone gets it (startUpdateExe). Without a socket (logged) when no
// port could be had.
RateSocket bindRatePort() {
  constexpr int kPortTries = internal::kRatePorts;
  constexpr int kBacklog = 128;
  int first = 0, last = 0;
  for (int tries = 0; tries < kPortTries; ++tries) {
    const int port = internal::takeRatePort();
    if (tries == 0) first = port;
    last = port;
    dvcommon::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      logError(std::string("cannot make the rate socket : ") + std::strerror(errno));
      return {};
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(fd.get(), kBacklog) == 0) {
      return {std::move(fd), port};
    }
    if (errno != EADDRINUSE && errno != EACCES) {
      logError("cannot listen on rate port " + std::to_string(port) + " : " + std::strerror(errno));
      return {};
    }
  }
  logError("rate ports " + std::to_string(first) + " to " + std::to_string(last) +
           " are taken, return 0");
  return {};
}

}  // namespace

void setUpdaterStartTimeReader(UpdaterStartTimeReader reader) {
  startTimeReader() = reader ? reader : &procStartTime;
}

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
  RateSocket rate = bindRatePort();
  if (!rate.fd.valid()) return kDownloadFailed;
  const std::string port = std::to_string(rate.port);
  const UpdaterCommandLine line = UpdaterCommandLine::download(server, token, version.versionPath,
                                                               target, appId, "0.0.0.0:" + port);
  StartedUpdater updater;
  const auto noteUpdater = [&updater, &appId](pid_t pid) {
    updater.pid = pid;
    updater.startTime = startTimeReader().load()(pid);
    if (!updater.startTime) {
      logError("the start time of update.exe cannot be read, its end is not watched, pid : " +
               std::to_string(pid) + ", appId : " + appId);
    }
  };
  // The polling thread takes this copy of the socket and keeps it until it
  // ends (pollDownloadRate).
  if (!internal::startUpdateExe(line, {}, {}, noteUpdater, rate.fd.get())) {
    logError("start update.exe error, return 0");
    return kDownloadFailed;
  }
  try {
    std::thread(pollDownloadRate, appId, "127.0.0.1:" + port, std::move(rate), updater).detach();
  } catch (const std::system_error& e) {
    logError(std::string("cannot start the polling thread: ") + e.what());
    return kDownloadFailed;
  }
  return kDownloadStarted;
}

}  // namespace release_watch
