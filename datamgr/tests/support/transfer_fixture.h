// Transfers through the real hub client and transfer library against the
// stand-ins as real processes: a hub, a storage appliance (token login, its
// data in a temporary folder) and the catalogue with the planning service,
// which answers from its demo catalogue unless a test says otherwise:
//
//   disk 1 "disk-a" on HV-A: folder 10 "disk-a" (top): readme.txt (100)
//                              folder 11 "survey": points.csv (101)
//                                folder 12 "images": photo-1.tif (102), photo-2.tif (103)
//   disk 2 "disk-b" on HV-B: folder 20 "disk-b" (top), folder 21 "models": model.obj (200)
//   app "app-001" (program "prog-001"), versions 1.0.0 and 1.2.0:
//     packages/app-001/<version>/app-001.pkg
//
// Storage paths are relative to the appliance's folder.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KmOrdoMsg.pb.h"
#include "dvcommon/LocalCodePage.h"
#include "facade_fixture.h"
#include "ferryclient/internal/final_call.h"
#include "filetransfer_service.pb.h"
#include "general_share_service.pb.h"
#include "hubclient/hubclient.h"
#include "hubclient/typed_message_frame.h"
#include "standin/method.h"
#include "standin/process.h"
#include "testsupport/wait.h"

namespace dvdm_test {

constexpr char kToken[] = "tok-appliance";

// One call of a progress function.
struct ProgressCall {
  std::string task;
  int direction;
  int result;
  int percent;
  // Made inside the transfer engine's final call of its task
  // (ferryclient/internal/final_call.h): the test's own mark of a transfer's
  // end, which the data manager's callers know by percent 100 alone.
  bool engineFinal = false;
};

// Records the calls of the progress functions it hands out; its state lives
// as long as the last function that the transfer library still holds.
class ProgressRecorder {
 public:
  ProgressRecorder() : state_(std::make_shared<State>()) {}

  ProgressFunction function() const {
    std::shared_ptr<State> state = state_;
    return [state](const char* task, int direction, int result, int percent) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->calls.push_back(
          {task ? task : "", direction, result, percent, ferryclient::InFinalProgressCall()});
      state->changed.notify_all();
    };
  }

  std::vector<ProgressCall> calls() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->calls;
  }

  // Waits until `tasks` tasks have made their last call (a failure, or
  // percent 100), at most testsupport::kEventWait; returns every call. The
  // transfer engine's final call of a task counts as its last whatever it
  // shows: a row that expects another last call fails once the transfer has
  // ended, not at the bound.
  std::vector<ProgressCall> waitForEnd(int tasks = 1) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->changed.wait_for(lock, testsupport::kEventWait, [&] {
      int ended = 0;
      for (const auto& c : state_->calls)
        ended += isLastProgressCall(c.result, c.percent) || c.engineFinal;
      return ended >= tasks;
    });
    return state_->calls;
  }

  // Waits for the transfer engine's final call of a task, at most
  // testsupport::kEventWait; returns every call.
  std::vector<ProgressCall> waitForEngineEnd() const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->changed.wait_for(lock, testsupport::kEventWait, [&] {
      return std::any_of(state_->calls.begin(), state_->calls.end(),
                         [](const ProgressCall& c) { return c.engineFinal; });
    });
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<ProgressCall> calls;
  };
  std::shared_ptr<State> state_;
};

inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The appliance at root holds the demo catalogue's files.
inline void fillAppliance(const QString& root) {
  for (const char* f :
       {"disk-a/readme.txt", "disk-a/survey/points.csv", "disk-a/survey/images/photo-1.tif",
        "disk-a/survey/images/photo-2.tif", "packages/app-001/1.2.0/app-001.pkg"}) {
    writeFile(root + "/" + f, QByteArray("bytes of ") + f);
  }
}

// A line as the call log holds it: the UTF-8 text in the local code page.
inline std::string local(const char* utf8) { return dvcommon::utf8ToLocal(utf8); }

constexpr auto kHalvoInfo = standin::Method(&KmOrdo::KmOrdoServer::getHalvoInfo);
constexpr auto kShareUpload = standin::Method(&generalshare::DataShareService::Upload);
constexpr auto kShareDownload = standin::Method(&generalshare::DataShareService::Download);
constexpr auto kChunk = standin::Method(&filetransfer::FileTransferService::DownloadChunk);

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDvLogger::GetSinglePton();  // the log file opens in the test's folder
    // File names in the local code page, as a host of the data manager (the
    // desktop) has them.
    dvcommon::installLocalCodePageInQt();
    ASSERT_TRUE(base_.isValid());
    for (const char* d : {"appliance", "local", "down"}) ASSERT_TRUE(QDir(base_.path()).mkdir(d));
    hub_.reset(new standin::StandinProcess({"hub"}));
    storage_.reset(new standin::StandinProcess(
        {"storage"}, {"--set", std::string("storage.token=") + kToken, "--set",
                      "filetransfer.root=" + appliance().toStdString()}));
    catalogue_.reset(
        new standin::StandinProcess({"catalogue", "planning"}, {"--set", "catalogue.demo=1"}));
    ASSERT_TRUE(hub_->Start());
    ASSERT_TRUE(storage_->Start());
    ASSERT_TRUE(catalogue_->Start());
    ASSERT_TRUE(hubclient::StartHubClient(hub_->address(), nullptr));
    applianceAt("HV-A", storage_->address());
    applianceAt("HV-B", storage_->address());

    client_.reset(new pbrpc::RpcClient);
    channel_.reset(new pbrpc::RpcChannel(client_.get(), catalogue_->address()));
    facade_.reset(new Facade);
    ASSERT_EQ(
        facade_->initDataMgr(channel_.get(), channel_.get(), kToken, "surveyor", "KM001", 10000),
        INIT_SUCCESS);
    facade_->countChannelCalls(channels_);
  }

  void TearDown() override {
    facade_.reset();  // waits for its tasks, ends the transfer library
    hubclient::EndHubClient();
    channel_.reset();
    client_.reset();
    catalogue_.reset();
    storage_.reset();
    hub_.reset();
  }

  // Replaces the facade with one made where convert.cfg holds from and to.
  void convertWith(const QString& from, const QString& to) {
    facade_.reset();
    const QString dir = base_.path() + "/cfg";
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_TRUE(writeFile(dir + "/convert.cfg",
                          ("[ConvertParam]\nfrom=" + from + "\nto=" + to + "\n").toUtf8()));
    const QString home = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir));
    facade_.reset(new Facade);
    QDir::setCurrent(home);
    ASSERT_TRUE(facade_->pathConvert());
    ASSERT_EQ(
        facade_->initDataMgr(channel_.get(), channel_.get(), kToken, "surveyor", "KM001", 10000),
        INIT_SUCCESS);
    facade_->countChannelCalls(channels_);
  }

  // The planning service gives address for the appliance code (an empty
  // one: it knows none).
  void applianceAt(const std::string& code, const std::string& address) {
    appliances_[code] = address;
    catalogue_->control().Clear(kHalvoInfo);  // the first matching rule answers
    for (const auto& a : appliances_) {
      KmOrdo::GetHalvoInfoRsp rsp;
      rsp.mutable_return_()->set_result(0);
      rsp.mutable_boxlist()->set_ip(a.second);
      rsp.mutable_boxlist()->mutable_nameunit()->set_code(a.first);
      rsp.mutable_boxlist()->mutable_nameunit()->set_name(a.first);
      rsp.mutable_boxlist()->set_type(1);
      ASSERT_GT(catalogue_->control().Respond(kHalvoInfo, rsp, {{"code", a.first}}), 0);
    }
  }

  // The catalogue answers `method` with `rsp` for requests whose `field` is
  // `value`.
  template <class Method, class Rsp>
  void answer(const Method& method, const Rsp& rsp, const char* field, const std::string& value) {
    ASSERT_GT(catalogue_->control().Respond(method, rsp, {{field, value}}), 0);
  }

  // The authorisation messages that reached the appliance, in order.
  template <class Auth, class Req, class Method>
  std::vector<Auth> authorisations(const Method& method) {
    std::vector<Auth> out;
    for (const Req& req : storage_->control().Requests(method)) {
      hubclient::TypedMessageFrameParts parts;
      Auth auth;
      if (hubclient::SplitTypedMessageFrame(req.infomsg(), &parts) == hubclient::FrameCheck::kOk &&
          auth.ParseFromString(std::string(parts.body))) {
        out.push_back(auth);
      }
    }
    return out;
  }

  QString appliance() const { return base_.path() + "/appliance"; }
  QString localDir() const { return base_.path() + "/local"; }
  QString downDir() const { return base_.path() + "/down"; }

  QTemporaryDir base_;
  std::unique_ptr<standin::StandinProcess> hub_, storage_, catalogue_;
  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<Facade> facade_;
  std::shared_ptr<ChannelCount> channels_ = std::make_shared<ChannelCount>();
  std::map<std::string, std::string> appliances_;
};

}  // namespace dvdm_test
