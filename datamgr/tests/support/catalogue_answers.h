// Sets the answers of the stand-in catalogue service ("catalogue") through
// its control service.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "datamsg_standin.pb.h"
#include "pbrpc/pbrpc.h"

namespace dvdm_test {

class CatalogueAnswers {
 public:
  explicit CatalogueAnswers(const std::string& address)
      : client_(new pbrpc::RpcClient), channel_(new pbrpc::RpcChannel(client_.get(), address)) {}
  // The channel was built on client_, so it is released first.
  ~CatalogueAnswers() {
    channel_.reset();
    client_.reset();
  }

  // From now on, rpc `method` answers `response` (its pages slices of it).
  bool set(const std::string& method, const google::protobuf::Message& response) {
    datamsgserver::standin::SetAnswerReq req;
    req.set_method(method);
    // The answer travels as bytes; partial serialisation lets it carry unset required fields.
    response.SerializePartialToString(req.mutable_response());
    return control(&datamsgserver::standin::CatalogueStandinControl_Stub::SetAnswer, req);
  }

  bool clear(const std::string& method = std::string()) {
    datamsgserver::standin::ClearAnswersReq req;
    req.set_method(method);
    return control(&datamsgserver::standin::CatalogueStandinControl_Stub::ClearAnswers, req);
  }

 private:
  // SetAnswer and ClearAnswers share this call because both return ControlRsp.
  template <class Req>
  bool control(void (datamsgserver::standin::CatalogueStandinControl_Stub::*rpc)(
                   google::protobuf::RpcController*, const Req*,
                   datamsgserver::standin::ControlRsp*, google::protobuf::Closure*),
               const Req& req) {
    datamsgserver::standin::CatalogueStandinControl_Stub stub(channel_.get());
    pbrpc::RpcController cntl;
    cntl.SetTimeout(10000);
    datamsgserver::standin::ControlRsp rsp;
    (stub.*rpc)(&cntl, &req, &rsp, nullptr);
    return !cntl.Failed() && rsp.result() == 0;
  }

  // The channel uses this client through a raw pointer, so the client must outlive it.
  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
};

}  // namespace dvdm_test
