// standin_peek: reads what a local user can get out of a running stand-in,
// for tests that start it as another user and look for a secret in it: the
// call records (the control service's GetCalls) and the account service's
// answer to getBoxUser (an appliance's user), written raw.
//
//   standin_peek <host:port>
//
// Standard output:
//   CALLS <n>                 then per record "CALL <method> <bytes>" and
//                             the request's bytes on a line of their own
//   CALLS refused: <why>
//   BOXUSER <uid>             then the answer's bytes on a line of their own
//   BOXUSER failed: <why>
#include <cstdio>
#include <iostream>
#include <string>

#include "UserManageService.pb.h"
#include "pbrpc/pbrpc.h"
#include "standin/control_client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: standin_peek <host:port>\n");
    return 2;
  }
  const std::string address = argv[1];

  std::string refusal;
  standin::SetControlErrorHandler([&refusal](const std::string& message) { refusal = message; });
  standin::ControlClient control(address);
  const auto calls = control.Calls();
  if (!refusal.empty()) {
    std::cout << "CALLS refused: " << refusal << "\n";
  } else {
    std::cout << "CALLS " << calls.size() << "\n";
    for (const auto& call : calls) {
      std::cout << "CALL " << call.method() << ' ' << call.request().size() << "\n"
                << call.request() << "\n";
    }
  }

  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, address);
  authserver::UserService_Stub users(&channel);
  authserver::getBoxUserReq request;
  authserver::getBoxUserRsp answer;
  pbrpc::RpcController controller;
  controller.SetTimeout(10000);
  users.getBoxUser(&controller, &request, &answer, nullptr);
  if (controller.Failed()) {
    std::cout << "BOXUSER failed: " << controller.ErrorText() << "\n";
  } else {
    std::cout << "BOXUSER " << answer.user().uid() << "\n"
              << answer.SerializePartialAsString() << "\n";
  }
  return 0;
}
