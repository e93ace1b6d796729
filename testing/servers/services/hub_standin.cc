// "hub": the hub server (hubserver.HubServerService) and, beside it, the
// hub's reach into its clients (hubclient.HubClientService forwarded to a
// connected client).
//
// Default behaviour, which tests change per user through the kit's rules:
// - Login checks the accounts that the permit stand-in of the same process
//   keeps (standin_accounts.h): a wrong password answers 2, an account that
//   must bind a phone first answers 5. Any other non-empty user name logs in
//   with a fresh token; LoginMap,
//   ReLogin and LoginChannel accept every non-empty token. Answers carry the
//   caller's address as the server sees it (clientAddress) and no
//   heartbeatInterval (the client then beats every 60 s).
// - Sessions belong to the connection that logged in. HeartBeat answers
//   result 0 on a connection that holds a login or channel login and 1
//   ("session unknown") on any other, so a client whose connection was
//   replaced, or that talks to a restarted stand-in, logs in again.
// - Logins answered by a rule (RESPOND) with result 0 open the session all
//   the same, with the token the rule gave; logouts likewise close it.
// - DispatchMapMessage relays the frame to every other logged-in client,
//   SendUserMsg to the clients logged in as userId, by calling their
//   HubClientService.NotifyMapMessage; the answer carries the delivery's
//   result (the first one that is not 0), 1 when nobody received it, 99 when
//   a delivery call failed.
// - hubclient.HubClientService called on the stand-in is forwarded to the
//   client of the latest login (user or application), so a test can read
//   its log, tune it, or hand it frames of its own making.
#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <functional>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hubclient_service.pb.h"
#include "hubserver_service.pb.h"
#include "standin/host.h"
#include "standin_accounts.h"

namespace {

namespace gp = google::protobuf;

enum Kind { kUser, kApp, kChannel };

struct LoginRecord {
  std::string token;
  std::string user;    // kUser
  std::string app_id;  // kApp
};

// Logins by the connection ("ip:port" of the peer) that made them.
class Sessions {
 public:
  void Open(const std::string& peer, Kind kind, const LoginRecord& login) {
    std::lock_guard<std::mutex> lock(mu_);
    by_peer_[peer][kind] = login;
    if (kind != kChannel) latest_ = peer;
  }
  // Closes the logins of kind with token (of peer only, when given).
  bool Close(Kind kind, const std::string& token, const std::string& peer = std::string()) {
    std::lock_guard<std::mutex> lock(mu_);
    bool found = false;
    for (auto& kv : by_peer_) {
      if (!peer.empty() && kv.first != peer) continue;
      auto it = kv.second.find(kind);
      if (it != kv.second.end() && it->second.token == token) {
        kv.second.erase(it);
        found = true;
      }
    }
    return found;
  }
  bool Known(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_peer_.find(peer);
    return it != by_peer_.end() && !it->second.empty();
  }
  // Connections with a user or application login, but except.
  std::vector<std::string> Clients(const std::string& except) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& kv : by_peer_) {
      if (kv.first != except && (kv.second.count(kUser) || kv.second.count(kApp))) {
        out.push_back(kv.first);
      }
    }
    return out;
  }
  std::vector<std::string> ClientsOfUser(const std::string& user) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (auto& kv : by_peer_) {
      auto it = kv.second.find(kUser);
      if (it != kv.second.end() && it->second.user == user) out.push_back(kv.first);
    }
    return out;
  }
  std::string Latest() {
    std::lock_guard<std::mutex> lock(mu_);
    return latest_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<Kind, LoginRecord>> by_peer_;
  std::string latest_;
};

std::string NewToken() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[40];
  std::snprintf(buf, sizeof(buf), "hubtok-%016llx%08llx", static_cast<unsigned long long>(gen()),
                static_cast<unsigned long long>(gen() & 0xffffffffu));
  return buf;
}

std::string PeerOf(gp::RpcController* controller) {
  return static_cast<pbrpc::RpcController*>(controller)->RemoteAddress();
}

// Delivers one frame to several clients and answers the sender once every
// delivery ended.
class Fanout : public std::enable_shared_from_this<Fanout> {
 public:
  template <typename Response>
  static void Deliver(pbrpc::RpcServer* server, const std::vector<std::string>& peers,
                      const std::string& frame, Response* response, gp::Closure* done) {
    if (peers.empty()) {
      response->set_result(1);
      done->Run();
      return;
    }
    auto fan = std::make_shared<Fanout>(static_cast<int>(peers.size()), [response, done](int r) {
      response->set_result(r);
      done->Run();
    });
    for (const auto& peer : peers) fan->Send(server->PeerChannel(peer), frame);
  }

  Fanout(int deliveries, std::function<void(int)> finish)
      : remaining_(deliveries), finish_(std::move(finish)) {}

 private:
  struct Delivery {
    std::shared_ptr<Fanout> fan;
    std::shared_ptr<gp::RpcChannel> channel;
    pbrpc::RpcController cntl;
    hubclient::NotifyMapMessageReq request;
    hubclient::NotifyMapMessageRsp response;
  };

  void Send(std::shared_ptr<gp::RpcChannel> channel, const std::string& frame) {
    if (!channel) {
      Ended(99);
      return;
    }
    auto* d = new Delivery;
    d->fan = shared_from_this();
    d->channel = channel;
    d->cntl.SetTimeout(15000);
    d->request.set_requestbytes(frame);
    hubclient::HubClientService_Stub stub(channel.get());
    stub.NotifyMapMessage(&d->cntl, &d->request, &d->response, gp::NewCallback(&Fanout::Done, d));
  }

  static void Done(Delivery* d) {
    d->fan->Ended(d->cntl.Failed() ? 99 : d->response.result());
    delete d;
  }

  void Ended(int result) {
    std::function<void(int)> finish;
    int answer = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (result != 0 && result_ == 0) result_ = result;
      if (--remaining_ > 0) return;
      finish.swap(finish_);
      answer = result_;
    }
    finish(answer);
  }

  std::mutex mu_;
  int remaining_;
  int result_ = 0;
  std::function<void(int)> finish_;
};

class HubStandin : public hubserver::HubServerService, public standin::AnswerObserver {
 public:
  HubStandin(pbrpc::RpcServer* server, std::shared_ptr<Sessions> sessions)
      : server_(server), sessions_(std::move(sessions)) {}

  void Login(gp::RpcController* controller, const hubserver::LoginReq* req,
             hubserver::LoginRsp* rsp, gp::Closure* done) override {
    const int verdict = standin_accounts::CheckLogin(req->username(), req->password());
    if (req->username().empty()) {
      rsp->set_result(1);
      rsp->set_errormessage("no such user");
    } else if (verdict == standin_accounts::kWrongPassword) {
      rsp->set_result(2);
      rsp->set_errormessage("wrong password");
    } else if (verdict == standin_accounts::kPhoneUnbound) {
      rsp->set_result(5);
      rsp->set_errormessage("phone not yet bound");
    } else {
      rsp->set_result(0);
      rsp->set_token(NewToken());
      rsp->set_clientaddress(PeerOf(controller));
      OnLogin(PeerOf(controller), *req, *rsp);
    }
    done->Run();
  }

  void LoginMap(gp::RpcController* controller, const hubserver::LoginMapReq* req,
                hubserver::LoginMapRsp* rsp, gp::Closure* done) override {
    rsp->set_clientaddress(PeerOf(controller));
    if (req->token().empty()) {
      rsp->set_result(1);
      rsp->set_errormessage("unknown token");
    } else {
      rsp->set_result(0);
      OnLoginMap(PeerOf(controller), *req);
    }
    done->Run();
  }

  void Logout(gp::RpcController*, const hubserver::LogoutReq* req, hubserver::LogoutRsp* rsp,
              gp::Closure* done) override {
    rsp->set_result(sessions_->Close(kUser, req->token()) ? 0 : 1);
    done->Run();
  }

  void LogoutMap(gp::RpcController*, const hubserver::LogoutMapReq* req,
                 hubserver::LogoutMapRsp* rsp, gp::Closure* done) override {
    rsp->set_result(sessions_->Close(kApp, req->token()) ? 0 : 1);
    done->Run();
  }

  void DispatchMapMessage(gp::RpcController* controller,
                          const hubserver::DispatchMapMessageReq* req,
                          hubserver::DispatchMapMessageRsp* rsp, gp::Closure* done) override {
    Fanout::Deliver(server_, sessions_->Clients(PeerOf(controller)), req->requestbytes(), rsp,
                    done);
  }

  void HeartBeat(gp::RpcController* controller, const hubserver::HeartBeatRequest*,
                 hubserver::HeartBeatResponse* rsp, gp::Closure* done) override {
    rsp->set_result(sessions_->Known(PeerOf(controller)) ? 0 : 1);
    done->Run();
  }

  void SendUserMsg(gp::RpcController*, const hubserver::SendUserMsgReq* req,
                   hubserver::SendUserMsgRsp* rsp, gp::Closure* done) override {
    Fanout::Deliver(server_, sessions_->ClientsOfUser(req->userid()), req->requestbytes(), rsp,
                    done);
  }

  void ReLogin(gp::RpcController* controller, const hubserver::ReLoginReq* req,
               hubserver::ReLoginRsp* rsp, gp::Closure* done) override {
    if (req->token().empty()) {
      rsp->set_result(1);
      rsp->set_errormessage("unknown token");
    } else {
      rsp->set_result(0);
      OnReLogin(PeerOf(controller), *req);
    }
    done->Run();
  }

  void LoginChannel(gp::RpcController* controller, const hubserver::LoginChannelReq* req,
                    hubserver::LoginChannelRsp* rsp, gp::Closure* done) override {
    if (req->token().empty()) {
      rsp->set_result(1);
      rsp->set_errormessage("unknown token");
    } else {
      rsp->set_result(0);
      sessions_->Open(PeerOf(controller), kChannel, LoginRecord{req->token(), "", ""});
    }
    done->Run();
  }

  void LogoutChannel(gp::RpcController* controller, const hubserver::LogoutChannelReq* req,
                     hubserver::LogoutChannelRsp* rsp, gp::Closure* done) override {
    rsp->set_result(sessions_->Close(kChannel, req->token(), PeerOf(controller)) ? 0 : 1);
    done->Run();
  }

  // A rule answered in the service's place: keep the sessions in step.
  void Answered(const gp::MethodDescriptor* method, pbrpc::RpcController* controller,
                const gp::Message& request, const gp::Message& response) override {
    const gp::FieldDescriptor* result = response.GetDescriptor()->FindFieldByName("result");
    if (!result || response.GetReflection()->GetInt32(response, result) != 0) return;
    const std::string peer = controller->RemoteAddress();
    const std::string& name = method->name();
    if (name == "Login") {
      OnLogin(peer, static_cast<const hubserver::LoginReq&>(request),
              static_cast<const hubserver::LoginRsp&>(response));
    } else if (name == "LoginMap") {
      OnLoginMap(peer, static_cast<const hubserver::LoginMapReq&>(request));
    } else if (name == "ReLogin") {
      OnReLogin(peer, static_cast<const hubserver::ReLoginReq&>(request));
    } else if (name == "LoginChannel") {
      const auto& req = static_cast<const hubserver::LoginChannelReq&>(request);
      sessions_->Open(peer, kChannel, LoginRecord{req.token(), "", ""});
    } else if (name == "Logout") {
      sessions_->Close(kUser, static_cast<const hubserver::LogoutReq&>(request).token());
    } else if (name == "LogoutMap") {
      sessions_->Close(kApp, static_cast<const hubserver::LogoutMapReq&>(request).token());
    } else if (name == "LogoutChannel") {
      sessions_->Close(kChannel, static_cast<const hubserver::LogoutChannelReq&>(request).token(),
                       peer);
    }
  }

 private:
  void OnLogin(const std::string& peer, const hubserver::LoginReq& req,
               const hubserver::LoginRsp& rsp) {
    sessions_->Open(peer, kUser, LoginRecord{rsp.token(), req.username(), ""});
  }
  void OnLoginMap(const std::string& peer, const hubserver::LoginMapReq& req) {
    sessions_->Open(peer, kApp, LoginRecord{req.token(), "", req.appid()});
  }
  void OnReLogin(const std::string& peer, const hubserver::ReLoginReq& req) {
    if (req.has_appid()) {
      sessions_->Open(peer, kApp, LoginRecord{req.token(), "", req.appid()});
    } else {
      sessions_->Open(peer, kUser, LoginRecord{req.token(), req.username(), ""});
    }
  }

  pbrpc::RpcServer* server_;
  std::shared_ptr<Sessions> sessions_;
};

// hubclient.HubClientService on the stand-in: every call goes on to the
// client of the latest login, over that client's own connection.
class ClientReach : public hubclient::HubClientService {
 public:
  ClientReach(pbrpc::RpcServer* server, std::shared_ptr<Sessions> sessions)
      : server_(server), sessions_(std::move(sessions)) {}

  void CallMethod(const gp::MethodDescriptor* method, gp::RpcController* controller,
                  const gp::Message* request, gp::Message* response, gp::Closure* done) override {
    std::string peer = sessions_->Latest();
    std::shared_ptr<gp::RpcChannel> channel = peer.empty() ? nullptr : server_->PeerChannel(peer);
    if (!channel) {
      controller->SetFailed("hub stand-in: no logged-in client is connected");
      done->Run();
      return;
    }
    auto* call = new Forward;
    call->channel = channel;
    call->caller = controller;
    call->done = done;
    call->cntl.SetTimeout(30000);
    channel->CallMethod(method, &call->cntl, request, response,
                        gp::NewCallback(&ClientReach::Finish, call));
  }

 private:
  struct Forward {
    std::shared_ptr<gp::RpcChannel> channel;
    pbrpc::RpcController cntl;
    gp::RpcController* caller = nullptr;
    gp::Closure* done = nullptr;
  };

  static void Finish(Forward* call) {
    if (call->cntl.Failed()) call->caller->SetFailed(call->cntl.ErrorText());
    call->done->Run();
    delete call;
  }

  pbrpc::RpcServer* server_;
  std::shared_ptr<Sessions> sessions_;
};

}  // namespace

KELMORA_STANDIN_SERVICE(hub, [](standin::StandinHost& host) {
  auto sessions = std::make_shared<Sessions>();
  host.AddService("hub", new HubStandin(&host.server(), sessions));
  host.AddService("hub.clients", new ClientReach(&host.server(), sessions));
});
