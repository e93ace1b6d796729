// The facade as the tests reach into it, and a fixture with the stand-in
// catalogue and data-manager services as real processes.
#pragma once

#include <boost/make_shared.hpp>
#include <map>
#include <memory>
#include <mutex>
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

// The transfers' channel calls of the hub client, counted per address.
class ChannelCount {
 public:
  void opened(const std::string& address) { add(&opened_, address); }
  void released(const std::string& address) { add(&released_, address); }
  int opens(const std::string& address) const { return get(opened_, address); }
  int releases(const std::string& address) const { return get(released_, address); }

 private:
  void add(std::map<std::string, int>* counts, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    ++(*counts)[address];
  }
  int get(const std::map<std::string, int>& counts, const std::string& address) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts.find(address);
    return it == counts.end() ? 0 : it->second;
  }
  mutable std::mutex mu_;
  std::map<std::string, int> opened_, released_;
};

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
  using CDvDataMgr::getAppFullPathByAppID;
  using CDvDataMgr::getAppFullPathBySoftID;

  // The hub client's channel calls of the transfers go on as before, each
  // counted first; before the first transfer.
  void countChannelCalls(const std::shared_ptr<ChannelCount>& count) {
    auto open = m_openChannel;
    auto release = m_releaseChannel;
    m_openChannel = [open, count](const std::string& address, const std::string& token, int& err) {
      count->opened(address);
      return open(address, token, err);
    };
    m_releaseChannel = [release, count](const std::string& address) {
      count->released(address);
      release(address);
    };
  }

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
