// Account stubs over pbrpc against the stand-in account service.
#include <gtest/gtest.h>

#include "UserManageService.pb.h"
#include "standin/process.h"

namespace {

TEST(AccountOverRpc, MemberLookUpGetsWhatTheTestSetPerMember) {
  standin::StandinProcess standin({"account"});
  ASSERT_TRUE(standin.Start());

  authserver::searchUserNoRsp alice;
  alice.set_result(0);
  alice.mutable_user()->set_uid("alice");
  alice.mutable_user()->set_name("爱丽丝");
  // This answer carries a match on the request's no field, so it serves only a request with that
  // value. The answer that follows has no match and serves every other request, so the second case
  // gets result 1 and an empty name.
  standin.control().Respond("authserver.UserService.searchUserNo", alice, {{"no", "alice"}});
  authserver::searchUserNoRsp unknown;
  unknown.set_result(1);
  unknown.set_errormessage("no such member");
  standin.control().Respond("authserver.UserService.searchUserNo", unknown);

  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, standin.address());
  authserver::UserService_Stub stub(&channel);

  struct Case {
    const char* no;
    int result;
    const char* name;
  } cases[] = {{"alice", 0, "爱丽丝"}, {"bob", 1, ""}};
  for (const auto& c : cases) {
    pbrpc::RpcController cntl;
    cntl.SetTimeout(10000);
    authserver::searchUserNoReq req;
    req.set_no(c.no);
    authserver::searchUserNoRsp rsp;
    stub.searchUserNo(&cntl, &req, &rsp, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(rsp.result(), c.result) << c.no;
    EXPECT_EQ(rsp.user().name(), c.name) << c.no;
  }
  // Both requests are recorded, the unmatched one included.
  EXPECT_EQ(standin.control()
                .Requests<authserver::searchUserNoReq>("authserver.UserService.searchUserNo")
                .size(),
            2u);

  // An rpc the test set nothing for: the service's own answer.
  pbrpc::RpcController cntl;
  cntl.SetTimeout(10000);
  authserver::getBoxInfoReq req;
  req.set_boxcode("HV-01");
  authserver::getBoxInfoRsp rsp;
  stub.getBoxInfo(&cntl, &req, &rsp, nullptr);
  EXPECT_TRUE(cntl.Failed());
  EXPECT_EQ(cntl.ErrorText(), "Method getBoxInfo() not implemented.");
}

}  // namespace
