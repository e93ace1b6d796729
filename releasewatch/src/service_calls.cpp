// The version service over a hub channel and the updater's rate service.
#include "releasewatch/service_calls.h"

#include <cstring>
#include <mutex>

#include "RateService.pb.h"
#include "dvcommon/EscapeForLog.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/MaskSecret.h"
#include "hubclient/hubclient.h"
#include "kelmoradeskversion.pb.h"
#include "pbrpc/pbrpc.h"
#include "releasewatch/logger.h"
#include "watch_state.h"

namespace release_watch {

namespace {

// Every error of this file goes through the process-wide logger, which escapes the text.
void logError(const std::string& text) { Logger::Instance()->error(text); }

}  // namespace

// Turns the error code of NewChannel into a readable hint; a code not listed adds nothing to the
// numeric line already logged.
void logChannelError(int err) {
  switch (err) {
    case hubclient::kChannelNotRunning:
      logError("don't call StartHubClient");
      break;
    case hubclient::kChannelIsHubServer:
      logError("this IP the same to StartHubClient");
      break;
    case hubclient::kChannelLoginFailed:
      logError("connect to server failed");
      break;
    case hubclient::kChannelTokenRefused:
      logError("this token auth failed");
      break;
    default:
      break;
  }
}

// Starts the hub client, then asks it for a channel. An empty pointer comes back for an empty
// server or token, a failed start or a refused channel; ending the hub client is left to the
// caller. The token reaches the log only masked.
boost::shared_ptr<pbrpc::RpcChannel> getNewChannel_(const std::string& server,
                                                    const std::string& token) {
  if (server.empty() || token.empty()) return {};
  if (!hubclient::StartHubClient4Dll()) {
    logError("StartHubClient4Dll failed");
    return {};
  }
  int err = 0;
  boost::shared_ptr<pbrpc::RpcChannel> channel = hubclient::NewChannel(server, token, err);
  if (channel) return channel;
  logError("NewChannel failed, IP = " + server);
  logError("NewChannel failed, token = " + dvcommon::maskSecret(token));
  logError("get channel is NULL, error_code = " + std::to_string(err));
  logChannelError(err);
  return {};
}

bool getNewVersion(const std::string& appId, const std::string& server, const std::string& token,
                   VersionRecord& out) {
  // The lock keeps this call from overlapping other users of the hub client, such as the package
  // download, since each one starts and ends it.
  std::lock_guard<std::mutex> lock(internal::hubClientUse());
  const boost::shared_ptr<pbrpc::RpcChannel> channel = getNewChannel_(server, token);
  // Becomes true only when the call went through and its result was 0; on every other road out is
  // left as it was.
  bool filled = false;
  if (!channel) {
    logError("call getNewVersion() failed,because channel is NULL");
  } else {
    kelmoradesk::KelmoDeskService2_Stub stub(channel.get());
    kelmoradesk::GetLatestVersionByAppIDReq request;
    // The app id is held in the local code page and goes over the wire as UTF-8.
    request.set_appid(dvcommon::localToUtf8(appId));
    kelmoradesk::GetVersionRsp response;
    const pbrpc::CallStatus status =
        pbrpc::BlockingCall(&stub, &kelmoradesk::KelmoDeskService2_Stub::getLatestVersionByAppID,
                            request, &response, kVersionCallTimeoutMs);
    if (!status.ok()) {
      logError("call func getLatestVersionByAppID() failed!");
    } else if (response.commonrsp().result() != 0) {
      logError("call func getLatestVersionByAppID() failed, result : " +
               std::to_string(response.commonrsp().result()));
      logError("call func getLatestVersionByAppID() failed, errorInfo : " +
               dvcommon::utf8ToLocal(response.commonrsp().desc()));
    } else {
      // The fields are copied as received, in UTF-8; callers convert versionPath with utf8ToLocal
      // before using it as a path.
      const kelmoradesk::VersionInfo& info = response.versioninfo();
      out.versionName = info.versionname();
      out.versionNo = info.versionno();
      out.updateDate = info.updatedate();
      out.minVersion = info.minversion();
      out.logVersion = info.logversion();
      out.versionPath = info.versionpath();
      out.fileExist = info.fileexist();
      filled = true;
    }
  }
  // Every road that started the hub client ends it again (a full start of
  // the host stays): a channel-only client left running would keep its
  // threads and connections for nothing.
  if (!server.empty() && !token.empty()) {
    hubclient::ReleaseChannel(server);
    hubclient::EndHubClient4Dll();
  }
  return filled;
}

// Makes a client and channel for this one call. On failure only state is set, to 1; persent and
// unzip_state keep whatever they held before.
void queryRateInfo(RateInfo& info, const std::string& address) {
  pbrpc::RpcClientOptions clientOptions;
  clientOptions.io_threads = 4;
  clientOptions.callback_threads = 4;
  clientOptions.connect_timeout_ms = -1;
  clientOptions.max_pending_buffer_mb = 100;
  clientOptions.max_frame_bytes = -1;
  pbrpc::RpcClient client(clientOptions);
  pbrpc::RpcChannelOptions channelOptions;
  channelOptions.default_timeout_seconds = 10;
  channelOptions.reserved = 0;
  pbrpc::RpcChannel channel(&client, address, channelOptions);
  rateinfoserver::RateInfoServerService_Stub stub(&channel);

  // appId is a fixed array that may fill all of its bytes without a zero byte; strnlen bounds the
  // read to the array, so a full 32-byte array gives a 32-character id.
  const std::string appId(info.appId, ::strnlen(info.appId, sizeof(info.appId)));
  rateinfoserver::RateInfoMsgReq request;
  request.set_appid(appId);
  rateinfoserver::RateInfoMsgRsp response;
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(&stub, &rateinfoserver::RateInfoServerService_Stub::GetRateInfo, request,
                          &response, kRateCallTimeoutMs);
  if (!status.ok()) {
    logError("cntl.Failed(), server ip : " + address);
    info.state = 1;
    return;
  }
  // An answer is taken only when it names the app that was asked about.
  if (response.appid() != appId) {
    // Every process counts its ports from the same number: the updater of
    // another program may hold this one.
    logError("GetRateInfo answered for another app, appId : " +
             dvcommon::utf8ToLocal(response.appid()) + ", server ip : " + address);
    info.state = 1;
    return;
  }
  // The three fields are copied only here, after both checks have passed.
  info.state = static_cast<std::int32_t>(response.state());
  info.persent = static_cast<std::int32_t>(response.persent());
  info.unzip_state = static_cast<std::int32_t>(response.unzip_state());
}

}  // namespace release_watch
