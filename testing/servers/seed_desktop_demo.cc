// standin_seed_desktop: gives running stand-in servers the desktop's demo
// member, for scripts/run.
//
//   standin_seed_desktop <host:port> <login name> [<password>]
//
// Without the password word, the password is the first line of the
// standard input (scripts/run's demo hands it over so: a command line is
// there for every local user to read).
//
// Registers the account with the permit stand-in (the hub stand-in then
// checks its password), answers the member look-up with the demo member and
// his two organisations, accepts the choice of organisation, and names the
// member as the appliance user of an appliance site.
#include <cstdio>
#include <iostream>
#include <string>

#include "UserManageService.pb.h"
#include "demo_member.h"
#include "pbrpc/pbrpc.h"
#include "permit_standin.pb.h"
#include "standin/control_client.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: standin_seed_desktop <host:port> <login name> [<password>]\n");
    return 2;
  }
  const std::string address = argv[1];
  const std::string login = argv[2];
  std::string password;
  if (argc == 4)
    password = argv[3];
  else
    std::getline(std::cin, password);
  if (password.empty()) {
    std::fprintf(stderr, "standin_seed_desktop: no password\n");
    return 2;
  }
  const std::string displayName = "演示用户";

  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, address);
  permit::standin::PermitStandinControl_Stub permits(&channel);
  permit::standin::AddAccountReq account;
  account.set_login_name(login);
  account.set_password(password);
  account.set_user_name(displayName);
  permit::standin::ControlRsp added;
  pbrpc::RpcController controller;
  controller.SetTimeout(10000);
  permits.AddAccount(&controller, &account, &added, nullptr);
  if (controller.Failed() || added.result() != 0) {
    std::fprintf(
        stderr, "standin_seed_desktop: cannot add the account: %s\n",
        controller.Failed() ? controller.ErrorText().c_str() : added.error_message().c_str());
    return 1;
  }

  const authserver::searchUserNoRsp member = standin_demo::memberAnswer(
      login, displayName, {{"C100", "测绘一院", "航测部"}, {"C200", "数据中心", "处理组"}});
  authserver::setCurrentOrgRsp chosen;
  chosen.set_result(0);
  authserver::getBoxUserRsp appliance;
  appliance.set_result(0);
  appliance.mutable_user()->set_uid(login);
  appliance.mutable_user()->set_name(displayName);
  appliance.mutable_user()->set_password(password);
  appliance.mutable_user()->mutable_curcom()->set_companyid("C100");
  appliance.mutable_user()->mutable_curcom()->set_company("测绘一院");

  standin::ControlClient control(address);
  const bool ok = control.Respond("authserver.UserService.searchUserNo", member) >= 0 &&
                  control.Respond("authserver.UserService.setCurrentOrg", chosen) >= 0 &&
                  control.Respond("authserver.UserService.getBoxUser", appliance) >= 0;
  if (!ok) {
    std::fprintf(stderr, "standin_seed_desktop: the stand-in did not take the member\n");
    return 1;
  }
  return 0;
}
