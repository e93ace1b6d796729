// The release-watch library: a host program compares its own file version
// with the version service and starts the updater program "update" when a
// newer version is published; asks the updater to fetch and install an app of
// the store and follows that download through a callback; tells whether an
// update of an app is pending; keeps the updater itself current.
//
// Texts are narrow, NUL-terminated, in the local code page
// (dvcommon/LocalCodePage.h). Results are plain integers with a meaning per
// function; nothing throws. Every failure is logged to "releasewatch.log"
// beside the host program (release_watch::Logger).
//
// Threads: every function runs on the calling thread and blocks it until its
// work is done: a hub channel login, up to 60 s for the version service, an
// open update question, pauses of 5 s, and in checkUpdates a whole package
// download. Hosts call them from a worker thread, not from their GUI thread.
// The only thread of the library is the polling thread of each running app
// download, which calls the registered DownloadRateCallback.
//
// The login comes from the SessionBlock of the nearest process up the parent
// chain (the desktop): the update-server address, the hub login token and the
// auto-update switch (sessionblock/SessionBlock.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "releasewatch_export.h"

namespace release_watch {

// The state of one app download, handed to the DownloadRateCallback. Its
// layout is fixed: 36 bytes of app id, then three 32-bit integers, nothing
// else (48 bytes).
struct RateInfo {
  // The app id of the download, NUL-terminated (at most 35 characters).
  char appId[36];
  // 0: no failure so far; 1: the download failed, as the updater reported,
  // or the query of the updater's state failed.
  std::int32_t state;
  // Download progress in percent, 0..100, as the updater reported it.
  std::int32_t persent;
  // Installation state as the updater reported it: -1 the package has not
  // been run yet, 0 the package was started, 1 starting it failed.
  std::int32_t unzip_state;
};
static_assert(sizeof(RateInfo) == 48, "RateInfo is 48 bytes");
static_assert(offsetof(RateInfo, appId) == 0, "the app id starts the record");
static_assert(offsetof(RateInfo, state) == 36, "state follows the 36 bytes of app id");
static_assert(offsetof(RateInfo, persent) == 40, "persent at byte 40");
static_assert(offsetof(RateInfo, unzip_state) == 44, "unzip_state at byte 44");

// Receives the state of an app download after every query of the updater.
// Runs on the download's polling thread, never on the host's GUI thread;
// several polling threads may call it at the same time. The record lives
// only for the call: copy what you keep.
typedef void (*DownloadRateCallback)(RateInfo& info);

// The app id under which the version service publishes the updater itself.
constexpr char UpdaterAppId[] = "d438ecdc";

// Results of the checks, of downloadNewSoftByAppId and of openApp.
constexpr int kCheckStartedUpdater = 0;
constexpr int kCheckStartedNothing = 1;
constexpr int kDownloadStarted = 1;
constexpr int kDownloadFailed = 0;
constexpr int kAppMayStart = 1;
constexpr int kAppUpdatePending = 0;

// Version check of a program started below the desktop: when the service
// publishes a newer version of appId than the host program's file version,
// asks the user (not when the host is older than the published minimum),
// writes the app's flag file and starts the updater in mode check.
// 0: the updater was started and the flag file written; 1: nothing was
// started (update switch off, no SessionBlock, service error, no newer
// version, user declined, package missing, start failed).
RELEASEWATCH_EXPORT int checkNewVersion(const char* appId);

// The desktop's own version check: as checkNewVersion, with the updater in
// mode desktop, the release notes written to the notes file and no flag file.
// 0: the updater was started; the desktop is expected to quit so that the
// updater can replace it. 1: nothing was started.
RELEASEWATCH_EXPORT int checkNewVersion4Desktop(const char* appId);

// Fetches and runs a newer package of the updater itself when one is
// published under UpdaterAppId.
RELEASEWATCH_EXPORT void checkUpdates();

// Starts the updater in mode download for appId, with the app's installer
// written into installPath, and a polling thread that hands the download's
// state to the registered callback every 3 s until the download failed or
// the package ran. The updater's rate service listens on a socket that this
// function binds on 127.0.0.1 (the first port of the counter that no other
// program holds, from the 256 ports 32124 to 32379, the counter coming round
// after the last) and hands over; the polling thread keeps its own copy
// until it ends, and reports a failure once the updater has ended without a
// final state (where the updater's start time cannot be read, its end is not
// watched: once a query of the port fails). 1: started; 0: failure (logged),
// also when none of those ports was free; no callback follows a 0.
RELEASEWATCH_EXPORT int downloadNewSoftByAppId(const char* appId, const char* installPath);

// 1: no update of appId is pending (no flag file), the app may start;
// 0: the app's flag file exists. Only reads the file system.
RELEASEWATCH_EXPORT int openApp(const char* appId);

// Stores cb as the callback of every app download; replaces the earlier one.
// Polling threads read it before each call, so downloads already running
// call the new one from their next poll on. May be called from any thread.
RELEASEWATCH_EXPORT void registerDownloadRateCallback(DownloadRateCallback cb);

}  // namespace release_watch
