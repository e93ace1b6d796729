// Education stubs over pbrpc against the stand-in education service.
#include <gtest/gtest.h>

#include "KmScholaMsg.pb.h"
#include "standin/process.h"

namespace {

TEST(EducationOverRpc, StubCallsGetWhatTheTestSetAndNotImplementedOtherwise) {
  standin::StandinProcess standin({"education"});
  ASSERT_TRUE(standin.Start());

  KmSchola::GetUserRoleRsp teacher;
  teacher.set_role(2);
  teacher.mutable_return_()->set_result(0);
  // The canned GetUserRoleRsp is tied to a commonCode of "T-7"; the second call below sends "S-1"
  // and so gets the not-implemented answer instead.
  standin.control().Respond("KmSchola.ScholaServer.getUserRole", teacher, {{"commonCode", "T-7"}});

  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, standin.address());
  KmSchola::ScholaServer_Stub stub(&channel);

  pbrpc::RpcController cntl;
  cntl.SetTimeout(10000);
  KmSchola::CommonCodeReq req;
  req.set_commoncode("T-7");
  KmSchola::GetUserRoleRsp rsp;
  stub.getUserRole(&cntl, &req, &rsp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  // The canned response carries both role and return, so the copy received over the wire passes
  // the required check.
  EXPECT_TRUE(rsp.IsInitialized());
  EXPECT_EQ(rsp.role(), 2);

  // A second controller, so the failure checked below belongs to the second call alone.
  pbrpc::RpcController other;
  other.SetTimeout(10000);
  req.set_commoncode("S-1");
  stub.getUserRole(&other, &req, &rsp, nullptr);
  EXPECT_TRUE(other.Failed());
  EXPECT_EQ(other.ErrorText(), "Method getUserRole() not implemented.");
}

}  // namespace
