// "storage": a storage appliance of the data manager. It logs channels in the
// way hub servers do (hubserver.HubServerService: LoginChannel, HeartBeat,
// LogoutChannel) and moves data with the general-share and file-transfer
// services, which it hosts beside the login. In a process that hosts every
// service, the hub, general-share and file-transfer services are there
// already and "storage" adds nothing (the hub then accepts any token).
//
// Settings (--set key=value):
//   storage.token        the one token that LoginChannel accepts (result 0);
//                        any other answers 4. When unset, every non-empty
//                        token is accepted and an empty one answers 4.
//   filetransfer.root    the folder that holds the appliance's data (see
//                        filetransfer_standin.cc for the other settings)
//
// HeartBeat answers 0 on a connection that logged a channel in and 1 on any
// other. The authorisation messages that callers send with their transfers
// are the infoMsg frames of the general-share requests, in the kit's call
// records. Refusals, drops and delays come from the kit's rules.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "hubserver_service.pb.h"
#include "standin/host.h"

namespace {

namespace gp = google::protobuf;

constexpr int kTokenRefused = 4;

std::string PeerOf(gp::RpcController* controller) {
  return static_cast<pbrpc::RpcController*>(controller)->RemoteAddress();
}

class StorageLogin : public hubserver::HubServerService, public standin::AnswerObserver {
 public:
  explicit StorageLogin(const standin::StandinHost& host) : token_(host.Setting("storage.token")) {}

  void LoginChannel(gp::RpcController* controller, const hubserver::LoginChannelReq* req,
                    hubserver::LoginChannelRsp* rsp, gp::Closure* done) override {
    if (Accepts(req->token())) {
      Open(PeerOf(controller));
      rsp->set_result(0);
    } else {
      rsp->set_result(kTokenRefused);
      rsp->set_errormessage("token refused");
    }
    done->Run();
  }

  void LogoutChannel(gp::RpcController* controller, const hubserver::LogoutChannelReq*,
                     hubserver::LogoutChannelRsp* rsp, gp::Closure* done) override {
    rsp->set_result(Close(PeerOf(controller)) ? 0 : 1);
    done->Run();
  }

  void HeartBeat(gp::RpcController* controller, const hubserver::HeartBeatRequest*,
                 hubserver::HeartBeatResponse* rsp, gp::Closure* done) override {
    rsp->set_result(Known(PeerOf(controller)) ? 0 : 1);
    done->Run();
  }

  // A login answered by a rule with result 0 opens the session all the same.
  void Answered(const gp::MethodDescriptor* method, pbrpc::RpcController* controller,
                const gp::Message&, const gp::Message& response) override {
    if (method->name() != "LoginChannel") return;
    if (static_cast<const hubserver::LoginChannelRsp&>(response).result() == 0) {
      Open(controller->RemoteAddress());
    }
  }

 private:
  bool Accepts(const std::string& token) const {
    return token_.empty() ? !token.empty() : token == token_;
  }
  void Open(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.insert(peer);
  }
  bool Close(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_.erase(peer) > 0;
  }
  bool Known(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_.count(peer) > 0;
  }

  const std::string token_;
  std::mutex mu_;
  std::set<std::string> sessions_;  // peers ("ip:port") with a channel login
};

}  // namespace

KELMORA_STANDIN_SERVICE(storage, [](standin::StandinHost& host) {
  auto hosted = [&host](const std::string& name) {
    const auto& names = host.service_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (!hosted("hub")) host.AddService("storage", new StorageLogin(host));
  for (const char* part : {"filetransfer", "generalshare"}) {
    if (!hosted(part)) standin::ServiceRegistry().at(part)(host);
  }
});
