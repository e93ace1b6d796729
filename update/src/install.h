// The working core of the updater: one package fetched from the file service
// over a hub channel to the update server, renamed into place, run and
// removed (downloadAndInstall), and the local download-rate service on which
// the release watcher's polling thread follows it (RateInfoServerService).
//
// Threads: downloadAndInstall runs on the download thread, once per process.
// onTransferProgress runs on the transfer library's callback thread, the rate
// service on its own detached thread and the RPC library's server threads.
// DownloadState and the completion flag are process-wide atomics: each value
// has one writer at a time (the callback thread for state and persent, the
// download thread for unzip_state, and for state where no progress call
// comes) and any number of readers; they are never
// reset, and a progress call that comes after downloadAndInstall returned
// still finds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "RateService.pb.h"
#include "releasewatch/releasewatch.h"

namespace updater {

// The state of the process's one download, as the rate service answers it.
struct DownloadState {
  // 1 once the download failed: the transfer library reported a failure, or
  // no channel, no transfer client or no transfer could be had; otherwise 0.
  std::atomic<std::int32_t> state{0};
  // The last percent of a successful progress call, 0..100.
  std::atomic<std::int32_t> persent{0};
  // -1 the package has not been run yet; 0 its process was started; 1 it
  // could not be renamed into place or started.
  std::atomic<std::int32_t> unzip_state{-1};
};

DownloadState& downloadState();
// Set by the transfer's last progress call (finished or failed).
std::atomic<bool>& completionFlag();

// Fetches versionPath (the package's path on the file service, UTF-8 as
// the version service sent it) into exePath + ".tmp", renames it to exePath
// (replacing a file of that name), runs it in its folder and removes it
// again once it has ended (a package still running then stays). In download
// mode the rate service is started first, on the handed-over socket
// (useHandedOverRateSocket) or else on rateAddress. Pauses: 3 s steps while
// the transfer runs, 5 s before the package starts, 10 s while it runs, 10 s
// after; with the rate service, then on until a poll of the release
// watcher (a poll of this program's user) has read the final unzip_state, at
// most 60 s after the run (the program and its service end when this
// returns). A failure after the rate service started (no channel, a refused
// or failed transfer, a failed rename) is served likewise before this
// returns: state 1 (unzip_state 1 for the rename) until such a poll has read
// it, at most 60 s. A failed download logs, after "call func Download()
// failed!", one line with its cause: "package download failed, result : "
// and the transfer's result, then ", cause : " and the transfer library's
// last error line when it wrote one. appId and rateAddress are "null" in
// modes check and desktop.
// 1: the package was fetched and its process started, and it did not end
// with a failure status within the 10 s. 0: every failure (logged), also a
// package that could not be started or failed (unzip_state 1), and in
// download mode a rate port that another program listens on (nothing is
// fetched then).
int downloadAndInstall(const std::string& server, const std::string& token,
                       const std::string& versionPath, const std::string& exePath,
                       const std::string& appId, const std::string& rateAddress);

// The transfer's progress callback (the library's callback thread): a
// failure sets state 1 and the flag, 100 percent sets the flag; a successful
// call sets persent.
void onTransferProgress(const std::string& taskId, int result, int percent,
                        std::atomic<bool>* done);

// Copies state, persent and unzip_state of DownloadState into record; its
// appId stays.
void fillRateInfo(release_watch::RateInfo& record);

// The address the rate service listens on for the command line's listening
// address "0.0.0.0:<port>": the same port on 127.0.0.1 only, so that no other
// machine can read the download's state. A text without ':' stays as it is
// (and does not start a server).
std::string rateListenAddress(const std::string& rateAddress);

// Serves the download state. Every answer carries the updater's own app id
// (set by startRateService before the service starts), so a poller that reached
// another program's updater on its port can tell. An answer of the final
// state (state 1, or unzip_state 0 or 1) to a poll for that app id from a
// socket of this program's user is noted, so that the download thread can
// tell when it has reached the release watcher's poller.
class RateInfoServerServiceImpl : public rateinfoserver::RateInfoServerService {
 public:
  void GetRateInfo(google::protobuf::RpcController* controller,
                   const rateinfoserver::RateInfoMsgReq* request,
                   rateinfoserver::RateInfoMsgRsp* response,
                   google::protobuf::Closure* done) override;
};

// True when rateAddress names a port to listen on ("0.0.0.0:<port>"); the
// "null" of modes check and desktop and an empty text do not.
bool namesRatePort(const std::string& rateAddress);

// Whether the rate service serves, or why not.
enum class RateService {
  kServing,
  kNotRegistered,           // the service could not be registered
  kHandedOverNotListening,  // the handed-over socket is no listening socket
  kPortTaken,               // no listening on rateAddress: another program holds
                            // the port (or it names none)
};

// Starts the rate service on a detached thread of its own (runRateServer)
// and returns once it listens (kServing) or has failed to start (logged
// "RateInfoServerService register failed, exit" or "[main] RpcServer start
// failed, exit"). With a rateAddress that names a port and a handed-over
// socket it serves on that socket (one that does not listen fails the
// start, logged, and is closed); otherwise it listens on rateAddress. The
// service lives until the process ends.
RateService startRateService(const std::string& rateAddress, const std::string& ownAppId);

// The rate service's listening socket that the release watcher handed over
// (release_watch::takeHandedOverRateSocket: -1 for a hand-over that named no
// descriptor), or nullopt without a hand-over. Set by main before the
// download thread starts.
void useHandedOverRateSocket(std::optional<int> fd);

// Runs the package at packagePath in its folder, waits 10 s and removes the
// file unless the package still runs. 1 when its process was started and
// has not ended with a failure within the 10 s (still running, or ended
// with exit code 0); 0 (logged) when it could not be started or has ended
// with another exit code or by a signal.
int unZip(const std::string& packagePath);

}  // namespace updater
