// The facade as the tests reach into it, and a fixture with the stand-in
// catalogue and data-manager services as real processes.
#pragma once

#include <QDir>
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
#include "dvcommon/ProcStat.h"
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

// How many threads of this process are threads of a QThreadPool (Qt names
// them "Thread (pooled)").
inline int pooledThreads() {
  int count = 0;
  for (const QString& tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const auto stat = dvcommon::readProcStat(static_cast<pid_t>(tid.toLong()));
    if (stat && stat->comm == "Thread (pooled)") ++count;
  }
  return count;
}

// The most tasks a test may run on the data manager's pool at once. Under
// ThreadSanitizer, Qt's pool files a thread that has run its task in a list
// of idle threads under its futex-based lock, which the sanitizer cannot
// see; when that list outgrows the two places Qt first gives it, its growth
// reads as a race between the pooled threads (in Qt's code, after our task
// has returned, so nothing of ours can order it). The transfer tests are
// judged without passing over that growth, which would hide the growth of
// every QList, ours included.
constexpr int kPoolThreadsJudged = 2;

// The facade as the tests reach into it: a second object beside the
// singleton, built and destroyed by the test.
class Facade : public CDvDataMgr {
 public:
  // Idle pool threads stay until the facade ends, so that their number
  // then is the most tasks that ran at once.
  Facade() { m_threadPool.setExpiryTimeout(-1); }
  // Fails the test that ran more tasks at once than the ThreadSanitizer
  // build judges (kPoolThreadsJudged), in every build.
  ~Facade() override {
    const int threads = pooledThreads();
    EXPECT_LE(threads, kPoolThreadsJudged)
        << "this test ran " << threads << " tasks of the data manager's pool at once; the "
        << "ThreadSanitizer build judges at most " << kPoolThreadsJudged
        << " (beyond that, Qt's list of idle pool threads grows where the sanitizer cannot "
        << "see its lock: see kPoolThreadsJudged). Run "
        << "fewer at once, or move the test into a program of its own that reads "
        << "testing/sanitizers/tsan_qt_threadpool_idle.supp, as datamgr_quit_tests does.";
  }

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
