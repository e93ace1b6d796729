#include "desk_test_support.h"

namespace desktest {

authserver::getBoxUserRsp boxUser(const std::string& uid, const std::string& name,
                                  const std::string& password, const std::string& companyId,
                                  const std::string& company) {
  authserver::getBoxUserRsp box;
  box.set_result(0);
  box.mutable_user()->set_uid(uid);
  box.mutable_user()->set_name(name);
  box.mutable_user()->set_password(password);
  if (!companyId.empty()) {
    box.mutable_user()->mutable_curcom()->set_companyid(companyId);
    box.mutable_user()->mutable_curcom()->set_company(company);
  }
  return box;
}

}  // namespace desktest
