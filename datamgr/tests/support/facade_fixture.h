// The facade as the tests reach into it, and a fixture with the stand-in
// catalogue and data-manager services as real processes.
#pragma once

#include <QDir>
#include <QRunnable>
#include <algorithm>
#include <atomic>
#include <boost/function.hpp>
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
#include "testsupport/wait.h"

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
// every QList, ours included. The test facade starts no pool thread beyond
// the tasks at once (Facade::pooledTask), so that the list holds them
// without growing.
constexpr int kPoolThreadsJudged = 2;

using ProgressFunction = boost::function<void(const char*, int, int, int)>;

// A transfer's last progress call: a failure, or percent 100.
inline bool isLastProgressCall(int result, int percent) { return result != 0 || percent == 100; }

// One transfer task of the test facade: whether its last progress call has
// been made, which may come before the task has returned (a download ends
// with releasing its channel) or after it (the transfer library's calls).
struct FollowedTask {
  std::atomic<bool> reportedEnd{false};
};

// The data manager's pool tasks that the test facade has handed to the pool
// and the pool has not yet deleted (after their run, or unstarted when the
// transfers end), and the most of them at the hand-over of one. Shared with
// the runnables that the facade hands to the pool, which may outlive it.
class PoolTasks {
 public:
  void handedOver(const FollowedTask* task) {
    std::lock_guard<std::mutex> lock(mu_);
    underWay_.push_back(task);
    most_ = std::max(most_, static_cast<int>(underWay_.size()));
  }
  void deleted(const FollowedTask* task) {
    std::lock_guard<std::mutex> lock(mu_);
    underWay_.erase(std::find(underWay_.begin(), underWay_.end(), task));
  }
  // True when no task under way has made its last progress call yet and
  // the pool's active threads are no more than these tasks (every other
  // thread is filed idle).
  bool settled(int activeThreads) const {
    std::lock_guard<std::mutex> lock(mu_);
    return activeThreads <= static_cast<int>(underWay_.size()) &&
           std::none_of(underWay_.begin(), underWay_.end(),
                        [](const FollowedTask* t) { return t->reportedEnd.load(); });
  }
  int most() const {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<const FollowedTask*> underWay_;
  int most_ = 0;
};

// What the test facade hands to the pool for a transfer task: runs the
// task, and deletes it as the pool would have when the pool deletes this
// runnable; the task is under way in between.
class FollowedPoolTask : public QRunnable {
 public:
  FollowedPoolTask(QRunnable* task, std::shared_ptr<FollowedTask> followed,
                   std::shared_ptr<PoolTasks> tasks)
      : task_(task), followed_(std::move(followed)), tasks_(std::move(tasks)) {
    tasks_->handedOver(followed_.get());
  }
  ~FollowedPoolTask() override {
    if (task_->autoDelete()) delete task_;
    tasks_->deleted(followed_.get());
  }
  void run() override { task_->run(); }

 private:
  QRunnable* const task_;
  const std::shared_ptr<FollowedTask> followed_;
  const std::shared_ptr<PoolTasks> tasks_;
};

// The facade as the tests reach into it: a second object beside the
// singleton, built and destroyed by the test.
class Facade : public CDvDataMgr {
 public:
  // Idle pool threads stay until the facade ends, so that a task finds one
  // of them filed idle (see pooledTask) rather than a new or restarted one.
  Facade() { m_threadPool.setExpiryTimeout(-1); }
  // Fails the test that ran more tasks at once than the ThreadSanitizer
  // build judges (kPoolThreadsJudged), in every build: the most tasks under
  // way at the hand-over of one (pooledTask).
  ~Facade() override {
    const int tasks = poolTasks_->most();
    EXPECT_LE(tasks, kPoolThreadsJudged)
        << "this test ran " << tasks << " tasks of the data manager's pool at once; the "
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

  // The transfer calls, each task followed (pooledTask).
  bool upload(const QString& localPath, const QPair<int, unsigned int>& destination,
              unsigned int extraId, bool overwrite, ProgressFunction progress) {
    return CDvDataMgr::upload(localPath, destination, extraId, overwrite,
                              follow(std::move(progress)));
  }
  bool download(const QString& localDir, const QPair<int, unsigned int>& source, bool overwrite,
                ProgressFunction progress) {
    return CDvDataMgr::download(localDir, source, overwrite, follow(std::move(progress)));
  }
  bool downloadByAppID(const char* localDir, const char* applianceAddress, const char* appId,
                       const char* versionNo, bool overwrite, ProgressFunction progress) {
    return CDvDataMgr::downloadByAppID(localDir, applianceAddress, appId, versionNo, overwrite,
                                       follow(std::move(progress)));
  }
  bool downloadBySoftID(const char* localDir, const char* applianceAddress, const char* softId,
                        const char* versionNo, bool overwrite, ProgressFunction progress) {
    return CDvDataMgr::downloadBySoftID(localDir, applianceAddress, softId, versionNo, overwrite,
                                        follow(std::move(progress)));
  }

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

 protected:
  // Hands the task to the pool once every task under way whose last
  // progress call has been made has returned and every pool thread without
  // a task is filed idle. A test that waits for each transfer's last call
  // before it starts the next runs them one after another, yet a task still
  // releases its channel after that call, and Qt's pool starts a new thread
  // for a task that finds none filed idle: without the wait, tasks run one
  // after another could leave the pool more threads than tasks at once.
  QRunnable* pooledTask(QRunnable* task) override {
    std::shared_ptr<FollowedTask> followed = std::move(nextTask_);
    if (!followed) followed = std::make_shared<FollowedTask>();
    EXPECT_TRUE(testsupport::WaitFor(
        [this] { return poolTasks_->settled(m_threadPool.activeThreadCount()); },
        testsupport::kEventWaitMs, 1))
        << "a task of the data manager's pool did not return after its last progress call";
    return new FollowedPoolTask(task, std::move(followed), poolTasks_);
  }

 private:
  // progress, which first marks the task that the transfer call queues
  // (nextTask_) once it makes its last call; empty stays empty.
  ProgressFunction follow(ProgressFunction progress) {
    nextTask_ = std::make_shared<FollowedTask>();
    if (!progress) return progress;
    std::shared_ptr<FollowedTask> task = nextTask_;
    return [progress, task](const char* id, int direction, int result, int percent) {
      if (isLastProgressCall(result, percent)) task->reportedEnd = true;
      progress(id, direction, result, percent);
    };
  }

  const std::shared_ptr<PoolTasks> poolTasks_ = std::make_shared<PoolTasks>();
  std::shared_ptr<FollowedTask> nextTask_;  // of the transfer call under way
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
