// The version checks of the host program: checkNewVersion (a program started
// below the desktop; updater in mode check, flag file) and
// checkNewVersion4Desktop (the desktop itself; mode desktop, notes file).
#include <unistd.h>

#include "dvcommon/LocalCodePage.h"
#include "releasewatch/command_line.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "releasewatch/releasewatch.h"
#include "releasewatch/service_calls.h"
#include "releasewatch/versions.h"
#include "updater_start.h"

namespace release_watch {

namespace {

const char kQuestion[] = "有新版本,需要更新吗?";

void logError(const std::string& text) { Logger::Instance()->error(text); }

enum class Form { App, Desktop };

int runCheck(const char* appIdText, Form form) {
  const bool desktop = form == Form::Desktop;
  const std::string appId = appIdText ? appIdText : "";
  if (!readUpdateFlag()) {
    if (!desktop) logError("check new version for app, but the update flag is false");
    return kCheckStartedNothing;
  }
  std::string server, token;
  if (!getUpdateServer(server, token) || server.empty() || token.empty()) {
    if (!desktop) logError("get params error");
    return kCheckStartedNothing;
  }
  VersionRecord version;
  if (!getNewVersion(appId, server, token, version)) return kCheckStartedNothing;
  if (version.minVersion.empty() || version.versionNo.empty() || version.versionPath.empty()) {
    logError("strMinVersion or strVersionNo or strAppPath is null");
    return kCheckStartedNothing;
  }
  if (desktop) writeUpdateInfo(version.logVersion);  // also when no update follows
  const std::string host = hostFileVersion();
  if (host.empty()) {
    logError("the version is NULL");
    return kCheckStartedNothing;
  }

  const bool belowMinimum = compareVersion(host, version.minVersion) == kVersionOlder;
  if (!belowMinimum && compareVersion(host, version.versionNo) != kVersionOlder)
    return kCheckStartedNothing;
  // The updater fetches the package into this file and runs it.
  if (!internal::checkVersionName(version.versionName)) return kCheckStartedNothing;
  if (!belowMinimum && internal::promptUpdate(kQuestion) != internal::kAnswerOk)
    return kCheckStartedNothing;
  if (version.fileExist != 1) {
    logError("file not exist, file : " + dvcommon::utf8ToLocal(version.versionPath));
    return kCheckStartedNothing;
  }

  const std::string target =
      hostParentDir() + "/" + dvcommon::utf8ToLocal(version.versionName) + internal::kTargetSuffix;
  const UpdaterCommandLine line =
      desktop ? UpdaterCommandLine::desktop(server, token, version.versionPath, target,
                                            version.minVersion, version.versionNo)
              : UpdaterCommandLine::check(server, token, version.versionPath, target, appId);
  // The flag file is written before the updater starts: written after it, a
  // fast updater could remove it first and leave the app blocked for good.
  // Its side record, written once the updater runs, lets the flag be told
  // stale should the updater be killed; a record left by an earlier
  // updater goes first.
  const std::string flag = flagFilePath(appId);
  const std::string record = updaterRecordPath(flag);
  const bool started = desktop ? internal::startUpdateExe(line)
                               : internal::startUpdateExe(
                                     line,
                                     [&] {
                                       ::unlink(record.c_str());
                                       writeFlagStatus(appId);
                                     },
                                     [&] { ::unlink(flag.c_str()); },
                                     [&](pid_t pid) { writeUpdaterRecord(flag, pid); });
  if (!started) {
    logError(belowMinimum ? "start update.exe error" : "start update.exe error, return 1");
    return kCheckStartedNothing;
  }
  if (desktop || !belowMinimum) internal::pause(internal::kPauseAfterStart);
  return kCheckStartedUpdater;
}

}  // namespace

int checkNewVersion(const char* appId) { return runCheck(appId, Form::App); }

int checkNewVersion4Desktop(const char* appId) { return runCheck(appId, Form::Desktop); }

}  // namespace release_watch
