// The facade as the tests reach into it, and a fixture with the stand-in
// catalogue and data-manager services as real processes.
#pragma once

#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "call_log_reader.h"
#include "catalogue_answers.h"
#include "core/AsyncCall.h"
#include "core/CallLog.h"
#include "datamgr/DvDataMgr.h"
#include "datamgr_service.pb.h"
#include "datamsg_service.pb.h"
#include "dvlogger/DvLogger.h"
#include "standin/fixture.h"

namespace dvdm_test {

namespace dms = datamsgserver;
namespace dm = datamgrserver;
using Texts = std::vector<std::string>;

constexpr unsigned int kNone = 0xFFFFFFFFu;

// The facade as the tests reach into it: a second object beside the
// singleton, built and destroyed by the test.
class Facade : public CDvDataMgr {
 public:
  using CDvDataMgr::getDiskFromBean;
  using CDvDataMgr::getFileFromBean;
  using CDvDataMgr::getFileFullPath;
  using CDvDataMgr::getFolderFromBean;
  using CDvDataMgr::getFolderFullPath;
  using CDvDataMgr::getVersionInfoFromBean;
  using CDvDataMgr::newChannel;
  unsigned int timeout() const { return m_timeout; }
  const std::string& token() const { return m_token; }
  bool pathConvert() const { return m_pathConvert; }
  QString convertFrom() const { return m_convertFrom; }
  QString convertTo() const { return m_convertTo; }
  std::shared_ptr<dvdm::AsyncCalls> asyncCalls() const { return m_asyncCalls; }

  // An analysis call whose completion notes that it ran on a standing facade.
  void analyzeProbe(std::atomic<int>* completions) {
    dm::AnalyzeImageReq req;
    req.set_img_name("probe");
    dvdm::callAsync(
        m_mgrChannel, *m_asyncCalls, DV_DATAMGR_RPC(AnalyzeImage), req, completions,
        [this](pbrpc::RpcController*, std::atomic<int>* const& done, dm::AnalyzeImageRsp*) {
          if (roleName() == "probe user") done->fetch_add(1);
        });
  }
};

class FacadeTest : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override {
    return {"catalogue", "planning", "datamgr"};
  }

  void SetUp() override {
    CDvLogger::GetSinglePton();  // the log file opens in the test's folder
    StandinFixture::SetUp();
    client_.reset(new pbrpc::RpcClient);
    channel_.reset(new pbrpc::RpcChannel(client_.get(), standin().address()));
    answers_.reset(new CatalogueAnswers(standin().address()));
  }
  void TearDown() override {
    answers_.reset();
    channel_.reset();
    client_.reset();
    StandinFixture::TearDown();
  }

  // The catalogue knows the company (result, id) and the user (result, role id).
  void knows(int companyResult, int companyId, int userResult, int roleId) {
    dms::CompanyUtilBeanRsp company;
    company.set_result(companyResult);
    company.mutable_companytab()->set_id(companyId);
    ASSERT_TRUE(answers_->set("queryCompanyTableByCompanyNo", company));
    dms::UserUtilBeanRsp user;
    user.set_result(userResult);
    user.mutable_usertab()->set_roleid(roleId);
    ASSERT_TRUE(answers_->set("queryUserTableByUserName", user));
  }

  // A facade initialised on the stand-ins, company 21 and role 5 found.
  std::unique_ptr<Facade> ready(unsigned int timeout = 10000) {
    knows(0, 21, 0, 5);
    std::unique_ptr<Facade> f(new Facade);
    EXPECT_EQ(f->initDataMgr(channel_.get(), channel_.get(), "tok", "surveyor", "C001", timeout),
              INIT_SUCCESS);
    return f;
  }

  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<CatalogueAnswers> answers_;
};

}  // namespace dvdm_test
