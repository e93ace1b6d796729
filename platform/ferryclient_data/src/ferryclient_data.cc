// ferryclient_data over the general-share front end and the transfer engine.
#include "ferryclient_data/ferryclient_data.h"

#include <algorithm>
#include <utility>

#include "ferryclient/internal/final_call.h"
#include "ferryclient_general/ferryclient_general.h"

namespace ferryclient_data {

namespace {

// The engine reports bytes as well; the data manager's callers take the
// task id, the result and the percent, and know the end of a transfer that
// succeeded by its percent 100. The engine's final call of such a transfer
// shows the share of the bytes it wrote, which is below 100 where it kept
// files that were there (skipExisting): it becomes 100, and a running call,
// which may reach 100 before the last files are in place, stays below.
TransferProgressCallback Adapt(DataProgressCallback progress) {
  if (progress.empty()) return TransferProgressCallback();
  return [progress = std::move(progress)](const std::string& taskId, int result, int percent,
                                          uint64_t, uint64_t) {
    if (result == 0) percent = ferryclient::InFinalProgressCall() ? 100 : std::min(percent, 99);
    progress(taskId, result, percent);
  };
}

}  // namespace

bool StartFerryClientData(int uploadThreads, int downloadThreads, TransferLogCallback log) {
  return ferryclient_general::StartFerryClientData(uploadThreads, downloadThreads, std::move(log));
}

void EndFerryClientData() { ferryclient_general::EndFerryClientData(); }

int Upload(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& remotePath,
           const std::string& localPath, bool skipExisting, DataProgressCallback progress,
           const google::protobuf::Message* auth, google::protobuf::Message*) {
  return ferryclient_general::Upload(channel, remotePath, localPath, skipExisting,
                                     Adapt(std::move(progress)), auth, nullptr);
}

int Download(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const std::string& remotePath,
             const std::string& localPath, bool skipExisting, DataProgressCallback progress,
             const google::protobuf::Message* auth, google::protobuf::Message*) {
  return ferryclient_general::Download(channel, remotePath, localPath, skipExisting,
                                       Adapt(std::move(progress)), auth, nullptr,
                                       /*useCdn=*/false);
}

}  // namespace ferryclient_data
