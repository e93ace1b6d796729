// ferryclient_data against the stand-in storage appliance as a real process:
// files and trees up and down, blocking and with progress, the authorisation
// message on the appliance's side, and the results without a start or a
// server.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datamgr_service.pb.h"
#include "ferryclient_data/ferryclient_data.h"
#include "general_share_service.pb.h"
#include "hubclient/typed_message_frame.h"
#include "standin/fixture.h"
#include "testsupport/wait.h"

namespace {

namespace fs = boost::filesystem;

// Every call of one transfer's progress function.
class ProgressLog {
 public:
  // The returned function captures this, so the log must outlive the transfer; each test keeps it
  // alive through waitForEnd.
  ferryclient_data::DataProgressCallback callback() {
    return [this](const std::string& task, int result, int percent) {
      std::lock_guard<std::mutex> lock(mu_);
      // Calls arrive on the engine's callback thread while the test thread waits, so every access
      // goes through mu_.
      calls_.push_back({task, result, percent});
      changed_.notify_all();
    };
  }
  // Waits for the final call (result != 0 or percent 100 after the first
  // call); returns every call, the final one last.
  struct Call {
    std::string task;
    int result, percent;
  };
  std::vector<Call> waitForEnd() {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait gives up after kEventWait and returns whatever calls have arrived so far; callers
    // then check the last call's result.
    changed_.wait_for(lock, testsupport::kEventWait, [this] {
      return !calls_.empty() && (calls_.back().result != 0 || calls_.back().percent == 100);
    });
    lock.unlock();
    // Waiting a little longer means that a call arriving after the final one would be in the
    // returned list.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing may follow
    lock.lock();
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p.string(), std::ios::binary) << bytes;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file's size and a checksum of its bytes, short enough for a failure message.
std::string digest(const std::string& bytes) {
  // std::hash is only compared within one process, where it gives the same value for the same
  // bytes.
  return std::to_string(bytes.size()) + " bytes, sum " +
         std::to_string(std::hash<std::string>()(bytes));
}

// Relative path to digest of every regular file below root.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A single file becomes a one-entry map with an empty key, so a file and its downloaded copy
  // compare equal however they are named.
  if (fs::is_regular_file(root)) {
    out[""] = digest(readFile(root));
    return out;
  }
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    if (fs::is_regular_file(it->status())) {
      // generic_string uses "/", so keys from the local tree, the appliance's tree and the
      // downloaded tree can be compared.
      out[fs::relative(it->path(), root).generic_string()] = digest(readFile(it->path()));
    }
  }
  return out;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // Byte i is seed plus (i*7 mod 251), cut to a char; for example, with i = 36, 252 mod 251 gives
  // 1, so that byte is seed + 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

class FerryClientData : public standin::StandinFixture {
 protected:
  // Each test gets its own folder under the temporary directory, holding the appliance root, the
  // local sources and the download targets.
  FerryClientData() : base_(fs::temp_directory_path() / fs::unique_path("ferrydata-%%%%%%%%")) {
    fs::create_directories(base_ / "appliance");
    fs::create_directories(base_ / "local");
    fs::create_directories(base_ / "down");
  }
  ~FerryClientData() override {
    boost::system::error_code ec;
    // The error_code form keeps the destructor from throwing if removal fails.
    fs::remove_all(base_, ec);
  }

  std::vector<std::string> Services() const override { return {"storage"}; }
  std::vector<std::string> Arguments() const override {
    // The appliance stores files under base_/appliance, so uploads can be read back directly; with
    // 65536-byte chunks, the 300000-byte file travels in five chunks.
    return {"--set", "filetransfer.root=" + (base_ / "appliance").string(), "--set",
            "filetransfer.chunk=65536"};
  }

  void SetUp() override {
    StandinFixture::SetUp();
    // Two upload and two download threads, with an empty log callback.
    ASSERT_TRUE(ferryclient_data::StartFerryClientData(2, 2, {}));
    client_.reset(new pbrpc::RpcClient);
    channel_ = boost::make_shared<pbrpc::RpcChannel>(client_.get(), standin().address());
  }
  void TearDown() override {
    // The transfer clients are ended before the channel is dropped; the header says any running
    // transfer then gets its final call.
    ferryclient_data::EndFerryClientData();
    channel_.reset();
    client_.reset();
    StandinFixture::TearDown();
  }

  fs::path base_;
  std::unique_ptr<pbrpc::RpcClient> client_;
  boost::shared_ptr<pbrpc::RpcChannel> channel_;
};

struct Trip {
  const char* name;
  bool tree;
  bool progress;
};

TEST_F(FerryClientData, FilesAndTreesGoUpAndComeBackDownWholeBlockingOrWithOneFinalCall) {
  writeFile(base_ / "local/file.bin", pattern(300000, 'f'));
  writeFile(base_ / "local/tree/a.txt", "first");
  writeFile(base_ / "local/tree/sub/b.bin", pattern(200000, 'b'));
  writeFile(base_ / "local/tree/sub/deeper/c.txt", "third");
  const std::vector<Trip> trips = {
      {"a file, blocking", false, false},
      {"a file, with progress", false, true},
      {"a tree, blocking", true, false},
      {"a tree, with progress", true, true},
  };
  for (const auto& t : trips) {
    SCOPED_TRACE(t.name);
    const std::string name = t.tree ? "tree" : "file.bin";
    const fs::path local = base_ / "local" / name;
    // Blocking and progress trips use different remote folders and download targets, so no trip
    // finds files left by another.
    const std::string remote = std::string(t.progress ? "async/" : "sync/") + name;
    const fs::path back = base_ / "down" / (std::string(t.progress ? "async-" : "sync-") + name);

    auto run = [&](bool up) {
      const std::string target = up ? local.string() : back.string();
      if (!t.progress) {
        return up ? ferryclient_data::Upload(channel_, remote, target, false, {}, nullptr, nullptr)
                  : ferryclient_data::Download(channel_, remote, target, false, {}, nullptr,
                                               nullptr);
      }
      ProgressLog log;
      int r = up ? ferryclient_data::Upload(channel_, remote, target, false, log.callback(),
                                            nullptr, nullptr)
                 : ferryclient_data::Download(channel_, remote, target, false, log.callback(),
                                              nullptr, nullptr);
      // Any non-zero return means the transfer did not start and no callback will follow, so there
      // is nothing to wait for.
      if (r != 0) return r;
      const auto calls = log.waitForEnd();
      EXPECT_FALSE(calls.empty());
      for (size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].result, 0) << "a call before the final one failed";
        EXPECT_EQ(calls[i].task, calls.back().task);
      }
      // -1 stands for "no call at all", which would otherwise pass as success.
      return calls.empty() ? -1 : calls.back().result;
    };
    ASSERT_EQ(run(true), 0);
    // Comparing the whole tree checks every file's size and checksum, not just the returned
    // result.
    EXPECT_EQ(treeOf(base_ / "appliance" / remote), treeOf(local));
    ASSERT_EQ(run(false), 0);
    EXPECT_EQ(treeOf(back), treeOf(local));
  }
}

TEST_F(FerryClientData, TheAuthorisationMessageReachesTheApplianceThoughTheCallerDroppedItAtOnce) {
  writeFile(base_ / "local/report.txt", "report");
  ProgressLog log;
  {
    auto auth = std::make_unique<datamgrserver::UploadAuthMsg>();
    auth->set_type(0);
    auth->set_user_name("surveyor");
    auth->set_flag(true);
    auth->set_mode(1);
    auth->set_folder_id(4711);
    boost::shared_ptr<pbrpc::RpcChannel> channel = channel_;
    // skipExisting is true here, and the check below expects to see it as skiponexist in the
    // request.
    ASSERT_EQ(
        ferryclient_data::Upload(channel, "auth/report.txt", (base_ / "local/report.txt").string(),
                                 true, log.callback(), auth.get(), nullptr),
        0);
  }  // the message and this channel pointer are gone while the transfer runs
  const auto calls = log.waitForEnd();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().result, 0);

  // The request is read from the process's general-share Upload method, where the auth message
  // arrives as infomsg.
  auto seen = standin().control().Requests<generalshare::UploadReq>(
      standin::Method(&generalshare::DataShareService::Upload));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].skiponexist());
  hubclient::TypedMessageFrameParts parts;
  // infomsg is a typed message frame whose type name and body must decode back to the original
  // message.
  ASSERT_EQ(hubclient::SplitTypedMessageFrame(seen[0].infomsg(), &parts),
            hubclient::FrameCheck::kOk);
  EXPECT_EQ(parts.type_name, "datamgrserver.UploadAuthMsg");
  datamgrserver::UploadAuthMsg got;
  ASSERT_TRUE(got.ParseFromString(std::string(parts.body)));
  EXPECT_EQ(got.user_name(), "surveyor");
  EXPECT_EQ(got.folder_id(), 4711u);
  // extra_id was never set on the sent message, and it stays unset after the round trip.
  EXPECT_FALSE(got.has_extra_id());
}

TEST_F(FerryClientData, WithoutAStartItAnswers999AndWithoutAServer101) {
  writeFile(base_ / "local/x.txt", "x");
  const std::string local = (base_ / "local/x.txt").string();
  // Before any start, both calls answer 999 (FTP_ERROR_UNKNOWN) without using the channel.
  ferryclient_data::EndFerryClientData();
  EXPECT_EQ(ferryclient_data::Upload(channel_, "a/x.txt", local, false, {}, nullptr, nullptr), 999);
  EXPECT_EQ(ferryclient_data::Download(channel_, "a/x.txt", local, false, {}, nullptr, nullptr),
            999);

  ASSERT_TRUE(ferryclient_data::StartFerryClientData(1, 1, {}));
  // This channel points to port 1 on the loopback address, and both calls below are expected to
  // answer 101 (FTP_ERROR_RPC_FAILED).
  auto nowhere = boost::make_shared<pbrpc::RpcChannel>(client_.get(), "127.0.0.1:1");
  ProgressLog log;
  // With a progress callback the return is still 101, which means no callback will follow, so the
  // log is not waited on.
  EXPECT_EQ(
      ferryclient_data::Upload(nowhere, "a/x.txt", local, false, log.callback(), nullptr, nullptr),
      101);
  EXPECT_EQ(
      ferryclient_data::Download(nowhere, "a/x.txt", local + ".back", false, {}, nullptr, nullptr),
      101);
}

}  // namespace
