// The start of the updater and the update question, shared by the version
// checks and the download requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "releasewatch/command_line.h"

namespace release_watch {
namespace internal {

// Starts the updater found from the host program (updaterPath) with the
// command line, the host's environment and current folder; a thread of its
// own reaps it when it ends. The token (word 3) is handed over through a
// pipe (releasewatch/token_handover.h) and the command line carries
// kTokenPlaceholder in its place. A rateSocket of 0 or more (mode download:
// the rate service's listening socket, close-on-exec here) is handed over
// likewise, its number in kRateFdVariable; the caller keeps its own copy and
// closes it. beforeSpawn runs once the updater was found, right before it is
// started; undo runs when the start then fails; started runs with the
// updater's process id once it was started, before it can be reaped. False
// when no updater was found (not logged) or it could not be started (logged
// "start update.exe error").
bool startUpdateExe(const UpdaterCommandLine& line, const std::function<void()>& beforeSpawn = {},
                    const std::function<void()>& undo = {},
                    const std::function<void(pid_t)>& started = {}, int rateSocket = -1);

// True when versionName (UTF-8, from the version service) is a plain file
// name: not empty, not "." or "..", without '/', '\' or a control character
// (C0 with the zero byte and the line breaks, DEL, C1 with U+0085, and the
// separators U+2028 and U+2029: no file the updater saves holds one), and
// short enough that the target file "<name>.exe" and the updater's
// temporary "<name>.exe.tmp" fit the system's 255 bytes of a file name (in
// the local code page). It names the file that the updater fetches and runs,
// so it must not lead anywhere else. Otherwise logs "versionName is not a
// file name : " with it.
bool checkVersionName(const std::string& versionName);
constexpr char kTargetSuffix[] = ".exe";
constexpr char kTemporarySuffix[] = ".tmp";

// The buttons of the update question.
constexpr int kAnswerOk = 1;
constexpr int kAnswerCancel = 2;

// Asks question in a box with the caption "提示" and the buttons OK and
// Cancel; returns the button pressed. In a process with a QApplication the
// box is shown by the GUI thread: directly when called there, else the
// calling thread waits for the GUI thread's answer (the GUI thread must run
// its event loop; a host whose loop has ended drops the question with
// dvcommon::dropQueuedGuiCalls, which answers Cancel). Without a
// QApplication the answer is Cancel (logged).
int promptUpdate(const std::string& questionUtf8);

// The pauses, on the clock of dvcommon::clock() so that tests run them in
// fake time.
constexpr std::chrono::seconds kPauseAfterStart{5};
void pause(std::chrono::milliseconds d);

}  // namespace internal
}  // namespace release_watch
