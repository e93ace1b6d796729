// The demo member that the programs run against the stand-ins by hand
// (scripts/run, signon_demo) give the stand-in account service: the answer
// of its member look-up. Header only; needs ForgeonProto.
#pragma once

#include <initializer_list>
#include <string>

#include "UserManageService.pb.h"

namespace standin_demo {

struct DemoOrg {
  const char* id;
  const char* name;
  const char* department;
};

// A member look-up's answer: result 0, the member (mobile 13800000000,
// current company the first organisation) with one membership of type 1 and
// the title "工程师" per organisation.
inline authserver::searchUserNoRsp memberAnswer(const std::string& uid, const std::string& name,
                                                std::initializer_list<DemoOrg> orgs) {
  authserver::searchUserNoRsp answer;
  answer.set_result(0);
  authserver::UserUnit* user = answer.mutable_user();
  user->set_uid(uid);
  user->set_name(name);
  user->set_mobile("13800000000");
  if (orgs.size() > 0) {
    user->mutable_curcom()->set_companyid(orgs.begin()->id);
    user->mutable_curcom()->set_company(orgs.begin()->name);
  }
  for (const DemoOrg& o : orgs) {
    authserver::orgInfo* org = user->add_orgs();
    org->mutable_comu()->set_companyid(o.id);
    org->mutable_comu()->set_company(o.name);
    org->mutable_depu()->set_departmentid(std::string("D-") + o.id);
    org->mutable_depu()->set_department(o.department);
    org->set_orgtype(1);
    org->set_title("工程师");
  }
  return answer;
}

}  // namespace standin_demo
