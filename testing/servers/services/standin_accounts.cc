#include "standin_accounts.h"

namespace standin_accounts {

std::mutex& AccountsMutex() {
  static std::mutex mutex;
  return mutex;
}

AccountMap& Accounts() {
  static AccountMap accounts;
  return accounts;
}

int CheckLogin(const std::string& login_name, const std::string& password) {
  std::lock_guard<std::mutex> lock(AccountsMutex());
  auto it = Accounts().find(login_name);
  // The checks run in order: not an account, then a wrong password, then an unbound phone.
  if (it == Accounts().end()) return kNotAnAccount;
  if (it->second.password != password) return kWrongPassword;
  if (it->second.phone_required && it->second.phone.empty()) return kPhoneUnbound;
  return kLoginAccepted;
}

}  // namespace standin_accounts
