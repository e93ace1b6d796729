// The general-share front end against real stand-in processes: a
// "generalshare" + "filetransfer" stand-in, and for downloads that name a
// transfer server, a second "filetransfer" stand-in that holds the data.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>

#include "ferryclient/ferryclient.h"
#include "ferryclient_general/ferryclient_general.h"
#include "filetransfer_service.pb.h"
#include "general_share_service.pb.h"
#include "pbrpc/pbrpc.h"
#include "standin/process.h"
#include "standin_control.pb.h"
#include "testsupport/transfer.h"

namespace {

using namespace testsupport::transfer;
using testsupport::MillisSince;
namespace gs = generalshare;
namespace ft = filetransfer;
using standin::StandinProcess;

// Full method names used to script the processes' answers and to read back the calls and requests
// each process received.
const char kShareDownload[] = "generalshare.DataShareService.Download";
const char kShareUpload[] = "generalshare.DataShareService.Upload";
const char kDownloadChunk[] = "filetransfer.FileTransferService.DownloadChunk";

// The libraries keep their log callback for the life of the process, so the
// recorder lives as long.
LogRecorder& SharedLog() {
  // Allocated once and never deleted, so every test's log_ refers to this same recorder, and the
  // callback stored by the libraries never refers to a destroyed object.
  static LogRecorder* log = new LogRecorder;
  return *log;
}
// Set by Start() once any test in the process has started the library. After that, the stored
// callback survives each end, so even calls made while not started are logged.
bool g_started_before = false;

// Three processes per test. data_ serves file transfer from data_root_. share_ serves both the
// share service and file transfer from share_root_. routed_ serves only the share service and is
// configured to name data_'s address as the transfer server.
class General : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is shared across tests, so it is emptied here. Without that, exact counts such
    // as Count(...) == 1 would include earlier tests' lines.
    log_.Clear();
    // The data server first: the share service names its address.
    data_.reset(
        new StandinProcess({"filetransfer"}, {"--set", "filetransfer.root=" + data_root_.path()}));
    // An ASSERT failing in SetUp skips the test body, so no test runs against a process that did
    // not come up.
    ASSERT_TRUE(data_->Start());
    share_.reset(new StandinProcess({"generalshare", "filetransfer"},
                                    {"--set", "filetransfer.root=" + share_root_.path()}));
    ASSERT_TRUE(share_->Start());
    // routed_ hosts no transfer service, so any chunk call that reached it would fail the
    // download.
    routed_.reset(
        new StandinProcess({"generalshare"}, {"--set", "generalshare.ipport=" + data_->address()}));
    ASSERT_TRUE(routed_->Start());
    // These channels belong to the test's own client. The library opens its channels to a named
    // transfer server on its own client.
    share_channel_ = boost::make_shared<pbrpc::RpcChannel>(&client_, share_->address());
    routed_channel_ = boost::make_shared<pbrpc::RpcChannel>(&client_, routed_->address());
  }
  // Ends the library so that each test starts from the not-started state. An end without a start
  // does nothing, so tests that never start are unaffected.
  void TearDown() override { ferryclient_general::EndFerryClientData(); }

  bool Start() {
    g_started_before = true;
    // Two upload and two download threads. The recorder's callback is non-empty, so it becomes the
    // stored log callback.
    return ferryclient_general::StartFerryClientData(2, 2, log_.callback());
  }

  // Answers the next share download with refusal code 10, so that only the
  // request is looked at.
  gs::DownloadReq RecordedDownload(const std::string& remote) {
    gs::DownloadRsp refused;
    refused.set_result(10);
    // The service answers only the next share download, with refusal code 10. Download hands a
    // refusal code back unchanged, so the call must return 10.
    share_->control().Respond(kShareDownload, refused, {}, 1);
    EXPECT_EQ(ferryclient_general::Download(share_channel_, remote, local_ / "x", false,
                                            kNoProgress, nullptr, nullptr, false),
              10);
    auto reqs = share_->control().Requests<gs::DownloadReq>(kShareDownload);
    // If nothing was recorded, a default request is returned, so the field checks fail instead of
    // the test crashing.
    return reqs.empty() ? gs::DownloadReq() : reqs.back();
  }

  TempDir data_root_, share_root_, local_;
  std::unique_ptr<StandinProcess> data_, share_, routed_;
  pbrpc::RpcClient client_;
  boost::shared_ptr<pbrpc::RpcChannel> share_channel_, routed_channel_;
  LogRecorder& log_ = SharedLog();
  ProgressRecorder progress_;
};

TEST_F(General, GuardsComeFirst) {
  // Not started: refused; before any start nothing is logged, since no
  // callback is stored yet.
  EXPECT_EQ(ferryclient_general::Download(share_channel_, "a", local_ / "a", false, kNoProgress,
                                          nullptr, nullptr, false),
            FTP_ERROR_UNKNOWN);
  // The not-started guard runs before the local path is examined, so even a real folder gets
  // FTP_ERROR_UNKNOWN.
  EXPECT_EQ(ferryclient_general::Upload(share_channel_, "a", local_.path(), false, kNoProgress,
                                        nullptr, nullptr),
            FTP_ERROR_UNKNOWN);
  ferryclient_general::EndFerryClientData();
  // If an earlier test started the library, its stored callback would already have recorded the
  // two "should call StartFerryClientData first" lines. The silence check only holds before any
  // start.
  if (!g_started_before) {
    EXPECT_EQ(log_.size(), 0u);
  }

  ASSERT_TRUE(Start());
  struct Case {
    boost::shared_ptr<pbrpc::RpcChannel> channel;
    std::string remote, local;
    int code;
    const char* log;
  };
  // Each case trips exactly one guard, in the order CheckCall tests them. For example, the null
  // channel with non-empty names stops at "no channel" and never reaches the name checks.
  const std::vector<Case> cases = {
      {nullptr, "a", "b", FTP_ERROR_UNKNOWN, "no channel"},
      {share_channel_, "", "b", FTP_ERROR_REMOTE_FILE_ILLEGAL, "remoteFileName is empty"},
      {share_channel_, "a", "", FTP_ERROR_LOCAL_PATH_NOT_EXIST, "localFileName is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ferryclient_general::Download(c.channel, c.remote, c.local, false, kNoProgress,
                                            nullptr, nullptr, false),
              c.code)
        << c.log;
    EXPECT_EQ(ferryclient_general::Upload(c.channel, c.remote, c.local, false, kNoProgress, nullptr,
                                          nullptr),
              c.code)
        << c.log;
    // Download and Upload share CheckCall, so each case logs its message exactly twice. The
    // messages are distinct, so the counts do not leak between cases.
    EXPECT_EQ(log_.Count(c.log, TRANSFER_LOG_ERROR), 2);
  }
  EXPECT_TRUE(share_->control().Calls().empty()) << "no guard lets a call through";
}

TEST_F(General, RemoteNamesSplitIntoPathAndDrive) {
  ASSERT_TRUE(Start());
  struct Case {
    const char* name;
    const char* path;
    const char* drive;  // null: absent
  };
  // Traced: "a|b|c" splits at the first bar, giving path "a" and drive "b|c". In "data|" the drive
  // is empty, so it is not set. "data/set1/|D" is split first and stripped after, giving
  // "data/set1". "data//" loses only one separator, giving "data/".
  const Case cases[] = {
      {"data/set1|D", "data/set1", "D"},
      {"data/set1/|D", "data/set1", "D"},
      {"a|b|c", "a", "b|c"},
      {"data|", "data", nullptr},
      {"|D", "", "D"},
      {"data\\", "data", nullptr},
      {"data//", "data/", nullptr},
      {"plain", "plain", nullptr},
  };
  for (const auto& c : cases) {
    gs::DownloadReq req = RecordedDownload(c.name);
    // set_path is called unconditionally, so the path is present even when it is empty, as in
    // "|D".
    EXPECT_TRUE(req.has_path()) << c.name;
    EXPECT_EQ(req.path(), c.path) << c.name;
    EXPECT_EQ(req.has_drivename(), c.drive != nullptr) << c.name;
    if (c.drive) {
      EXPECT_EQ(req.drivename(), c.drive) << c.name;
    }
    EXPECT_FALSE(req.has_infomsg()) << c.name;
    // The flag is only set when useCdn is true, so with false the field stays absent rather than
    // false.
    EXPECT_FALSE(req.has_usecdn()) << c.name;
  }
  // A refusal is logged at debug level and carries the service's code.
  EXPECT_TRUE(log_.Has("DownloadReq failed, result = 10", TRANSFER_LOG_DEBUG));
}

TEST_F(General, InfoMessageTravelsAsATypedFrame) {
  ASSERT_TRUE(Start());
  kelmora::standin::ProbeReq info;
  info.set_text("context");
  info.set_sleep_ms(7);
  gs::DownloadRsp refused;
  refused.set_result(10);
  share_->control().Respond(kShareDownload, refused);
  // Passes an arbitrary message as info and sets useCdn to true. The service refuses with 10,
  // which comes back unchanged.
  ASSERT_EQ(ferryclient_general::Download(share_channel_, "r", local_ / "r", false, kNoProgress,
                                          &info, nullptr, true),
            10);

  std::string body;
  info.SerializeToString(&body);
  const std::string name = "kelmora.standin.ProbeReq";
  std::string frame;
  // Appends v as four bytes, most significant first, using shifts of 24, 16, 8 and 0.
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(v >> shift));
  };
  // The first word counts everything after itself: the 4-byte name-length word, then the name,
  // then the body. With the 24-character type name and a body of n bytes, it is 28 + n.
  be32(static_cast<uint32_t>(4 + name.size() + body.size()));
  be32(static_cast<uint32_t>(name.size()));
  frame += name + body;
  auto reqs = share_->control().Requests<gs::DownloadReq>(kShareDownload);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].infomsg(), frame);
  // With useCdn true, the field is both present and set.
  EXPECT_TRUE(reqs[0].has_usecdn() && reqs[0].usecdn());

  // Uploads carry it the same way.
  WriteFile(local_ / "f.txt", "f");
  gs::UploadRsp up_refused;
  up_refused.set_result(5);
  share_->control().Respond(kShareUpload, up_refused);
  // Unlike Download, Upload turns every refusal into FTP_ERROR_REQUEST_REFUSED, so code 5 does not
  // come back.
  EXPECT_EQ(ferryclient_general::Upload(share_channel_, "r", local_ / "f.txt", false, kNoProgress,
                                        &info, nullptr),
            FTP_ERROR_REQUEST_REFUSED);
  auto ups = share_->control().Requests<gs::UploadReq>(kShareUpload);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].infomsg(), frame);
}

TEST_F(General, DownloadRunsOnTheTransferServerThatTheServiceNames) {
  // 5 MiB + 3 bytes is odd, so it cannot be a whole number of even-sized chunks. The same bytes
  // sit in both roots, so only the call records show which server served the data.
  const std::string content = Bytes(5 * 1024 * 1024 + 3, 1);
  WriteFile(data_root_ / "pkg/app.bin", content);
  WriteFile(share_root_ / "pkg/app.bin", content);
  ASSERT_TRUE(Start());

  // With ipport: the chunks come from the data server only.
  EXPECT_EQ(ferryclient_general::Download(routed_channel_, "pkg/app.bin", local_ / "routed.bin",
                                          false, kNoProgress, nullptr, nullptr, false),
            0);
  EXPECT_EQ(ReadFile(local_ / "routed.bin"), content);
  EXPECT_FALSE(data_->control().Calls(kDownloadChunk).empty());
  // The routing server hosts no transfer service (a chunk call there would
  // fail the download): it answered the share request and nothing else.
  auto routed_calls = routed_->control().Calls();
  // Exactly one call reached routed_: the share request. No chunk request went to it.
  ASSERT_EQ(routed_calls.size(), 1u);
  EXPECT_EQ(routed_calls[0].method(), kShareDownload);

  // Without: over the caller's channel.
  EXPECT_EQ(ferryclient_general::Download(share_channel_, "pkg/app.bin", local_ / "direct.bin",
                                          false, kNoProgress, nullptr, nullptr, false),
            0);
  EXPECT_EQ(ReadFile(local_ / "direct.bin"), content);
  EXPECT_FALSE(share_->control().Calls(kDownloadChunk).empty());
  EXPECT_TRUE(log_.Has("DownloadReq succeeded, get id = gs-d-", TRANSFER_LOG_DEBUG));
}

TEST_F(General, TreeRoundTripAndTrailingSeparators) {
  ASSERT_TRUE(Start());
  WriteFile(local_ / "src/a.bin", Bytes(300000, 2));
  WriteFile(local_ / "src/sub/b.txt", "b");
  WriteFile(local_ / "src/sub/deep/c.bin", Bytes(70000, 3));
  fs::create_directories(local_ / "src/empty");
  // The part of a download of sub/b.txt is neither named nor sent.
  WriteFile(local_ / "src/sub/.b.txt.part-Q1w2E3", "part");

  std::string task;
  // The trailing '/' of "store/tree/" is stripped. With a progress callback, Download returns 0 as
  // soon as the task is queued, and the task id is filled in before that.
  ASSERT_EQ(ferryclient_general::Upload(share_channel_, "store/tree/", local_ / "src", true,
                                        progress_.callback(), nullptr, &task),
            0);
  // rfind with position 0 can only match at the start, so this checks that the id begins with
  // "gs-u-".
  EXPECT_EQ(task.rfind("gs-u-", 0), 0u);
  // The upload runs asynchronously; the request checks and the removal below wait until this
  // progress call arrives.
  ASSERT_TRUE(progress_.WaitForCall(task, 0, 100, 0, 0));
  auto ups = share_->control().Requests<gs::UploadReq>(kShareUpload);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].path(), "store/tree");
  EXPECT_EQ(ups[0].type(), 1);
  EXPECT_TRUE(ups[0].has_skiponexist() && ups[0].skiponexist());
  std::vector<std::string> files(ups[0].filelist().begin(), ups[0].filelist().end());
  std::vector<std::string> dirs(ups[0].directorylist().begin(), ups[0].directorylist().end());
  // Sorted so that the comparison does not depend on the order in which the walk visits sibling
  // entries.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.bin", "sub/b.txt", "sub/deep/c.bin"}));
  EXPECT_EQ(dirs, (std::vector<std::string>{"empty", "sub", "sub/deep"}));
  // Only three files are counted: the part file is not named.
  EXPECT_TRUE(log_.Has("filelist size = 3", TRANSFER_LOG_DEBUG));
  // The part file is removed so that the snapshot of src can equal the downloaded tree, which
  // never contains it.
  fs::remove(local_ / "src/sub/.b.txt.part-Q1w2E3");

  // Back down into "out/": the local path loses its trailing separator.
  EXPECT_EQ(ferryclient_general::Download(share_channel_, "store/tree|", local_ / "out/", false,
                                          kNoProgress, nullptr, nullptr, false),
            0);
  EXPECT_EQ(Snapshot(local_ / "out"), Snapshot(local_ / "src"));
}

TEST_F(General, RefusalsAndEmptyFolders) {
  ASSERT_TRUE(Start());
  fs::create_directories(local_ / "empty");
  // Stays "untouched" unless the service grants a task, proving outTaskId is only written after
  // acceptance.
  std::string task = "untouched";
  gs::UploadRsp refused;
  refused.set_result(5);
  share_->control().Respond(kShareUpload, refused);
  // An empty folder still goes out as type 1 with no entries, and logs "filelist size = 0" before
  // the refusal.
  EXPECT_EQ(ferryclient_general::Upload(share_channel_, "dst", local_ / "empty", false, kNoProgress,
                                        nullptr, &task),
            FTP_ERROR_REQUEST_REFUSED)
      << "whatever the service's code";
  EXPECT_EQ(task, "untouched");
  EXPECT_TRUE(log_.Has("UploadReq failed, result = 5", TRANSFER_LOG_DEBUG));
  EXPECT_TRUE(log_.Has("filelist size = 0"));
  auto ups = share_->control().Requests<gs::UploadReq>(kShareUpload);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].type(), 1);
  EXPECT_EQ(ups[0].filelist_size() + ups[0].directorylist_size(), 0);

  // A download refused by the service returns its code; one that finds no
  // remote file returns the transfer server's.
  gs::DownloadRsp down_refused;
  down_refused.set_result(16);
  // Only a request whose path is "refused" gets code 16. It is returned unchanged, so the
  // expectation names it by its constant.
  share_->control().Respond(kShareDownload, down_refused, {{"path", "refused"}});
  EXPECT_EQ(ferryclient_general::Download(share_channel_, "refused", local_ / "r", false,
                                          kNoProgress, nullptr, nullptr, false),
            FTP_ERROR_REMOTE_PARENT_PATH_NOT_EXIST);
  // This request is granted, and the transfer server then reports that the file is missing.
  EXPECT_EQ(ferryclient_general::Download(share_channel_, "no/such", local_ / "r", false,
                                          kNoProgress, nullptr, nullptr, false),
            FTP_ERROR_REMOTE_FILE_NOT_EXIST);

  // Local paths that cannot be sent.
  EXPECT_EQ(ferryclient_general::Upload(share_channel_, "dst", local_ / "nothing", false,
                                        kNoProgress, nullptr, nullptr),
            FTP_ERROR_LOCAL_PATH_NOT_EXIST);
  EXPECT_TRUE(log_.Has("Error : '" + local_ / "nothing" + "' not exist", TRANSFER_LOG_ERROR));
  // /dev/null is neither a regular file nor a folder, so the status check rejects it.
  EXPECT_EQ(ferryclient_general::Upload(share_channel_, "dst", "/dev/null", false, kNoProgress,
                                        nullptr, nullptr),
            FTP_ERROR_LOCAL_PATH_NOT_FILE_OR_DIRECTORY);
  EXPECT_TRUE(log_.Has("Error : '/dev/null' is not directory nor file", TRANSFER_LOG_ERROR));

  // The service's transport fails.
  share_->control().Fail(kShareDownload, "down");
  EXPECT_EQ(ferryclient_general::Download(share_channel_, "x", local_ / "x", false, kNoProgress,
                                          nullptr, nullptr, false),
            FTP_ERROR_RPC_FAILED);
  EXPECT_TRUE(log_.Has("Download RPC Failed", TRANSFER_LOG_ERROR));
}

// The service is told of no tree that the engine would refuse: a link that
// leads outside the folder, names that the code page cannot carry.
TEST_F(General, TreesThatCannotBeNamedWholeAreRefusedBeforeTheService) {
  ASSERT_TRUE(Start());
  WriteFile(local_ / "outside/secret.txt", "secret");
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> setup;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"file link",
       [](const std::string& root) {
         WriteFile(root + "/a.txt", "a");
         // The root is local_/<case name>, so "../outside" resolves to local_/outside, which lies
         // outside the folder sent.
         fs::create_symlink("../outside/secret.txt", root + "/link");
       },
       "/link' leads to '" + local_ / "outside/secret.txt" + "', outside the folder sent"},
      {"folder link",
       [](const std::string& root) {
         fs::create_directories(root);
         fs::create_directory_symlink("../outside", root + "/linked");
       },
       "/linked' leads to '" + local_ / "outside" + "', outside the folder sent"},
      {"names",
       [](const std::string& root) {
         // These names contain bytes that the log expects to fail conversion to UTF-8.
         WriteFile(root + "/bad\xff.txt", "ff");
         WriteFile(root + "/bad\xfe.txt", "fe");
       },
       "' does not convert whole from the local code page to UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = local_ / c.name;
    c.setup(root);
    // ListTree throws, and Upload catches it and returns FTP_ERROR_SYSTEM_EXCEPTION before any
    // request is built.
    EXPECT_EQ(ferryclient_general::Upload(share_channel_, "dst", root, false, kNoProgress, nullptr,
                                          nullptr),
              FTP_ERROR_SYSTEM_EXCEPTION);
    EXPECT_TRUE(log_.Has(c.log, TRANSFER_LOG_ERROR)) << log_.Dump();
    EXPECT_TRUE(log_.Has("UploadDirectory abort : '" + root + "'", TRANSFER_LOG_ERROR));
  }
  // Every case was stopped locally, so the service recorded no upload request.
  EXPECT_TRUE(share_->control().Requests<gs::UploadReq>(kShareUpload).empty());

  // A link inside the folder to something inside it goes by its own name.
  WriteFile(local_ / "inner/real/a.txt", "a");
  // This link resolves inside the folder, so it is listed as a file under its own name.
  fs::create_symlink("real/a.txt", local_ / "inner/alias.txt");
  ASSERT_EQ(ferryclient_general::Upload(share_channel_, "inner", local_ / "inner", false,
                                        kNoProgress, nullptr, nullptr),
            0);
  auto ups = share_->control().Requests<gs::UploadReq>(kShareUpload);
  // Only this upload reached the service; the earlier cases never did.
  ASSERT_EQ(ups.size(), 1u);
  std::vector<std::string> files(ups[0].filelist().begin(), ups[0].filelist().end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"alias.txt", "real/a.txt"}));
  // The content behind the link was sent under the link's name.
  EXPECT_EQ(ReadFile(share_root_ / "inner/alias.txt"), "a");
}

TEST_F(General, TaskIdComesBackBeforeTheTransferSoItCanBeCancelled) {
  ASSERT_TRUE(Start());
  WriteFile(share_root_ / "big.bin", Bytes(16 * 1024 * 1024, 4));
  // 16 MiB, with each chunk call delayed by 100 ms, keeps the transfer running long enough to be
  // cancelled.
  share_->control().Delay(kDownloadChunk, 100);
  std::string task;
  ASSERT_EQ(ferryclient_general::Download(share_channel_, "big.bin", local_ / "big.bin", false,
                                          progress_.callback(), nullptr, &task, false),
            0);
  ASSERT_FALSE(task.empty());
  // The cancel finds the task running and sees it end. Its final progress call then carries
  // FTP_ERROR_USER_CANCELLED.
  EXPECT_EQ(ferryclient_general::CancelTask(task), CANCEL_TASK_ENDED);
  ASSERT_TRUE(progress_.WaitFailed(task));
  EXPECT_EQ(progress_.Calls(task).back().result, FTP_ERROR_USER_CANCELLED);
  EXPECT_EQ(ferryclient_general::CancelTask("no-such-task"), CANCEL_TASK_NOT_REGISTERED);
}

TEST_F(General, StartAndEnd) {
  // A second recorder that would receive lines if the second start replaced the stored callback.
  LogRecorder second;
  ASSERT_TRUE(Start());
  EXPECT_TRUE(ferryclient_general::StartFerryClientData(1, 1, second.callback()));
  // The second start returns early, so success is logged only once.
  EXPECT_EQ(log_.Count("StartFerryClientData succeeded", TRANSFER_LOG_INFO), 1);
  EXPECT_EQ(second.size(), 0u) << "the second start changes nothing";

  // A real file survives the round trip byte for byte.
  const std::string content = Bytes(11 * 1024 * 1024 + 5, 5);
  WriteFile(local_ / "real.bin", content);
  ASSERT_EQ(ferryclient_general::Upload(share_channel_, "kept/real.bin", local_ / "real.bin", false,
                                        kNoProgress, nullptr, nullptr),
            0);
  EXPECT_EQ(ReadFile(share_root_ / "kept/real.bin"), content);
  ASSERT_EQ(ferryclient_general::Download(share_channel_, "kept/real.bin", local_ / "back.bin",
                                          false, kNoProgress, nullptr, nullptr, false),
            0);
  EXPECT_EQ(ReadFile(local_ / "back.bin"), content);

  ferryclient_general::EndFerryClientData();
  EXPECT_TRUE(log_.Has("EndFerryClientData succeeded", TRANSFER_LOG_INFO));
  // The engine's end also logs, through the same stored callback.
  EXPECT_TRUE(log_.Has("EndFerryClient", TRANSFER_LOG_INFO));
  const size_t lines = log_.size();
  ferryclient_general::EndFerryClientData();
  // The library is already ended, so the second end returns before logging anything.
  EXPECT_EQ(log_.size(), lines) << "an end without a start does nothing";
  // Ended: refused, but the stored callback still logs.
  EXPECT_EQ(ferryclient_general::Download(share_channel_, "a", local_ / "a", false, kNoProgress,
                                          nullptr, nullptr, false),
            FTP_ERROR_UNKNOWN);
  // The call is refused, yet the line is recorded because the stored callback outlives the end.
  EXPECT_TRUE(log_.Has("should call StartFerryClientData first", TRANSFER_LOG_ERROR));

  // Started again with an empty callback: the stored one stays.
  ASSERT_TRUE(ferryclient_general::StartFerryClientData(1, 1, kNoLog));
  EXPECT_EQ(log_.Count("StartFerryClientData succeeded"), 2);
}

}  // namespace
