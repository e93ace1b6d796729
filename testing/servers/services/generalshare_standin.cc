// "generalshare": the general-share service. It turns a remote name into a
// transfer task on a "filetransfer" stand-in.
//
// Settings (--set key=value):
//   generalshare.ipport  address of the transfer server that holds the data
//                        for downloads. When set, download tasks are created
//                        there and the answer names it in ipport; otherwise
//                        they are created on the filetransfer service of this
//                        same process and the answer has no ipport.
// Upload tasks are always created on this process's filetransfer service
// (the client uploads over the channel it called on). Refusals, drops and
// delays come from the kit's rules; the requests, infoMsg frames included,
// are in the kit's call records.
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "filetransfer_service.pb.h"
#include "general_share_service.pb.h"
#include "standin/host.h"

namespace {

namespace ft = filetransfer;
namespace gs = generalshare;

constexpr int kRequestRefused = 21;
constexpr int kCallTimeoutMs = 10000;

class DataShareStandin : public gs::DataShareService {
 public:
  explicit DataShareStandin(const standin::StandinHost& host)
      : host_(host), remote_(host.Setting("generalshare.ipport")) {}

  void Download(google::protobuf::RpcController*, const gs::DownloadReq* req, gs::DownloadRsp* rsp,
                google::protobuf::Closure* done) override {
    std::string id = NextId("d");
    ft::StartDownloadReq start;
    start.set_path(req->path());
    start.set_id(id);
    if (req->has_drivename()) start.set_drivename(req->drivename());
    ft::StartDownloadRsp started;
    int result = Call(remote_.empty() ? LocalAddress() : remote_,
                      [&](ft::FileTransferService_Stub& s, pbrpc::RpcController* c) {
                        s.StartDownload(c, &start, &started, nullptr);
                      });
    if (result == 0) result = started.result();
    rsp->set_result(result);
    if (result == 0) {
      rsp->set_id(id);
      if (!remote_.empty()) rsp->set_ipport(remote_);
    }
    done->Run();
  }

  void Upload(google::protobuf::RpcController*, const gs::UploadReq* req, gs::UploadRsp* rsp,
              google::protobuf::Closure* done) override {
    std::string id = NextId("u");
    ft::StartUploadReq start;
    start.set_path(req->path());
    start.set_id(id);
    start.set_type(req->type());
    start.set_skiponexist(req->skiponexist());
    for (const auto& d : req->directorylist()) start.add_directorylist(d);
    ft::StartUploadRsp started;
    int result =
        Call(LocalAddress(), [&](ft::FileTransferService_Stub& s, pbrpc::RpcController* c) {
          s.StartUpload(c, &start, &started, nullptr);
        });
    if (result == 0) result = started.result();
    rsp->set_result(result);
    if (result == 0) rsp->set_id(id);
    done->Run();
  }

 private:
  // This process's own file-transfer service, on the address it listens on.
  std::string LocalAddress() const {
    return host_.Setting("standin.host", "127.0.0.1") + ":" + std::to_string(host_.port());
  }

  std::string NextId(const char* kind) {
    return std::string("gs-") + kind + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(next_.fetch_add(1));
  }

  // One call to a transfer server; 0 or kRequestRefused when it failed.
  template <typename F>
  int Call(const std::string& address, F call) {
    std::shared_ptr<pbrpc::RpcChannel> channel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = channels_[address];
      if (!slot) slot = std::make_shared<pbrpc::RpcChannel>(&client_, address);
      channel = slot;
    }
    ft::FileTransferService_Stub stub(channel.get());
    pbrpc::RpcController cntl;
    cntl.SetTimeout(kCallTimeoutMs);
    call(stub, &cntl);
    return cntl.Failed() ? kRequestRefused : 0;
  }

  const standin::StandinHost& host_;
  const std::string remote_;
  std::atomic<int> next_{1};
  pbrpc::RpcClient client_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pbrpc::RpcChannel>> channels_;
};

}  // namespace

KELMORA_STANDIN_SERVICE(generalshare, [](standin::StandinHost& host) {
  host.AddService("generalshare", new DataShareStandin(host));
});
