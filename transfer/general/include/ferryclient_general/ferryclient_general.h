// ferryclient_general: downloads and uploads by remote name through the
// general-share service (generalshare.DataShareService,
// "general_share_service.pb.h", compiled into this library). The service
// hands out a transfer task (and, for a download, the transfer server that
// holds the data); the task then runs on the ferryclient engine.
//
// Texts from the host (remote names, local paths) are in the local code
// page; remote names go to the service in UTF-8. Result codes and callbacks
// are those of ferryclient/transfer_types.h.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "ferryclient/transfer_types.h"
#include "ferryclient_general_export.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace pbrpc {
class RpcChannel;
}

namespace ferryclient_general {

// Starts the library and the ferryclient engine under it (no default
// channel, pools of uploadThreads and downloadThreads threads) and the RPC
// client on which channels to transfer servers are opened. A non-empty log
// callback becomes the library's (and the engine's); an empty one keeps the
// one set before. Logs "StartFerryClientData succeeded". Returns true when
// started or already started (a start while started changes nothing and
// drops the callback); false, after logging "StartFerryClientData failed",
// when the engine does not start. Any thread; serialised with the end.
FERRYCLIENT_GENERAL_EXPORT bool StartFerryClientData(int uploadThreads, int downloadThreads,
                                                     TransferLogCallback log);

// Ends the library: drops the RPC client, ends the engine (tasks still
// running end with FTP_ERROR_RPC_FAILED) and logs "EndFerryClientData
// succeeded". Does nothing when not started. Call it once the host's
// transfers have ended.
FERRYCLIENT_GENERAL_EXPORT void EndFerryClientData();

// Downloads remoteFileName into localFileName. The remote name is split at
// its first '|' into the remote path and a drive name; one trailing '/' or
// '\' is removed from the remote path and from the local path. info (may be
// null) travels to the service as a TypedMessageFrame; outTaskId (may be
// null) receives the task id before the transfer starts, so an asynchronous
// caller can cancel it. A task that names a transfer server runs over a
// channel of its own to that address; otherwise over channel.
// Returns FTP_ERROR_UNKNOWN when not started or channel is empty,
// FTP_ERROR_REMOTE_FILE_ILLEGAL for an empty remote name,
// FTP_ERROR_LOCAL_PATH_NOT_EXIST for an empty local path,
// FTP_ERROR_RPC_FAILED when the service call fails, the
// service's code when it refuses, else ferryclient::Download's result: with
// an empty progress callback the transfer's result (the call blocks), with
// one 0 once the task is queued (the final callback call carries the result;
// any other return means no callback follows).
FERRYCLIENT_GENERAL_EXPORT int Download(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                                        const std::string& remoteFileName,
                                        const std::string& localFileName, bool skipOnExist,
                                        TransferProgressCallback progress,
                                        const google::protobuf::Message* info,
                                        std::string* outTaskId, bool useCdn);

// Uploads localFileName (a file, or a folder with everything below it) to
// remoteFileName over channel. The folder's files and subfolders are named
// to the service in one request. skipOnExist reaches only the server.
// Returns as Download, except: FTP_ERROR_LOCAL_PATH_NOT_EXIST the local path
// does not exist, FTP_ERROR_LOCAL_PATH_NOT_FILE_OR_DIRECTORY it is neither a
// file nor a folder, FTP_ERROR_SYSTEM_EXCEPTION the folder cannot be walked,
// FTP_ERROR_REQUEST_REFUSED whatever code the service refuses with.
FERRYCLIENT_GENERAL_EXPORT int Upload(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                                      const std::string& remoteFileName,
                                      const std::string& localFileName, bool skipOnExist,
                                      TransferProgressCallback progress,
                                      const google::protobuf::Message* info,
                                      std::string* outTaskId);

// ferryclient::CancelTask: a CancelTaskResult (the task ended, no such task,
// or it still runs after 2 s).
FERRYCLIENT_GENERAL_EXPORT int CancelTask(const std::string& taskId);

}  // namespace ferryclient_general
