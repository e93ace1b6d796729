// The test side of the control service: sets answers and failures on a
// running stand-in and reads back the calls it received.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pbrpc/pbrpc.h"
#include "standin_control.pb.h"
#include "standinkit_export.h"

namespace standin {

// Conditions on request fields, as (field path, value as text) pairs.
using Matches = std::vector<std::pair<std::string, std::string>>;

class STANDINKIT_EXPORT ControlClient {
 public:
  explicit ControlClient(const std::string& address);
  ~ControlClient();

  // Each returns the rule's id, or -1 when the stand-in did not answer.
  // method is the full method name, e.g. "authserver.UserService.searchUserNo".
  int Respond(const std::string& method, const google::protobuf::Message& response,
              const Matches& matches = {}, int times = -1, int delay_ms = 0);
  int Fail(const std::string& method, const std::string& error_text, const Matches& matches = {},
           int times = -1);
  int Drop(const std::string& method, const Matches& matches = {}, int times = -1);
  // Answers as usual, but only after delay_ms.
  int Delay(const std::string& method, int delay_ms, const Matches& matches = {}, int times = -1);
  int AddRule(const kelmora::standin::Rule& rule);
  bool Clear(const std::string& method = std::string());

  // Calls received (of one method, or all when empty).
  std::vector<kelmora::standin::CallRecord> Calls(const std::string& method = std::string(),
                                                  bool clear = false);
  // The requests of one method, parsed as M.
  template <typename M>
  std::vector<M> Requests(const std::string& method) {
    std::vector<M> out;
    for (const auto& c : Calls(method)) {
      M m;
      m.ParsePartialFromString(c.request());
      out.push_back(std::move(m));
    }
    return out;
  }

  bool DropConnections();
  bool Status(kelmora::standin::StatusRsp* status);

 private:
  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<kelmora::standin::StandinControl_Stub> stub_;
};

}  // namespace standin
