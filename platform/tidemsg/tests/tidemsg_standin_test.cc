// Every rpc of the catalogue service answers over pbrpc from the stand-in
// catalogue as a real process, and pages are slices of the answer set.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "datamsg_service.pb.h"
#include "datamsg_standin.pb.h"
#include "standin/fixture.h"

namespace {

namespace gp = google::protobuf;
namespace dms = datamsgserver;

class CatalogueStandin : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"catalogue"}; }
  // The base fixture must start first because the channel needs standin().address().
  void SetUp() override {
    StandinFixture::SetUp();
    client_.reset(new pbrpc::RpcClient);
    channel_.reset(new pbrpc::RpcChannel(client_.get(), standin().address()));
  }
  void TearDown() override {
    channel_.reset();
    client_.reset();
    StandinFixture::TearDown();
  }
  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
};

TEST_F(CatalogueStandin, EveryRpcOfTheServiceAnswersWithASuccessResult) {
  dms::DataMsgServices_Stub stub(channel_.get());
  const gp::ServiceDescriptor* service = dms::DataMsgServices::descriptor();
  // Expecting more than 100 rpcs guards against an empty or truncated service descriptor.
  ASSERT_GT(service->method_count(), 100);
  for (int i = 0; i < service->method_count(); ++i) {
    const gp::MethodDescriptor* m = service->method(i);
    SCOPED_TRACE(m->name());
    std::unique_ptr<gp::Message> req(stub.GetRequestPrototype(m).New());
    std::unique_ptr<gp::Message> rsp(stub.GetResponsePrototype(m).New());
    pbrpc::RpcController cntl;
    cntl.SetTimeout(10000);
    stub.CallMethod(m, &cntl, req.get(), rsp.get(), nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    const gp::FieldDescriptor* result = rsp->GetDescriptor()->FindFieldByName("result");
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(rsp->GetReflection()->HasField(*rsp, result));
    EXPECT_EQ(rsp->GetReflection()->GetInt32(*rsp, result), 0);
  }
  EXPECT_EQ(standin().control().Calls().size(), static_cast<size_t>(service->method_count()));
}

TEST_F(CatalogueStandin, AnAnswerSetByTheTestIsServedInPagesOfItsRows) {
  dms::DataSrcUtilBeanRsp all;
  all.set_result(0);
  all.set_total(7);
  for (int i = 1; i <= 7; ++i) all.add_datasrcs()->set_id(i);
  {
    dms::standin::CatalogueStandinControl_Stub control(channel_.get());
    dms::standin::SetAnswerReq set;
    set.set_method("queryDataSrc");
    all.SerializeToString(set.mutable_response());
    dms::standin::ControlRsp done;
    pbrpc::RpcController cntl;
    control.SetAnswer(&cntl, &set, &done, nullptr);
    ASSERT_FALSE(cntl.Failed());
    ASSERT_EQ(done.result(), 0);
    // The same request is reused with an rpc name the service lacks. Because done is reused, the
    // result of 1 must come from this second reply.
    set.set_method("noSuchRpc");
    pbrpc::RpcController refused;
    control.SetAnswer(&refused, &set, &done, nullptr);
    EXPECT_EQ(done.result(), 1);
  }
  dms::DataMsgServices_Stub stub(channel_.get());
  struct Page {
    int start, size;
    std::vector<int> ids;
  };
  // With seven rows: start 0 and size 3 give ids 1 to 3; start 5 and size 3 give only 6 and 7,
  // since only two rows remain; start 9 lies past the end and gives none.
  for (const Page& p : std::vector<Page>{{0, 3, {1, 2, 3}}, {5, 3, {6, 7}}, {9, 3, {}}}) {
    dms::DataUtilBeanReq req;
    req.set_page_start(p.start);
    req.set_page_size(p.size);
    dms::DataSrcUtilBeanRsp rsp;
    pbrpc::RpcController cntl;
    stub.queryDataSrc(&cntl, &req, &rsp, nullptr);
    ASSERT_FALSE(cntl.Failed());
    std::vector<int> ids;
    for (const auto& b : rsp.datasrcs()) ids.push_back(b.id());
    EXPECT_EQ(ids, p.ids) << "start " << p.start;
    // total stays 7 on every page, because it counts the whole answer set and not the page.
    EXPECT_EQ(rsp.total(), 7);
  }
  // Without page fields the whole answer comes.
  dms::DataUtilBeanReq whole;
  dms::DataSrcUtilBeanRsp rsp;
  pbrpc::RpcController cntl;
  stub.queryDataSrc(&cntl, &whole, &rsp, nullptr);
  EXPECT_EQ(rsp.datasrcs_size(), 7);
}

}  // namespace
