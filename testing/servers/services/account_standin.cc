// "account": the account service (authserver.UserService). Every rpc answers
// what the test set with the control service (per member, per appliance...);
// an rpc with no answer set is not implemented.
#include "UserManageService.pb.h"
#include "standin/host.h"

namespace {
class AccountService : public authserver::UserService {};
}  // namespace

KELMORA_STANDIN_SERVICE(account, [](standin::StandinHost& host) {
  host.AddService("account", new AccountService);
});
