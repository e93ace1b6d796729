// ferryclient_data: uploads and downloads between this computer and a
// storage appliance, for the data manager. A thin layer over the transfer
// clients: the appliance's general-share service (ferryclient_general) turns
// a remote path and the caller's authorisation message into a transfer task,
// which the ferryclient engine then moves in chunks. The authorisation
// message travels as the general-share info message, in a TypedMessageFrame.
//
// Texts from the caller (remote and local paths) are in the local code page;
// remote paths use "/". Result codes are those of the transfer clients
// (ferryclient/transfer_types.h): 0 success, FTP_ERROR_UNKNOWN (999) when the
// library is not started or the channel is empty, FTP_ERROR_RPC_FAILED (101)
// when the appliance cannot be reached, the appliance's own codes, and the
// engine's codes of the transfer itself.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

#include "ferryclient/transfer_types.h"
#include "ferryclient_data_export.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace pbrpc {
class RpcChannel;
}

namespace ferryclient_data {

// Progress of one transfer: (task id, result, percent). Zero or more calls
// with result 0 and a percent below 100 while the transfer runs, then exactly
// one final call with the transfer's result; nothing follows the final call.
// The final call of a transfer that succeeded carries percent 100, also where
// it kept every file that was there (skipExisting). Every call runs on the
// transfer engine's one callback thread, never on the caller's thread.
typedef boost::function<void(const std::string& taskId, int result, int percent)>
    DataProgressCallback;

// Starts the transfer clients with pools of uploadThreads and downloadThreads
// threads; log receives every log line of the library and of the engine
// (priority 300 error, 600 info, 700 debug), on whatever thread writes it.
// True when started, or when already started (the running start and its log
// callback stay). Any thread; serialised with EndFerryClientData.
FERRYCLIENT_DATA_EXPORT bool StartFerryClientData(int uploadThreads, int downloadThreads,
                                                  TransferLogCallback log);

// Ends the transfer clients: transfers still running end with
// FTP_ERROR_RPC_FAILED, each with its final progress call. Does nothing when
// not started.
FERRYCLIENT_DATA_EXPORT void EndFerryClientData();

// Uploads localPath (a file, or a folder with everything below it) to
// remotePath on the appliance of channel. skipExisting keeps files that
// exist on the appliance. auth (may be null) is sent with the request; the
// library has sent it by the time the call returns, so the caller may drop it
// then, as it may drop its channel pointer: the transfer keeps its own.
// response is not written (null is fine).
// With an empty progress callback the call blocks and returns the transfer's
// result. With one it returns 0 once the transfer is taken over, and the
// result arrives in the callback's final call; any other return means that
// the transfer did not start and that no callback follows.
FERRYCLIENT_DATA_EXPORT int Upload(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                                   const std::string& remotePath, const std::string& localPath,
                                   bool skipExisting, DataProgressCallback progress,
                                   const google::protobuf::Message* auth,
                                   google::protobuf::Message* response);

// Downloads remotePath (a file, or a folder with everything below it) from
// the appliance of channel into localPath (the file, or the folder that
// receives the tree; its parent folder must exist). As Upload otherwise;
// skipExisting keeps local files that exist. A file is written beside its
// name and put there only when whole (ferryclient::Download): a transfer
// that fails leaves no part of a file at its name.
FERRYCLIENT_DATA_EXPORT int Download(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                                     const std::string& remotePath, const std::string& localPath,
                                     bool skipExisting, DataProgressCallback progress,
                                     const google::protobuf::Message* auth,
                                     google::protobuf::Message* response);

}  // namespace ferryclient_data
