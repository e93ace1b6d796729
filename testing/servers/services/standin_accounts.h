// The accounts that the stand-in services of one kelmora-standin process
// share: the permit service registers accounts, resets passwords and binds
// phones; the hub checks user logins against the same accounts, so that a
// test can register, bind a phone and then log in, as on the platform.
//
// The hub answers a login of a name that is not an account as before (any
// non-empty name logs in), so services and tests that never create accounts
// see no change.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace standin_accounts {

struct Account {
  std::string password;
  std::string user_name;  // display name
  std::string phone;      // bound phone; empty when none
  std::string channel;
  // The hub refuses this account's logins with 5 ("phone not yet bound")
  // while no phone is bound.
  bool phone_required = false;
};

using AccountMap = std::map<std::string, Account>;  // by login name

// The accounts and their lock; take the lock around every use.
std::mutex& AccountsMutex();
AccountMap& Accounts();

// What the hub answers to a login of login_name with password.
enum LoginVerdict : int {
  kNotAnAccount = -1,  // not an account: the hub's usual answer
  kLoginAccepted = 0,
  kWrongPassword = 2,
  kPhoneUnbound = 5,
};
int CheckLogin(const std::string& login_name, const std::string& password);

}  // namespace standin_accounts
