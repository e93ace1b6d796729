// Planning stubs over pbrpc against the stand-in planning service.
#include <gtest/gtest.h>

#include "KmOrdoMsg.pb.h"
#include "standin/process.h"

namespace {

TEST(PlanningOverRpc, StubCallsGetWhatTheTestSetAndNotImplementedOtherwise) {
  standin::StandinProcess standin({"planning"});
  ASSERT_TRUE(standin.Start());

  KmOrdo::GetHalvoListRsp answer;
  auto* box = answer.add_boxlist();
  box->mutable_nameunit()->set_code("HV-01");
  box->mutable_nameunit()->set_name("appliance one");
  box->set_ip("10.0.0.7:12500");
  box->set_type(2);
  answer.mutable_return_()->set_result(0);
  // A positive return from Respond is taken as the sign that the answer was registered.
  ASSERT_GT(standin.control().Respond("KmOrdo.KmOrdoServer.getHalvoList", answer,
                                      {{"commonCode", "C001"}}),
            0);

  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, standin.address());
  KmOrdo::KmOrdoServer_Stub stub(&channel);

  pbrpc::RpcController cntl;
  cntl.SetTimeout(10000);
  KmOrdo::GetHalvoListReq req;
  req.set_commoncode("C001");
  KmOrdo::GetHalvoListRsp rsp;
  stub.getHalvoList(&cntl, &req, &rsp, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  ASSERT_TRUE(rsp.IsInitialized());
  ASSERT_EQ(rsp.boxlist_size(), 1);
  EXPECT_EQ(rsp.boxlist(0).nameunit().code(), "HV-01");
  EXPECT_EQ(rsp.boxlist(0).ip(), "10.0.0.7:12500");
  EXPECT_EQ(rsp.return_().result(), 0);
  auto seen =
      standin.control().Requests<KmOrdo::GetHalvoListReq>("KmOrdo.KmOrdoServer.getHalvoList");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].commoncode(), "C001");

  // Another company: nothing set, so the service's own answer: not implemented.
  pbrpc::RpcController other;
  other.SetTimeout(10000);
  req.set_commoncode("C002");
  stub.getHalvoList(&other, &req, &rsp, nullptr);
  EXPECT_TRUE(other.Failed());
  EXPECT_EQ(other.ErrorText(), "Method getHalvoList() not implemented.");

  // The second service is hosted on the same port.
  KmOrdo::KmOrdoServer1_Stub stub1(&channel);
  pbrpc::RpcController c1;
  c1.SetTimeout(10000);
  KmOrdo::GetRobotStateReq robot_req;
  KmOrdo::GetRobotStateRsp robot_rsp;
  // An rpc of the second service that nothing was set for fails with the same default text as a
  // local bare server.
  stub1.getRobotState(&c1, &robot_req, &robot_rsp, nullptr);
  EXPECT_TRUE(c1.Failed());
  EXPECT_EQ(c1.ErrorText(), "Method getRobotState() not implemented.");
}

}  // namespace
