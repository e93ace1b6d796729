// The exported functions of the engine and its process-wide registry.
#include "ferryclient/ferryclient.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "dvcommon/LocalCodePage.h"
#include "dvcommon/StartStop.h"
#include "pbrpc/rpc_channel.h"
#include "processor.h"
#include "session.h"
#include "transfer_log.h"

namespace fs = boost::filesystem;

namespace ferryclient {

namespace {

using detail::LogError;
using detail::LogInfo;

// Start and end are serialised; every other export takes its own reference to
// the current registry, so an end cannot pull it away under a running call.
dvcommon::StartStopState<boost::shared_ptr<TransferSessionManager>> g_state;

boost::shared_ptr<TransferSessionManager> CurrentRegistry() { return g_state.current(); }

// True when the status of path is file-not-found or an error.
bool StatusMissing(const fs::path& path) {
  boost::system::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return ec || st.type() == fs::file_not_found || st.type() == fs::status_error;
}

int AddTask(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& taskId,
            const std::string& localPath, int kind, bool skipOnExist,
            TransferProgressCallback progress) {
  auto registry = CurrentRegistry();
  if (!registry) {
    LogError("ferryclient is not started, call StartFerryClient first");
    return FTP_ERROR_UNKNOWN;
  }
  if (kind == kDownloadSession) {
    // A bare file name has no parent and counts as missing.
    fs::path parent = fs::path(localPath).parent_path();
    if (parent.empty() || StatusMissing(parent)) {
      LogError("'" + parent.string() + "' does not exist");
      return FTP_ERROR_LOCAL_PARENT_NOT_EXIST;
    }
  } else if (StatusMissing(localPath)) {
    LogError("'" + localPath + "' does not exist");
    return FTP_ERROR_LOCAL_PATH_NOT_EXIST;
  }
  auto session = boost::make_shared<TransferSession>(taskId, localPath, kind, std::move(progress),
                                                     skipOnExist, channel);
  int code = registry->AddSession(session);
  if (code != 0) return code;
  if (session->synchronous()) return session->WaitResult();
  return 0;
}

}  // namespace

bool StartFerryClient(pbrpc::RpcChannel* defaultChannel, int uploadThreads, int downloadThreads,
                      TransferLogCallback log) {
  auto start_lock = g_state.startStopLock();
  // A second start ends the first engine rather than leaving its threads behind.
  if (auto previous = g_state.unpublish()) previous->Stop();
  detail::SetLogCallback(log);
  auto registry = boost::make_shared<TransferSessionManager>(
      defaultChannel, uploadThreads > 0 ? uploadThreads : 1,
      downloadThreads > 0 ? downloadThreads : 1);
  registry->Start();
  g_state.publish(registry);
  LogInfo("StartFerryClient");
  return true;
}

void EndFerryClient() {
  auto start_lock = g_state.startStopLock();
  auto registry = g_state.unpublish();
  if (!registry) return;
  registry->Stop();
  registry.reset();
  LogInfo("EndFerryClient");
}

int Download(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& taskId,
             const std::string& localPath, bool skipOnExist, TransferProgressCallback progress) {
  return AddTask(channel, taskId, localPath, kDownloadSession, skipOnExist, std::move(progress));
}

int Download(const std::string& taskId, const std::string& localPath, bool skipOnExist,
             TransferProgressCallback progress) {
  return AddTask(nullptr, taskId, localPath, kDownloadSession, skipOnExist, std::move(progress));
}

int Upload(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& taskId,
           const std::string& localPath, TransferProgressCallback progress) {
  return AddTask(channel, taskId, localPath, kUploadSession, false, std::move(progress));
}

int Upload(const std::string& taskId, const std::string& localPath,
           TransferProgressCallback progress) {
  return AddTask(nullptr, taskId, localPath, kUploadSession, false, std::move(progress));
}

int CancelTask(const std::string& taskId) {
  auto registry = CurrentRegistry();
  if (!registry) return CANCEL_TASK_NOT_REGISTERED;
  auto session = registry->GetSession(taskId);
  if (!session) return CANCEL_TASK_NOT_REGISTERED;
  session->Cancel();
  // Poll every 100 ms for 2 s; a chunk call in flight is cancelled at each
  // poll, so a slow server does not hold the cancel up.
  for (int wait = 0; wait < 20; ++wait) {
    if (session->kind() == kDownloadSession) registry->processor().CancelCalls(session.get());
    if (session->WaitFinished(100)) return CANCEL_TASK_ENDED;
  }
  return CANCEL_TASK_STILL_RUNNING;
}

void ConvertGBKToUtf8(std::string& text) { text = dvcommon::localToUtf8(text); }

void ConvertUtf8ToGBK(std::string& text) { text = dvcommon::utf8ToLocal(text); }

}  // namespace ferryclient
