// The general-share front end: asks DataShareService for a transfer task by
// remote name and hands it to the ferryclient engine.
#include "ferryclient_general/ferryclient_general.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <mutex>

#include "dvcommon/StartStop.h"
#include "ferryclient/ferryclient.h"
#include "ferryclient/internal/upload_tree.h"
#include "general_share_service.pb.h"
#include "hubclient/typed_message_frame.h"
#include "pbrpc/rpc_channel.h"
#include "pbrpc/rpc_client.h"
#include "pbrpc/rpc_controller.h"

namespace fs = boost::filesystem;

namespace ferryclient_general {

namespace {

constexpr int64_t kServiceCallTimeoutMs = 900000;

// Start and end run under the state's start/stop lock. Its published object
// is the shared transfer client, present while started: Download and Upload
// take their own reference to it, so an end during a call cannot pull the
// client away under it.
dvcommon::StartStopState<boost::shared_ptr<pbrpc::RpcClient>> g_state;
// The stored log callback; it outlives an end.
std::mutex g_log_mu;
std::shared_ptr<const TransferLogCallback> g_log;

void Log(int priority, const std::string& text) {
  std::shared_ptr<const TransferLogCallback> log;
  {
    std::lock_guard<std::mutex> lock(g_log_mu);
    log = g_log;
  }
  if (log) (*log)(priority, text);
}

// Options of the client that carries the channels to transfer servers.
pbrpc::RpcClientOptions TransferClientOptions() {
  pbrpc::RpcClientOptions options;
  options.io_threads = 8;
  options.callback_threads = 2;
  options.max_pending_buffer_mb = 100;
  return options;
}

void StripOneTrailingSeparator(std::string* text) {
  if (!text->empty() && (text->back() == '/' || text->back() == '\\')) text->pop_back();
}

// The guards of Download and Upload (client: the shared transfer client,
// empty when not started); 0 when the call may go on.
int CheckCall(const boost::shared_ptr<pbrpc::RpcClient>& client,
              const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& remote,
              const std::string& local) {
  if (!client) {
    Log(TRANSFER_LOG_ERROR, "should call StartFerryClientData first");
    return FTP_ERROR_UNKNOWN;
  }
  if (!channel) {
    Log(TRANSFER_LOG_ERROR, "no channel");
    return FTP_ERROR_UNKNOWN;
  }
  if (remote.empty()) {
    Log(TRANSFER_LOG_ERROR, "remoteFileName is empty");
    return FTP_ERROR_REMOTE_FILE_ILLEGAL;
  }
  if (local.empty()) {
    Log(TRANSFER_LOG_ERROR, "localFileName is empty");
    return FTP_ERROR_LOCAL_PATH_NOT_EXIST;
  }
  return 0;
}

// Names every entry below root, depth first, into the request: regular
// files into fileList, folders into directoryList, as UTF-8 paths relative
// to root built from the walk's own names, as the engine sends them. Other
// kinds of entry are passed over. A link that leads outside root, a name
// that does not convert whole and an entry that cannot be read throw.
void ListTree(const std::string& root, generalshare::UploadReq* req) {
  ferryclient::UploadTree tree(root);
  ferryclient::UploadTree::Entry entry;
  while (tree.Next(&entry)) {
    if (entry.directory) {
      req->add_directorylist(entry.relativeUtf8);
    } else {
      req->add_filelist(entry.relativeUtf8);
    }
  }
}

}  // namespace

bool StartFerryClientData(int uploadThreads, int downloadThreads, TransferLogCallback log) {
  auto start_lock = g_state.startStopLock();
  if (g_state.current()) return true;
  if (!ferryclient::StartFerryClient(nullptr, uploadThreads, downloadThreads, log)) {
    Log(TRANSFER_LOG_ERROR, "StartFerryClientData failed");
    return false;
  }
  if (!log.empty()) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log = std::make_shared<const TransferLogCallback>(std::move(log));
  }
  g_state.publish(boost::make_shared<pbrpc::RpcClient>(TransferClientOptions()));
  Log(TRANSFER_LOG_INFO, "StartFerryClientData succeeded");
  return true;
}

void EndFerryClientData() {
  auto start_lock = g_state.startStopLock();
  auto client = g_state.unpublish();
  if (!client) return;
  client.reset();
  ferryclient::EndFerryClient();
  Log(TRANSFER_LOG_INFO, "EndFerryClientData succeeded");
}

int Download(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& remoteFileName,
             const std::string& localFileName, bool skipOnExist, TransferProgressCallback progress,
             const google::protobuf::Message* info, std::string* outTaskId, bool useCdn) {
  const auto client = g_state.current();
  if (int guard = CheckCall(client, channel, remoteFileName, localFileName)) return guard;

  // "path|drive": the drive is everything after the first '|'.
  std::string remote = remoteFileName;
  std::string drive;
  size_t bar = remote.find('|');
  if (bar != std::string::npos) {
    drive = remote.substr(bar + 1);
    remote.erase(bar);
  }
  StripOneTrailingSeparator(&remote);
  std::string local = localFileName;
  StripOneTrailingSeparator(&local);
  ferryclient::ConvertGBKToUtf8(remote);

  generalshare::DownloadReq req;
  generalshare::DownloadRsp rsp;
  req.set_path(remote);
  if (info) req.set_infomsg(hubclient::MakeTypedMessageFrame(*info));
  if (useCdn) req.set_usecdn(true);
  if (!drive.empty()) req.set_drivename(drive);

  pbrpc::RpcController cntl;
  cntl.SetTimeout(kServiceCallTimeoutMs);
  generalshare::DataShareService_Stub stub(channel.get());
  stub.Download(&cntl, &req, &rsp, nullptr);
  if (cntl.Failed()) {
    Log(TRANSFER_LOG_ERROR, "Download RPC Failed");
    return FTP_ERROR_RPC_FAILED;
  }
  if (rsp.result() != 0) {
    Log(TRANSFER_LOG_DEBUG, "DownloadReq failed, result = " + std::to_string(rsp.result()));
    return rsp.result();
  }
  Log(TRANSFER_LOG_DEBUG, "DownloadReq succeeded, get id = " + rsp.id());
  if (outTaskId) *outTaskId = rsp.id();

  boost::shared_ptr<pbrpc::RpcChannel> transfer = channel;
  if (rsp.has_ipport()) {
    pbrpc::RpcChannelOptions options;
    options.default_timeout_seconds = 10;
    options.reserved = 0;
    // The session shares this channel; it closes when both let go of it.
    transfer = boost::make_shared<pbrpc::RpcChannel>(client.get(), rsp.ipport(), options);
  }
  return ferryclient::Download(transfer, rsp.id(), local, skipOnExist, std::move(progress));
}

int Upload(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& remoteFileName,
           const std::string& localFileName, bool skipOnExist, TransferProgressCallback progress,
           const google::protobuf::Message* info, std::string* outTaskId) {
  if (int guard = CheckCall(g_state.current(), channel, remoteFileName, localFileName))
    return guard;

  generalshare::UploadReq req;
  generalshare::UploadRsp rsp;
  boost::system::error_code ec;
  fs::file_status st = fs::status(localFileName, ec);
  if (st.type() == fs::file_not_found) {
    Log(TRANSFER_LOG_ERROR, "Error : '" + localFileName + "' not exist");
    return FTP_ERROR_LOCAL_PATH_NOT_EXIST;
  }
  const std::string abort_text = ", UploadDirectory abort : '" + localFileName + "'";
  if (ec) {
    Log(TRANSFER_LOG_ERROR, "Exception : " + ec.message() + abort_text);
    return FTP_ERROR_SYSTEM_EXCEPTION;
  }

  std::string remote = remoteFileName;
  StripOneTrailingSeparator(&remote);
  ferryclient::ConvertGBKToUtf8(remote);
  req.set_path(remote);

  if (st.type() == fs::directory_file) {
    try {
      ListTree(localFileName, &req);
    } catch (const std::exception& e) {
      Log(TRANSFER_LOG_ERROR, std::string("Exception : ") + e.what() + abort_text);
      return FTP_ERROR_SYSTEM_EXCEPTION;
    }
    Log(TRANSFER_LOG_DEBUG, "filelist size = " + std::to_string(req.filelist_size()));
    req.set_type(1);
  } else if (st.type() == fs::regular_file) {
    req.set_type(0);
  } else {
    Log(TRANSFER_LOG_ERROR, "Error : '" + localFileName + "' is not directory nor file");
    return FTP_ERROR_LOCAL_PATH_NOT_FILE_OR_DIRECTORY;
  }
  req.set_skiponexist(skipOnExist);
  if (info) req.set_infomsg(hubclient::MakeTypedMessageFrame(*info));

  pbrpc::RpcController cntl;
  cntl.SetTimeout(kServiceCallTimeoutMs);
  generalshare::DataShareService_Stub stub(channel.get());
  stub.Upload(&cntl, &req, &rsp, nullptr);
  if (cntl.Failed()) {
    Log(TRANSFER_LOG_ERROR, "Upload RPC Failed");
    return FTP_ERROR_RPC_FAILED;
  }
  if (rsp.result() != 0) {
    Log(TRANSFER_LOG_DEBUG, "UploadReq failed, result = " + std::to_string(rsp.result()));
    return FTP_ERROR_REQUEST_REFUSED;
  }
  Log(TRANSFER_LOG_DEBUG, "UploadReq succeeded, get id = " + rsp.id());
  if (outTaskId) *outTaskId = rsp.id();
  return ferryclient::Upload(channel, rsp.id(), localFileName, std::move(progress));
}

int CancelTask(const std::string& taskId) { return ferryclient::CancelTask(taskId); }

}  // namespace ferryclient_general
