// Package download and installation, and the local download-rate service.
#include "install.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "dvcommon/Clock.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "dvcommon/TcpPeerOwner.h"
#include "ferryclient_general/ferryclient_general.h"
#include "hubclient/hubclient.h"
#include "pbrpc/pbrpc.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "releasewatch/packages.h"
#include "releasewatch/service_calls.h"

namespace updater {

namespace {

constexpr std::chrono::milliseconds kTransferPoll{3000};
constexpr std::chrono::milliseconds kPauseBeforeRun{5000};
constexpr std::chrono::milliseconds kPackageRunTime{10000};
constexpr std::chrono::milliseconds kPauseAfterRun{10000};
// In download mode the rate service stays after the package run until a
// poll has read the final state, for at most this long from the run on.
constexpr std::chrono::milliseconds kFinalAnswerBound{60000};
constexpr int kTransferThreads = 5;
constexpr char kTempSuffix[] = ".tmp";

void logError(const std::string& text) { release_watch::Logger::Instance()->error(text); }

// Why the transfer failed, as far as the updater learns it: the result of
// the last progress call that reported a failure, and the transfer
// library's last error line (a write's "reason : No space left on device").
// The library calls from its threads.
struct TransferFailure {
  std::mutex lock;
  int result = 0;
  std::string lastError;
};

TransferFailure& transferFailure() {
  static TransferFailure failure;
  return failure;
}

// The transfer library's log: its error lines are kept, the last one for
// the cause of a failure; nothing of it is written to the log.
void keepTransferError(int priority, const std::string& text) {
  if (priority > TRANSFER_LOG_ERROR) return;
  TransferFailure& failure = transferFailure();
  const std::lock_guard<std::mutex> hold(failure.lock);
  failure.lastError = text;
}

// One line with the cause of a failed package download: the transfer's
// result (Download's own, or that of its last progress call) and the
// library's last error line, when it wrote one.
std::string transferFailureCause(int queued) {
  TransferFailure& failure = transferFailure();
  const std::lock_guard<std::mutex> hold(failure.lock);
  const int result = queued != 0 ? queued : failure.result;
  std::string line = "package download failed, result : " + std::to_string(result);
  if (!failure.lastError.empty()) line += ", cause : " + failure.lastError;
  return line;
}

void pause(std::chrono::milliseconds d) { dvcommon::clock().sleepFor(d); }

// The updater's own app id, set once before the rate service starts.
std::string& ownAppId() {
  static std::string id;
  return id;
}

// The rate socket that the release watcher handed over; set by main before
// any thread runs, read only after.
std::optional<int>& handedOverRateSocket() {
  static std::optional<int> fd;
  return fd;
}

// The port the rate service serves on once it listens; 0 before.
std::atomic<int>& servedPort() {
  static std::atomic<int> port{0};
  return port;
}

// True when the poll from peer ("ip:port", a loopback connection to the
// rate service) comes from a socket of this program's user: the release
// watcher that started the updater runs as that user. Another local user
// may ask with the app id too (it is on the command line), but its polls
// must not end the wait for the release watcher's.
bool pollOfOwnUser(const std::string& peer) {
  const int port = servedPort().load();
  return port > 0 && dvcommon::tcpPeerIsOwnUser(peer, static_cast<unsigned>(port));
}

// The polls answered with a final state (a failure, or the installation's
// outcome), and whether one of them has reached its poller. The release
// watcher's poller asks on a connection of its own and closes it once it
// has read the answer, so the close of a connection that was given that
// answer tells that it arrived (an answer merely handed to the server may
// still be unsent when the process ends). Only polls of this program's
// user count (pollOfOwnUser).
//
// Threads: answering on the server's work threads, NotifyClosed on its I/O
// threads, waitDelivered on the download thread; mu_ guards the rest.
class FinalAnswers : public pbrpc::RpcServer::EventHandler {
 public:
  // Before the final state is sent to peer.
  void answering(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    peers_.insert(peer);
  }

  void NotifyClosed(const std::string& peer) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (peers_.erase(peer) == 0) return;
      delivered_ = true;
    }
    delivered_cv_.notify_all();
  }

  // Waits on the process's clock until an answer of the final state has
  // arrived or deadline has come; true when one arrived.
  bool waitDelivered(dvcommon::Clock::TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return dvcommon::clock().waitUntil(lock, delivered_cv_, deadline,
                                       [this] { return delivered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable delivered_cv_;
  std::set<std::string> peers_;
  bool delivered_ = false;
};

// The rate server's event handler, used until the process ends (never
// destroyed: the server's threads outlive main).
FinalAnswers& finalAnswers() {
  static FinalAnswers* const answers = new FinalAnswers;
  return *answers;
}

// A hub channel to the update server, as the release watcher opens one,
// except that a failure ends the hub client again and logs neither the
// address nor the token.
boost::shared_ptr<pbrpc::RpcChannel> openChannel(const std::string& server,
                                                 const std::string& token) {
  if (server.empty() || token.empty()) return {};
  if (!hubclient::StartHubClient4Dll()) {
    logError("StartHubClient4Dll failed");
    hubclient::EndHubClient4Dll();
    return {};
  }
  int err = 0;
  boost::shared_ptr<pbrpc::RpcChannel> channel = hubclient::NewChannel(server, token, err);
  if (channel) return channel;
  hubclient::EndHubClient4Dll();
  logError("get channel is NULL, error_code = " + std::to_string(err));
  release_watch::logChannelError(err);
  return {};
}

// Body of the rate-service thread: registers the service, serves on the
// handed-over socket when there is one, else listens on the address, and
// serves until the process ends. started learns whether it listens, or why
// not.
void runRateServer(std::string rateAddress, std::optional<int> handedOver,
                   std::promise<RateService> started) {
  pbrpc::RpcServerOptions options;
  options.work_threads = 8;
  options.io_threads = 4;
  options.max_connections = -1;
  options.max_pending_buffer_mb = 100;
  options.max_frame_bytes = -1;
  pbrpc::RpcServer server(options, &finalAnswers());
  if (!server.RegisterService(new RateInfoServerServiceImpl, true)) {
    logError("RateInfoServerService register failed, exit");
    started.set_value(RateService::kNotRegistered);
    return;
  }
  RateService result = RateService::kServing;
  if (handedOver) {
    if (!server.StartOnListeningSocket(*handedOver)) {
      logError("the handed-over rate socket does not listen, descriptor : " +
               std::to_string(*handedOver));
      if (*handedOver >= 0) ::close(*handedOver);
      result = RateService::kHandedOverNotListening;
    }
  } else if (!server.Start(rateListenAddress(rateAddress))) {
    result = RateService::kPortTaken;
  }
  if (result != RateService::kServing) {
    logError("[main] RpcServer start failed, exit");
    started.set_value(result);
    return;
  }
  servedPort() = server.ListenPort();
  started.set_value(RateService::kServing);
  server.Run();
  server.Stop();
}

// Why the rate service does not serve, for the log.
std::string notServingCause(RateService service) {
  switch (service) {
    case RateService::kNotRegistered:
      return "rate service not registered";
    case RateService::kHandedOverNotListening:
      return "the handed-over rate socket does not listen";
    default:
      return "rate port taken";
  }
}

// The program ends when downloadAndInstall returns, and its rate service
// with it: a poller that comes later (a busy machine) would read no answer,
// a failure, also for an installed app. So the final state set by then
// waits for a poll of the release watcher to read it, up to
// kFinalAnswerBound from since.
void awaitFinalPoll(dvcommon::Clock::TimePoint since) {
  if (finalAnswers().waitDelivered(since + kFinalAnswerBound)) return;
  const DownloadState& s = downloadState();
  release_watch::Logger::Instance()->info(
      "no poll read the final state, " +
      (s.state.load() != 0 ? "state : " + std::to_string(s.state.load())
                           : "unzip_state : " + std::to_string(s.unzip_state.load())));
}

}  // namespace

void useHandedOverRateSocket(std::optional<int> fd) { handedOverRateSocket() = fd; }

DownloadState& downloadState() {
  static DownloadState state;
  return state;
}

std::atomic<bool>& completionFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void onTransferProgress(const std::string& /*taskId*/, int result, int percent,
                        std::atomic<bool>* done) {
  DownloadState& s = downloadState();
  if (result != 0) {
    {
      TransferFailure& failure = transferFailure();
      const std::lock_guard<std::mutex> hold(failure.lock);
      failure.result = result;
    }
    // The state first: whoever reads the line can already ask for it.
    s.state = 1;
    release_watch::Logger::Instance()->info("Transfer failed!");
    done->store(true);
    return;
  }
  s.persent = percent;
  if (percent == 100) done->store(true);
}

void fillRateInfo(release_watch::RateInfo& record) {
  const DownloadState& s = downloadState();
  record.state = s.state.load();
  record.persent = s.persent.load();
  record.unzip_state = s.unzip_state.load();
}

std::string rateListenAddress(const std::string& rateAddress) {
  const std::size_t colon = rateAddress.rfind(':');
  if (colon == std::string::npos) return rateAddress;
  return "127.0.0.1" + rateAddress.substr(colon);
}

void RateInfoServerServiceImpl::GetRateInfo(google::protobuf::RpcController* controller,
                                            const rateinfoserver::RateInfoMsgReq* request,
                                            rateinfoserver::RateInfoMsgRsp* response,
                                            google::protobuf::Closure* done) {
  // One record per call: two calls at once never see each other's values.
  release_watch::RateInfo record;
  std::memset(&record, 0, sizeof(record));
  fillRateInfo(record);
  // A final state (a failure, or the installation's outcome), asked for by
  // this download's poller.
  const auto* served = dynamic_cast<const pbrpc::RpcController*>(controller);
  const bool finalState = record.state != 0 || record.unzip_state != -1;
  if (finalState && served && request && request->appid() == ownAppId() &&
      pollOfOwnUser(served->RemoteAddress()))
    finalAnswers().answering(served->RemoteAddress());
  response->set_appid(ownAppId());
  response->set_state(static_cast<std::uint32_t>(record.state));
  response->set_persent(static_cast<std::uint32_t>(record.persent));
  response->set_unzip_state(static_cast<std::uint32_t>(record.unzip_state));
  done->Run();
}

bool namesRatePort(const std::string& rateAddress) {
  return rateAddress.find(':') != std::string::npos;
}

RateService startRateService(const std::string& rateAddress, const std::string& appId) {
  ownAppId() = appId;
  // The handed-over socket is download mode's: the other modes name no port.
  const std::optional<int> handedOver =
      namesRatePort(rateAddress) ? handedOverRateSocket() : std::nullopt;
  std::promise<RateService> started;
  std::future<RateService> listening = started.get_future();
  std::thread(runRateServer, rateAddress, handedOver, std::move(started)).detach();
  return listening.get();
}

int unZip(const std::string& packagePath) {
  int error = 0;
  const pid_t pid = release_watch::startPackage(packagePath, &error);
  pause(kPackageRunTime);
  std::optional<dvcommon::ExitStatus> ended;
  if (pid > 0) ended = dvcommon::waitExit(pid, std::chrono::milliseconds(0));
  if (pid < 0 || ended) {
    ::unlink(packagePath.c_str());
  } else {
    // An installer that still runs may still read itself: its file stays,
    // and the process is reaped whenever it ends.
    dvcommon::reapInBackground(pid);
  }
  if (pid < 0) {
    logError(dvcommon::utf8ToLocal("UnZip failed，zip file : ") + packagePath);
    logError(dvcommon::utf8ToLocal("UnZip failed，unzip to path : ") +
             release_watch::folderWithSeparator(packagePath));
    return 0;
  }
  // An installer that has ended within the wait tells how it went: a
  // failure status (a full disk, a broken package) is no installation.
  if (ended && !(ended->exited && ended->code == 0)) {
    logError("install failed, " +
             (ended->exited ? "exit code : " + std::to_string(ended->code)
                            : "ended by signal : " + std::to_string(ended->signal)) +
             ", zip file : " + packagePath);
    return 0;
  }
  return 1;
}

int downloadAndInstall(const std::string& server, const std::string& token,
                       const std::string& versionPath, const std::string& exePath,
                       const std::string& appId, const std::string& rateAddress) {
  if (appId.empty() || server.empty() || token.empty() || versionPath.empty() || exePath.empty()) {
    logError("remoteFileName or localFileName is null");
    return 0;
  }
  // First of all, so that the release watcher's first poll, 3 s after the
  // updater's start, finds it; "null" in modes check and desktop, where
  // nobody polls, and the start fails. A port that another program holds
  // (another user's updater) ends the download before it starts: the
  // poller must see a failure, not the other program's answers.
  const RateService service = startRateService(rateAddress, appId);
  const bool serving = service == RateService::kServing;
  if (!serving && namesRatePort(rateAddress)) {
    logError(notServingCause(service) + ", download not started : " + rateAddress);
    return 0;
  }
  // Every failure from here on is served to the release watcher's poller
  // before the program ends: once the program has ended, nothing answers
  // for the download any more.
  const auto failed = [serving] {
    if (serving) awaitFinalPoll(dvcommon::clock().now());
    return 0;
  };

  const boost::shared_ptr<pbrpc::RpcChannel> channel = openChannel(server, token);
  if (!channel) {
    logError("call getNewChannel_() failed, channel is NULL");
    downloadState().state = 1;
    return failed();
  }
  if (!ferryclient_general::StartFerryClientData(kTransferThreads, kTransferThreads,
                                                 keepTransferError)) {
    logError("call func StartFerryClientData() failed!");
    hubclient::ReleaseChannel(server);
    hubclient::EndHubClient4Dll();
    downloadState().state = 1;
    return failed();
  }

  const std::string temp = exePath + kTempSuffix;
  std::atomic<bool>& done = completionFlag();
  done = false;
  // The path comes as the version service sent it (UTF-8); the transfer
  // library takes local texts.
  const int queued = ferryclient_general::Download(
      channel, dvcommon::utf8ToLocal(versionPath), temp, false,
      [&done](const std::string& taskId, int result, int percent, uint64_t, uint64_t) {
        onTransferProgress(taskId, result, percent, &done);
      },
      nullptr, nullptr, false);
  // Any other return than 0 means that no progress call follows.
  if (queued == 0) {
    while (!done.load()) pause(kTransferPoll);
  }
  ferryclient_general::EndFerryClientData();
  hubclient::ReleaseChannel(server);
  hubclient::EndHubClient4Dll();

  if (queued != 0 || downloadState().state.load() == 1) {
    logError("call func Download() failed!");
    release_watch::logTransferError(queued);
    logError(transferFailureCause(queued));
    ::unlink(temp.c_str());
    // A refused transfer calls no progress callback: its failure is set
    // here.
    downloadState().state = 1;
    return failed();
  }
  // The package that runs is always the one just fetched: the rename
  // replaces an older file of that name, and when it fails nothing runs.
  if (std::rename(temp.c_str(), exePath.c_str()) != 0) {
    logError("rename failed, file : " + temp + " to " + exePath + ", " + std::strerror(errno));
    ::unlink(temp.c_str());
    downloadState().unzip_state = 1;
    return failed();
  }
  pause(kPauseBeforeRun);
  const int started = unZip(exePath);
  if (started == 1) {
    downloadState().unzip_state = 0;
  } else {
    downloadState().unzip_state = 1;
    logError("download success, unzip failed!");
  }
  const dvcommon::Clock::TimePoint ran = dvcommon::clock().now();
  pause(kPauseAfterRun);
  if (serving) awaitFinalPoll(ran);
  return started;
}

}  // namespace updater
