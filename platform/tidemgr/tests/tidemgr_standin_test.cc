// Every rpc of the data-manager service answers over pbrpc from the stand-in
// as a real process, from the service's own thread, after a delay on demand.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "datamgr_service.pb.h"
#include "standin/fixture.h"

namespace {

namespace gp = google::protobuf;
namespace dm = datamgrserver;

class DataMgrStandin : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"datamgr"}; }
  std::vector<std::string> Arguments() const override { return {"--set", "datamgr.delay_ms=50"}; }
};

TEST_F(DataMgrStandin, EveryRpcOfTheServiceAnswersAfterTheDelayItWasGiven) {
  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, standin().address());
  dm::DataMgrServices_Stub stub(&channel);
  const gp::ServiceDescriptor* service = dm::DataMgrServices::descriptor();
  // Pinning the count at eleven makes an added or removed rpc fail here, before the loop runs.
  ASSERT_EQ(service->method_count(), 11);
  for (int i = 0; i < service->method_count(); ++i) {
    const gp::MethodDescriptor* m = service->method(i);
    SCOPED_TRACE(m->name());
    // Each rpc is called with an empty request of its own input type, built from the stub's
    // prototype through New().
    std::unique_ptr<gp::Message> req(stub.GetRequestPrototype(m).New());
    std::unique_ptr<gp::Message> rsp(stub.GetResponsePrototype(m).New());
    pbrpc::RpcController cntl;
    cntl.SetTimeout(10000);
    const auto start = std::chrono::steady_clock::now();
    stub.CallMethod(m, &cntl, req.get(), rsp.get(), nullptr);
    // Time is measured from before CallMethod to after it returns, so each answer must take at
    // least the configured delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const gp::FieldDescriptor* result = rsp->GetDescriptor()->FindFieldByName("result");
    // Only a bool field named result is checked; a response without one, or with a result of
    // another type, passes unchecked.
    if (result && result->type() == gp::FieldDescriptor::TYPE_BOOL) {
      EXPECT_TRUE(rsp->GetReflection()->GetBool(*rsp, result));
    }
  }
  dm::CreateFolderReq folder;
  dm::CreateFolderRsp first, second;
  pbrpc::RpcController c1, c2;
  stub.CreateFolder(&c1, &folder, &first, nullptr);
  stub.CreateFolder(&c2, &folder, &second, nullptr);
  EXPECT_EQ(second.folder_id(), first.folder_id() + 1);
}

}  // namespace
