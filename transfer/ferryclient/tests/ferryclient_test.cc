// The transfer engine against a real "filetransfer" stand-in process: chunked
// downloads of files and trees, uploads and their reassembly on the server,
// the final progress call of each ending, cancellation and the engine's stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <google/protobuf/stubs/callback.h>

#include "dvcommon/LinkSafePath.h"
#include "dvcommon/LocalCodePage.h"
#include "ferryclient/ferryclient.h"
#include "filetransfer_service.pb.h"
#include "pbrpc/pbrpc.h"
#include "standin/fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/fifo.h"
#include "testsupport/mounts.h"
#include "testsupport/transfer.h"

namespace {

using namespace testsupport::transfer;
using testsupport::MillisSince;
namespace ft = filetransfer;

const char kDownloadChunk[] = "filetransfer.FileTransferService.DownloadChunk";
const char kUploadChunk[] = "filetransfer.FileTransferService.UploadChunk";
const char kNotifyComplete[] = "filetransfer.FileTransferService.NotifyComplete";
constexpr uint64_t kChunk = 65536;    // the stand-in's download chunk
constexpr uint64_t kNoTotal = ~0ull;  // bytesTotal while no total is known
// A stand-in delay that no test outlives: the call is never answered.
constexpr int kNeverMs = 600000;

// Before main() starts a thread: the small disks below are mounts of this
// process's own (testsupport/mounts.h).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

// The files that a download writes before they are whole (".<name>.part-XXXXXX")
// found below root: none may stay once a task has ended.
std::vector<std::string> PartFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : Snapshot(root)) {
    const std::string name = fs::path(e.first).filename().string();
    if (name[0] == '.' && name.find(".part-") != std::string::npos) out.push_back(e.first);
  }
  return out;
}

class Ferry : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"filetransfer"}; }
  std::vector<std::string> Arguments() const override {
    return {"--set", "filetransfer.root=" + server_.path(),
            "--set", "filetransfer.chunk=65536",
            "--set", "filetransfer.small=4096",
            "--set", "filetransfer.page=7"};
  }

  void SetUp() override {
    StandinFixture::SetUp();
    channel_ = boost::make_shared<pbrpc::RpcChannel>(&client_, standin().address());
    stub_.reset(new ft::FileTransferService_Stub(channel_.get()));
    ASSERT_TRUE(ferryclient::StartFerryClient(nullptr, 2, 2, log_.callback()));
  }
  void TearDown() override {
    ferryclient::EndFerryClient();
    StandinFixture::TearDown();
  }

  // A download task of a file or folder below the server's root.
  std::string NewDownloadTask(const std::string& remote) {
    std::string id = "down-" + std::to_string(++next_id_);
    ft::StartDownloadReq req;
    req.set_path(remote);
    req.set_id(id);
    ft::StartDownloadRsp rsp;
    pbrpc::RpcController cntl;
    stub_->StartDownload(&cntl, &req, &rsp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(rsp.result(), 0) << remote;
    return id;
  }
  // An upload task into remote (type 0 a file, 1 a folder).
  std::string NewUploadTask(const std::string& remote, int type) {
    std::string id = "up-" + std::to_string(++next_id_);
    ft::StartUploadReq req;
    req.set_path(remote);
    req.set_id(id);
    req.set_type(type);
    ft::StartUploadRsp rsp;
    pbrpc::RpcController cntl;
    stub_->StartUpload(&cntl, &req, &rsp, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ(rsp.result(), 0) << remote;
    return id;
  }
  // An id the server knows nothing of: for answers that rules give.
  std::string NewRuleTask() { return "rule-" + std::to_string(++next_id_); }
  // Such a task whose every chunk call gets answer.
  std::string RuleTaskAnswered(const ft::DownloadChunkRsp& answer) {
    std::string id = NewRuleTask();
    standin().control().Respond(kDownloadChunk, answer, {{"id", id}});
    return id;
  }

  // The transferResult of the completion notice of task, or -1 when none came.
  int WaitNotice(const std::string& task, int timeout_ms = testsupport::kEventWaitMs) {
    std::optional<int> result;
    testsupport::WaitFor(
        [&] {
          for (const auto& r : standin().control().Requests<ft::NotifyCompleteReq>(kNotifyComplete))
            if (r.id() == task && !result) result = r.transferresult();
          return result.has_value();
        },
        timeout_ms, 20);
    return result.value_or(-1);
  }

  // Listing pages (no subFilePath) of task answered by the rule.
  void RespondPage(const std::string& task, const ft::DownloadChunkRsp& page, int times = -1) {
    ASSERT_GT(standin().control().Respond(kDownloadChunk, page, {{"id", task}, {"subFilePath", ""}},
                                          times),
              0);
  }

  // A listing page naming the files f0 .. f<files - 1> of task, whose chunk
  // calls the server holds for hold_ms.
  ft::DownloadChunkRsp PageOfHeldFiles(const std::string& task, int files, int hold_ms) {
    ft::DownloadChunkRsp page;
    page.set_result(0);
    for (int i = 0; i < files; ++i) {
      std::string f = "f" + std::to_string(i);
      page.add_filelist(f);
      standin().control().Delay(kDownloadChunk, hold_ms, {{"id", task}, {"subFilePath", f}});
    }
    return page;
  }

  // An accepted chunk answer carrying bytes; the file's size, its chunk
  // count and the chunk's number are set when not negative.
  static ft::DownloadChunkRsp Chunk(const std::string& bytes, int64_t file_size = -1,
                                    int chunks = -1, int seq = -1) {
    ft::DownloadChunkRsp rsp;
    rsp.set_result(0);
    if (!bytes.empty()) {
      rsp.set_chunkbytes(bytes);
      rsp.set_actualchunksize(static_cast<int>(bytes.size()));
    }
    if (file_size >= 0) rsp.set_filesize(file_size);
    if (chunks >= 0) rsp.set_chunknum(chunks);
    if (seq >= 0) rsp.set_chunkseq(seq);
    return rsp;
  }

  int DownloadCalls(const std::string& task) {
    int n = 0;
    for (const auto& r : standin().control().Requests<ft::DownloadChunkReq>(kDownloadChunk)) {
      if (r.id() == task) ++n;
    }
    return n;
  }

  TempDir server_;
  TempDir local_;
  int next_id_ = 0;
  pbrpc::RpcClient client_;
  boost::shared_ptr<pbrpc::RpcChannel> channel_;
  std::unique_ptr<ft::FileTransferService_Stub> stub_;
  LogRecorder log_;
  ProgressRecorder progress_;
};

TEST_F(Ferry, DownloadsAFileChunkByChunkWithOrderedProgress) {
  const std::string content = Bytes(5 * kChunk + 123, 1);
  const uint64_t size = content.size();
  WriteFile(server_ / "pkg/app.bin", content);
  const std::string id = NewDownloadTask("pkg/app.bin");
  const std::string target = local_ / "app.bin";

  ASSERT_EQ(ferryclient::Download(channel_, id, target, false, progress_.callback()), 0);
  ASSERT_TRUE(progress_.WaitForCall(id, 0, 100, size, size));
  EXPECT_EQ(ReadFile(target), content);

  // One call before each later chunk, then the final one; all on the one
  // callback thread, in order.
  auto calls = progress_.Calls(id);
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    uint64_t done = (i + 1) * kChunk;
    EXPECT_EQ(calls[i].tuple(),
              std::make_tuple(id, 0, static_cast<int>(done * 100 / size), done, size));
    EXPECT_EQ(calls[i].thread, calls.back().thread);
  }
  EXPECT_NE(calls.back().thread, std::this_thread::get_id());
  EXPECT_EQ(WaitNotice(id), 0);
  EXPECT_TRUE(log_.Has("Download FileKind = FILE", TRANSFER_LOG_DEBUG));
  EXPECT_TRUE(log_.Has("StartFerryClient", TRANSFER_LOG_INFO));

  // Without a callback the call blocks and returns the result; no progress.
  const std::string sync_id = NewDownloadTask("pkg/app.bin");
  EXPECT_EQ(ferryclient::Download(channel_, sync_id, local_ / "sync.bin", false, kNoProgress), 0);
  EXPECT_EQ(ReadFile(local_ / "sync.bin"), content);
  EXPECT_TRUE(progress_.Calls(sync_id).empty());
}

TEST_F(Ferry, FinalCallOfEachWayADownloadEnds) {
  const std::string content = Bytes(3 * kChunk, 2);
  WriteFile(server_ / "file.bin", content);
  WriteFile(server_ / "empty.bin", "");
  fs::create_directories(server_ / "tree");

  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the task id
    bool skip_on_exist;
    int result, percent;
    uint64_t done, total;
    const char* log;
    dvcommon::CodePage page = dvcommon::CodePage::Utf8;  // the local code page of the row
  };
  const uint64_t size = content.size();
  const std::vector<Case> cases = {
      {"empty file", [&] { return NewDownloadTask("empty.bin"); }, false, 0, 100, 0, 0,
       "Download FileKind = FILE"},
      {"first chunk call fails",
       [&] {
         std::string id = NewDownloadTask("file.bin");
         standin().control().Fail(kDownloadChunk, "server down", {{"id", id}});
         return id;
       },
       false, FTP_ERROR_RPC_FAILED, 100, 0, 0, "DownloadChunk RPC Failed"},
      {"server refuses with an unnamed code",
       [&] {
         std::string id = NewRuleTask();
         ft::DownloadChunkRsp refused;
         refused.set_result(15);
         standin().control().Respond(kDownloadChunk, refused, {{"id", id}});
         return id;
       },
       false, 15, 100, 0, 0, "DownloadChunk Failed, result = 15"},
      {"skip on exist",
       [&] {
         WriteFile(local_ / "skip on exist", "old");
         return NewDownloadTask("file.bin");
       },
       true, 0, 0, 0, size, nullptr},
      {"a later listing page fails",
       [&] {
         std::string id = NewDownloadTask("tree");
         ft::DownloadChunkRsp first;
         first.set_result(0);
         first.add_directorylist("d");
         first.set_hasnext(true);
         RespondPage(id, first, 1);
         standin().control().Fail(kDownloadChunk, "page lost", {{"id", id}});
         return id;
       },
       false, FTP_ERROR_RPC_FAILED, 100, 0, 0, "DownloadChunk RPC Failed"},
      {"a later chunk refused",
       [&] {
         std::string id = NewDownloadTask("file.bin");
         ft::DownloadChunkRsp refused;
         refused.set_result(13);
         standin().control().Respond(kDownloadChunk, refused, {{"id", id}, {"chunkSeq", "2"}});
         return id;
       },
       false, 13, 66, 2 * kChunk, size, "DownloadChunk Failed, result = 13"},
      {"an answer for another chunk",
       [&] {
         // With chunks asked for ahead, chunk 1's bytes would land where
         // chunk 2 belongs.
         std::string id = NewDownloadTask("file.bin");
         const std::string chunk1 = content.substr(kChunk, kChunk);
         standin().control().Respond(kDownloadChunk, Chunk(chunk1, -1, -1, 1),
                                     {{"id", id}, {"chunkSeq", "2"}});
         return id;
       },
       false, FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL, 66, 2 * kChunk, size,
       "DownloadChunk answered chunkSeq = 1 for chunkSeq = 2"},
      {"a first answer for another chunk",
       [&] { return RuleTaskAnswered(Chunk(std::string(100, 'x'), 100, 1, 1)); }, false,
       FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL, 0, 0, 100,
       "DownloadChunk answered chunkSeq = 1 for chunkSeq = 0"},
      {"a short file in one chunk",
       [&] { return RuleTaskAnswered(Chunk(std::string(10, 's'), 1000, 1)); }, false,
       FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL, 1, 10, 1000, "received 10 bytes of 1000 announced"},
      {"a short file whose later chunks carry nothing",
       [&] {
         std::string id = NewRuleTask();
         standin().control().Respond(kDownloadChunk, Chunk(std::string(10, 's'), 30, 3),
                                     {{"id", id}, {"chunkSeq", "0"}});
         standin().control().Respond(kDownloadChunk, Chunk(""), {{"id", id}});
         return id;
       },
       false, FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL, 33, 10, 30,
       "received 10 bytes of 30 announced"},
      // Both would be written to one local name, "\xEF\xBF\xBDx.bin" (UTF-8)
      // or "a?.bin" (GBK), the second over the first. Neither is fetched.
      {"a tree of two names that are no UTF-8",
       [&] {
         WriteFile(server_ / "no-utf8/\xffx.bin", Bytes(100 * 1024, 60));
         WriteFile(server_ / "no-utf8/\xfex.bin", Bytes(200 * 1024, 61));
         return NewDownloadTask("no-utf8");
       },
       false, FTP_ERROR_WRITE_LOCAL_FILE_FAILED, 0, 0, 300 * 1024,
       "path refused, the local code page cannot hold its name : '\\xfex.bin'"},
      {"a tree of two names that GBK cannot hold",
       [&] {
         WriteFile(server_ / u8"gbk/a\U0001F600.bin", Bytes(100 * 1024, 62));
         WriteFile(server_ / u8"gbk/a\U0001F601.bin", Bytes(200 * 1024, 63));
         return NewDownloadTask("gbk");
       },
       false, FTP_ERROR_WRITE_LOCAL_FILE_FAILED, 0, 0, 300 * 1024,
       "path refused, the local code page cannot hold its name : 'a\\xf0\\x9f\\x98\\x81.bin'",
       dvcommon::CodePage::Gbk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dvcommon::setLocalCodePage(c.page);
    const std::string id = c.setup();
    const std::string target = local_ / c.name;
    ASSERT_EQ(ferryclient::Download(channel_, id, target, c.skip_on_exist, progress_.callback()),
              0);
    ProgressCall final_call;
    const bool ended = progress_.WaitFinal(id, &final_call);
    dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
    ASSERT_TRUE(ended) << "no final call";
    EXPECT_EQ(final_call.tuple(), std::make_tuple(id, c.result, c.percent, c.done, c.total));
    EXPECT_EQ(progress_.Calls(id).back().tuple(), final_call.tuple())
        << "the final call is the last";
    EXPECT_EQ(WaitNotice(id), c.result);
    if (c.log) {
      EXPECT_TRUE(log_.Has(c.log)) << log_.Dump();
    }
  }
  EXPECT_EQ(ReadFile(local_ / "skip on exist"), "old");
  EXPECT_EQ(ReadFile(local_ / "empty file"), "");
  // A file that failed leaves nothing at its name, nor beside it.
  for (const char* failed : {"an answer for another chunk", "a first answer for another chunk",
                             "a later chunk refused", "a short file in one chunk"})
    EXPECT_FALSE(fs::exists(local_ / failed)) << failed;
  EXPECT_EQ(PartFiles(local_.path()), std::vector<std::string>{});
}

// Downloads onto a full disk: a small tmpfs over the target's folder (root
// only), with a given room left. Each row: the room, the download, its
// result, what the names hold then, and a retry once room has come back. A
// file is at its name whole, or the name holds what it held before; nothing
// written beside a name stays.
TEST_F(Ferry, OnAFullDiskEveryFileIsWholeOrAsItWasAndARetryCompletesIt) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  // The owner and group of the files there before: ids that no user or
  // group of the machine has.
  constexpr uid_t kOwner = 4201;
  constexpr gid_t kGroup = 4300;
  // The server's files: one of 196,731 bytes; a tree of 16 small files
  // (listed with their contents) and 16 that are fetched; a tree of 4 small
  // and 4 fetched ones, 3,000 and 6,000 bytes.
  std::map<std::string, std::string> file, tree, tree2;
  file["file.bin"] = Bytes(3 * kChunk + 123, 50);
  for (int i = 0; i < 16; ++i) {
    tree["tree/s" + std::to_string(i)] = Bytes(3000, 51 + i);
    tree["tree/d" + std::to_string(i % 4) + "/b" + std::to_string(i)] =
        Bytes(5000 + i * 250, 70 + i);
  }
  for (int i = 0; i < 4; ++i) {
    tree2["tree2/s" + std::to_string(i)] = Bytes(3000, 90 + i);
    tree2["tree2/b" + std::to_string(i)] = Bytes(6000, 95 + i);
  }
  for (const auto* files : {&file, &tree, &tree2})
    for (const auto& f : *files) WriteFile(server_ / f.first, f.second);
  // A good copy of each file of a set, of size bytes.
  auto goodCopies = [](const std::map<std::string, std::string>& files, size_t size) {
    std::map<std::string, std::string> out;
    for (const auto& f : files) out[f.first] = Bytes(size, 99);
    return out;
  };

  enum Holds {
    kAsItWas,       // every name holds what it held before (nothing, or the good copy)
    kNew,           // every name holds the server's file, whole
    kNewOrAsItWas,  // each name one or the other
  };
  struct Row {
    const char* name;
    const std::map<std::string, std::string>* remote;
    std::string top;  // what is downloaded: a file or a tree, below the disk
    std::map<std::string, std::string> before;
    size_t room;
    bool skip;
    int result;
    Holds holds;
    bool retry_skip;  // the retry, with room back, ends with 0 and holds kNew
  };
  const std::vector<Row> rows = {
      {"a file larger than the room",
       &file,
       "file.bin",
       {},
       64 * 1024,
       false,
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
       kAsItWas,
       true},
      {"a full disk",
       &file,
       "file.bin",
       {},
       0,
       false,
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
       kAsItWas,
       true},
      {"a file larger than the room, over a good copy", &file, "file.bin", goodCopies(file, 40000),
       64 * 1024, false, FTP_ERROR_WRITE_LOCAL_FILE_FAILED, kAsItWas, false},
      {"a file that fits, over a good copy", &file, "file.bin", goodCopies(file, 40000), 1 << 20,
       false, 0, kNew, false},
      {"a tree larger than the room",
       &tree,
       "tree",
       {},
       64 * 1024,
       false,
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
       kNewOrAsItWas,
       true},
      {"a tree over good copies, room for a few", &tree2, "tree2", goodCopies(tree2, 4096),
       8 * 1024, false, FTP_ERROR_WRITE_LOCAL_FILE_FAILED, kNewOrAsItWas, false},
  };
  auto expectHolds = [](const std::string& folder, const Row& row, Holds holds) {
    for (const auto& f : *row.remote) {
      SCOPED_TRACE(f.first);
      const std::string path = folder + "/" + f.first;
      const auto was = row.before.find(f.first);
      const bool there = fs::exists(path);
      const std::string content = there ? ReadFile(path) : std::string();
      const bool asItWas = was == row.before.end() ? !there : there && content == was->second;
      const bool isNew = there && content == f.second;
      const bool holdsIt = holds == kAsItWas ? asItWas : holds == kNew ? isNew : isNew || asItWas;
      EXPECT_TRUE(holdsIt) << content.size() << " bytes";
    }
    EXPECT_EQ(PartFiles(folder), std::vector<std::string>{});
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = local_ / row.name;
    fs::create_directories(folder);
    testsupport::SmallDisk disk(folder, 1 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    // The good copies are another user's, of a group of theirs.
    for (const auto& f : row.before) {
      WriteFile(folder + "/" + f.first, f.second);
      ASSERT_EQ(::chmod((folder + "/" + f.first).c_str(), 0640), 0);
      ASSERT_EQ(::chown((folder + "/" + f.first).c_str(), kOwner, kGroup), 0);
    }
    ASSERT_TRUE(disk.LeaveRoom(row.room));

    EXPECT_EQ(ferryclient::Download(channel_, NewDownloadTask(row.top), folder + "/" + row.top,
                                    row.skip, kNoProgress),
              row.result);
    expectHolds(folder, row, row.holds);
    for (const auto& f : row.before) {  // a file replaced keeps its permissions and owner
      struct stat st {};
      ASSERT_EQ(::stat((folder + "/" + f.first).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << f.first;
      EXPECT_EQ(st.st_uid, kOwner) << f.first;
      EXPECT_EQ(st.st_gid, kGroup) << f.first;
    }
    if (row.result == 0) continue;

    ASSERT_TRUE(disk.Resize(1 << 20));
    SCOPED_TRACE(row.retry_skip ? "the retry with skipOnExist" : "the retry");
    EXPECT_EQ(ferryclient::Download(channel_, NewDownloadTask(row.top), folder + "/" + row.top,
                                    row.retry_skip, kNoProgress),
              0);
    expectHolds(folder, row, kNew);
  }
}

// Downloads killed in the middle of a file: the engine in a process of its
// own (ferryclient_download_host) writes a file whose fourth chunk the
// server holds back, and is killed (SIGKILL) there. Each row: what is
// downloaded, the name, and the code page of both processes. While the
// killed run still lives, a run here ends whole and leaves the live part;
// once killed, its part stays until the next run of the name removes it,
// and an upload of the folder never sends it. A part's name is text of the
// code page, also where a name of 255 bytes is cut to make it.
TEST_F(Ferry, AKilledDownloadsPartGoesWithTheNextRunAndALiveOnesStays) {
  using dvcommon::CodePage;
  const std::string big = Bytes(5 * kChunk + 123, 60);
  const std::string deep = Bytes(5 * kChunk + 7, 61);
  WriteFile(server_ / "big.bin", big);
  WriteFile(server_ / "tree/top.txt", "top");
  WriteFile(server_ / "tree/a/mid.txt", "mid");
  WriteFile(server_ / "tree/a/b/deep.bin", deep);
  std::string cjk;  // 85 characters of 3 bytes: 255 bytes in UTF-8
  for (int i = 0; i < 85; ++i) cjk += u8"数";
  std::string gbk = "a";  // and 127 characters of 2 bytes: 255 bytes in GBK
  for (int i = 0; i < 127; ++i) gbk += "\xCA\xFD";
  struct Row {
    const char* name;
    std::string remote;  // the task's file or tree on the server
    std::string target;  // the local name, in the row's code page
    std::string held;    // the tree's file whose chunk is held; "" for a single file
    CodePage page;
  };
  const std::vector<Row> rows = {
      {"a single file", "big.bin", "big.bin", "", CodePage::Utf8},
      {"a file deep in a tree", "tree", "tree", "a/b/deep.bin", CodePage::Utf8},
      {"a file named by 85 CJK characters", "big.bin", cjk, "", CodePage::Utf8},
      {"a file named by 255 bytes of GBK", "big.bin", gbk, "", CodePage::Gbk},
  };
  struct Utf8Again {
    ~Utf8Again() { dvcommon::setLocalCodePage(CodePage::Utf8); }
  } utf8_again;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    dvcommon::setLocalCodePage(row.page);
    const std::string root = local_ / ("killed" + std::to_string(i));
    fs::create_directories(root);
    const std::string target = root + "/" + row.target;
    const std::string whole = row.held.empty() ? target : target + "/" + row.held;
    const std::string& bytes = row.held.empty() ? big : deep;

    const std::string killed = NewDownloadTask(row.remote);
    standin::Matches held = {{"id", killed}, {"chunkSeq", "3"}};
    if (!row.held.empty()) held.emplace_back("subFilePath", row.held);
    standin().control().Delay(kDownloadChunk, kNeverMs, held);
    testsupport::ChildOptions options;
    options.argv = {testsupport::BinPath("ferryclient_download_host"), standin().address(), killed,
                    target};
    options.environment = testsupport::EnvironmentWith(
        {std::string("KELMORA_CODEPAGE=") + dvcommon::codePageName(row.page)});
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.Start(options)) << child.error();
    std::vector<std::string> parts;  // its part, once it holds three chunks
    ASSERT_TRUE(testsupport::WaitFor([&] {
      parts = PartFiles(root);
      boost::system::error_code ec;
      return parts.size() == 1 && fs::file_size(root + "/" + parts[0], ec) == 3 * kChunk;
    })) << parts.size()
        << " parts; " << child.ReadRest(testsupport::Stream::kStdout, 0);
    const std::string part = fs::path(parts[0]).filename().string();
    EXPECT_LE(part.size(), 255u);
    EXPECT_EQ(dvcommon::encode(row.page, dvcommon::decode(row.page, part)), part)
        << "the part's name is no text of " << dvcommon::codePageName(row.page);

    EXPECT_EQ(
        ferryclient::Download(channel_, NewDownloadTask(row.remote), target, false, kNoProgress),
        0);
    EXPECT_TRUE(ReadFile(whole) == bytes);
    EXPECT_EQ(PartFiles(root), parts) << "the part of a live download was removed";

    ASSERT_TRUE(child.Signal(SIGKILL));
    ASSERT_TRUE(child.Wait(testsupport::kEventWaitMs).has_value());
    EXPECT_EQ(PartFiles(root), parts);

    // The folder's upload sends the whole file and passes over the part.
    const std::string up = NewUploadTask("up-killed" + std::to_string(i), 1);
    ft::UploadChunkRsp taken;
    taken.set_result(0);
    standin().control().Respond(kUploadChunk, taken, {{"id", up}});
    EXPECT_EQ(ferryclient::Upload(channel_, up, root, kNoProgress), 0) << log_.Dump();
    std::set<std::string> sent;
    for (const auto& r : standin().control().Requests<ft::UploadChunkReq>(kUploadChunk))
      if (r.id() == up) sent.insert(r.subfilepath());
    std::string whole_utf8 = whole.substr(root.size() + 1);
    ferryclient::ConvertGBKToUtf8(whole_utf8);
    EXPECT_EQ(sent.count(whole_utf8), 1u);
    for (const std::string& name : sent)
      EXPECT_EQ(name.find(".part-"), std::string::npos) << "sent: " << name;

    EXPECT_EQ(
        ferryclient::Download(channel_, NewDownloadTask(row.remote), target, false, kNoProgress),
        0);
    EXPECT_TRUE(ReadFile(whole) == bytes);
    EXPECT_EQ(PartFiles(root), std::vector<std::string>{}) << "the killed run's part stayed";
  }
}

TEST_F(Ferry, ACancelledQueuedDownloadEndsWithoutACall) {
  // One download thread: the second task waits behind the first.
  ferryclient::EndFerryClient();
  ASSERT_TRUE(ferryclient::StartFerryClient(nullptr, 1, 1, log_.callback()));
  WriteFile(server_ / "file.bin", Bytes(kChunk, 3));
  const std::string slow = NewDownloadTask("file.bin");
  const std::string queued = NewDownloadTask("file.bin");
  standin().control().Delay(kDownloadChunk, 600, {{"id", slow}});

  ASSERT_EQ(ferryclient::Download(channel_, slow, local_ / "slow.bin", false, progress_.callback()),
            0);
  ASSERT_EQ(
      ferryclient::Download(channel_, queued, local_ / "queued.bin", false, progress_.callback()),
      0);
  EXPECT_EQ(ferryclient::CancelTask(queued), CANCEL_TASK_ENDED);
  ASSERT_TRUE(progress_.WaitForCall(queued, FTP_ERROR_USER_CANCELLED, 100, 0, 0));
  EXPECT_EQ(progress_.Calls(queued).size(), 1u);
  EXPECT_EQ(DownloadCalls(queued), 0);
  EXPECT_EQ(WaitNotice(queued), FTP_ERROR_USER_CANCELLED);
  EXPECT_FALSE(fs::exists(local_ / "queued.bin"));
  EXPECT_TRUE(progress_.WaitForCall(slow, 0, 100, kChunk, kChunk));
}

TEST_F(Ferry, RebuildsATreeFromItsListingPages) {
  WriteFile(server_ / "tree/a.txt", Bytes(100, 4));
  WriteFile(server_ / "tree/sub/b.txt", Bytes(4096, 5));
  WriteFile(server_ / "tree/sub/deep/c.bin", Bytes(3 * kChunk + 7, 6));
  WriteFile(server_ / "tree/big.bin", Bytes(kChunk + 1, 7));
  for (int i = 0; i < 20; ++i)
    WriteFile(server_ / ("tree/s/f" + std::to_string(i)), Bytes(i * 50, 8 + i));
  fs::create_directories(server_ / "tree/empty");
  uint64_t total = 0;
  for (const auto& e : Snapshot(server_ / "tree")) {
    if (e.second != "<dir>") total += e.second.size();
  }

  const std::string id = NewDownloadTask("tree");
  const std::string target = local_ / "out";
  ASSERT_EQ(ferryclient::Download(channel_, id, target, false, progress_.callback()), 0);
  ASSERT_TRUE(progress_.WaitForCall(id, 0, 100, total, total)) << log_.Dump();
  EXPECT_EQ(Snapshot(target), Snapshot(server_ / "tree"));
  for (const auto& c : progress_.Calls(id)) {
    EXPECT_GE(c.percent, 1) << c;  // filtered progress
    EXPECT_LE(c.percent, 100) << c;
  }
  EXPECT_TRUE(log_.Has("Download FileKind = DIRECTORY"));
  EXPECT_TRUE(log_.Has("rsp.filelist_size() = "));
  EXPECT_TRUE(log_.Has("DownloadDirectory waiting asynchronous operation..."));
  EXPECT_TRUE(log_.Has("DownloadDirectory asynchronous operation completed"));

  // Again with skipOnExist: files present locally stay as they are.
  WriteFile(target + "/a.txt", "mine");
  fs::remove(target + "/sub/b.txt");
  const std::string again = NewDownloadTask("tree");
  EXPECT_EQ(ferryclient::Download(channel_, again, target, true, kNoProgress), 0);
  EXPECT_EQ(ReadFile(target + "/a.txt"), "mine");
  EXPECT_EQ(ReadFile(target + "/sub/b.txt"), ReadFile(server_ / "tree/sub/b.txt"));
  EXPECT_TRUE(log_.Has("skip on exist : " + target + "/a.txt"));
}

TEST_F(Ferry, PathsNamedByTheServerStayInsideTheTarget) {
  fs::create_directories(local_ / "work");
  const std::string outside_abs = local_ / "work/abs-dir";
  struct Case {
    const char* name;
    std::function<void(ft::DownloadChunkRsp*)> fill;
    const char* escape;  // what must not appear
  };
  const std::vector<Case> cases = {
      {"file list", [](ft::DownloadChunkRsp* p) { p->add_filelist("../escape.bin"); },
       "work/escape.bin"},
      {"directory list", [&](ft::DownloadChunkRsp* p) { p->add_directorylist(outside_abs); },
       "work/abs-dir"},
      {"small files",
       [](ft::DownloadChunkRsp* p) {
         p->add_directorylist("sub");
         auto* f = p->add_smallfilelist();
         f->set_path("sub/../../escape.txt");
         f->set_content("x");
         p->set_smallfilelistsize(1);
       },
       "work/escape.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewRuleTask();
    ft::DownloadChunkRsp page;
    page.set_result(0);
    c.fill(&page);
    RespondPage(id, page);
    EXPECT_EQ(ferryclient::Download(channel_, id, local_ / "work/target", false, kNoProgress),
              FTP_ERROR_REMOTE_FILE_ILLEGAL);
    EXPECT_FALSE(fs::exists(local_ / c.escape));
    EXPECT_TRUE(log_.Has("path refused, it leaves the target folder", TRANSFER_LOG_ERROR));
  }
  EXPECT_FALSE(fs::exists(local_ / "work/target")) << "refused before anything was written";
}

TEST_F(Ferry, LinksAlreadyInsideTheTargetLeadNowhereOutsideIt) {
  const std::string outside = local_ / "outside";
  WriteFile(outside + "/victim.txt", "keep");
  // What lies outside, by name and content size.
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : Snapshot(outside))
      out.push_back(e.first + " " + std::to_string(e.second.size()));
    return out;
  };
  const auto untouched = listing();
  const std::string target = local_ / "target";
  fs::create_directories(target);
  fs::create_directory_symlink(outside, target + "/link");
  fs::create_symlink(outside + "/victim.txt", target + "/victim");
  WriteFile(server_ / "tree/link/big.bin", Bytes(kChunk + 1, 40));
  WriteFile(server_ / "tree/victim", Bytes(kChunk + 1, 41));

  struct Case {
    const char* name;
    std::function<void(ft::DownloadChunkRsp*)> fill;
  };
  auto small_file = [](ft::DownloadChunkRsp* p, const std::string& path) {
    auto* f = p->add_smallfilelist();
    f->set_path(path);
    f->set_content("evil");
    p->set_smallfilelistsize(4);
  };
  const std::vector<Case> cases = {
      {"a folder below a linked folder",
       [](ft::DownloadChunkRsp* p) { p->add_directorylist("link/made"); }},
      {"a linked folder listed as a folder",
       [](ft::DownloadChunkRsp* p) {
         p->add_directorylist("link");
         p->add_filelist("link/big.bin");
       }},
      {"a small file in a linked folder",
       [&](ft::DownloadChunkRsp* p) { small_file(p, "link/x.txt"); }},
      {"a small file named like a link", [&](ft::DownloadChunkRsp* p) { small_file(p, "victim"); }},
      {"a file in a linked folder",
       [](ft::DownloadChunkRsp* p) { p->add_filelist("link/big.bin"); }},
      {"a file named like a link", [](ft::DownloadChunkRsp* p) { p->add_filelist("victim"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewDownloadTask("tree");
    ft::DownloadChunkRsp page;
    page.set_result(0);
    c.fill(&page);
    RespondPage(id, page);
    log_.Clear();
    EXPECT_EQ(ferryclient::Download(channel_, id, target, false, kNoProgress),
              FTP_ERROR_REMOTE_FILE_ILLEGAL);
    EXPECT_EQ(WaitNotice(id), FTP_ERROR_REMOTE_FILE_ILLEGAL);
    EXPECT_TRUE(log_.Has("path refused, it passes through a link : '", TRANSFER_LOG_ERROR))
        << log_.Dump();
    EXPECT_EQ(listing(), untouched) << "written outside the target";
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(target + "/link"));
    EXPECT_TRUE(fs::is_symlink(target + "/victim"));
  }

  // The target folder itself may be a link: the user chose it.
  WriteFile(server_ / "plain/sub/a.txt", "a");
  WriteFile(server_ / "plain/b.bin", Bytes(2 * kChunk, 42));
  fs::create_directories(local_ / "real");
  fs::create_directory_symlink(local_ / "real", local_ / "chosen");
  EXPECT_EQ(ferryclient::Download(channel_, NewDownloadTask("plain"), local_ / "chosen", false,
                                  kNoProgress),
            0);
  EXPECT_EQ(Snapshot(local_ / "real"), Snapshot(server_ / "plain"));
}

TEST_F(Ferry, ATreeWithAFailedFileDoesNotSucceed) {
  WriteFile(server_ / "tree/big.bin", Bytes(2 * kChunk, 9));
  // A tree task whose one listing page names big.bin.
  auto big_file_task = [&] {
    std::string id = NewDownloadTask("tree");
    ft::DownloadChunkRsp page;
    page.set_result(0);
    page.add_filelist("big.bin");
    RespondPage(id, page);
    return id;
  };
  struct Case {
    const char* name;
    std::function<std::string()> setup;
    int result;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"small file in a folder nobody made",
       [&] {
         std::string id = NewRuleTask();
         ft::DownloadChunkRsp page;
         page.set_result(0);
         auto* f = page.add_smallfilelist();
         f->set_path("nodir/x.txt");
         f->set_content("x");
         page.set_smallfilelistsize(1);
         RespondPage(id, page);
         return id;
       },
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED, "ofstream open file failed : "},
      {"file the server does not have",
       [&] {
         std::string id = NewDownloadTask("tree");
         ft::DownloadChunkRsp page;
         page.set_result(0);
         page.add_filelist("big.bin");
         page.add_filelist("missing.bin");
         RespondPage(id, page);
         return id;
       },
       FTP_ERROR_REMOTE_FILE_NOT_EXIST, "DownloadChunk Failed, result = 10"},
      {"file whose chunk call fails",
       [&] {
         std::string id = big_file_task();
         standin().control().Fail(kDownloadChunk, "lost",
                                  {{"id", id}, {"subFilePath", "big.bin"}, {"chunkSeq", "1"}});
         return id;
       },
       FTP_ERROR_RPC_FAILED, "DownloadChunk RPC Failed"},
      {"file whose later chunk is refused",
       [&] {
         std::string id = big_file_task();
         ft::DownloadChunkRsp refused;
         refused.set_result(13);
         standin().control().Respond(kDownloadChunk, refused,
                                     {{"id", id}, {"subFilePath", "big.bin"}, {"chunkSeq", "1"}});
         return id;
       },
       13, "DownloadChunk Failed, result = 13"},
      {"file answered with another chunk",
       [&] {
         std::string id = big_file_task();
         standin().control().Respond(kDownloadChunk, Chunk(std::string(kChunk, 'o'), -1, -1, 0),
                                     {{"id", id}, {"subFilePath", "big.bin"}, {"chunkSeq", "1"}});
         return id;
       },
       FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL,
       "DownloadChunk answered chunkSeq = 0 for chunkSeq = 1"},
      {"file shorter than announced",
       [&] {
         std::string id = big_file_task();
         standin().control().Respond(kDownloadChunk, Chunk(""),
                                     {{"id", id}, {"subFilePath", "big.bin"}, {"chunkSeq", "1"}});
         return id;
       },
       FTP_ERROR_DOWNLOAD_TRUNK_SEQ_ILLEGAL, "received 65536 bytes of 131072 announced : '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.setup();
    EXPECT_EQ(ferryclient::Download(channel_, id, local_ / c.name, false, kNoProgress), c.result);
    EXPECT_TRUE(log_.Has(c.log)) << log_.Dump();
    EXPECT_EQ(WaitNotice(id), c.result);
  }
}

// A tree whose server names become one local name: a name that the local
// code page cannot hold exactly (it would become U+FFFD or '?') fails its
// file, or its folder, with the name in the log, and so does one whose local
// form is too long for a name, with the reason; two spellings of one path
// write it once and fail the second, also where skipOnExist would take the
// first one's file for a file that was there. Every other file arrives, the
// task fails, and no file of the tree is written over another.
TEST_F(Ferry, NoTwoServerNamesOfATreeBecomeOneLocalFile) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  // Files as a failure message shows them: a long content by its size and a
  // checksum.
  auto shown = [](Files files) {
    for (auto& f : files) {
      if (f.second.size() > 16)
        f.second = std::to_string(f.second.size()) + " bytes, sum " +
                   std::to_string(std::hash<std::string>()(f.second));
    }
    return files;
  };
  const std::string big1 = Bytes(100 * 1024, 70), big2 = Bytes(200 * 1024, 71);
  const std::string ok_bin = Bytes(70 * 1024, 72);
  // The listing of "spelled": a page of the stand-in's own form that names
  // x.txt, d/big.bin and each again in another spelling.
  auto spelled = [this](const std::string& id) {
    ft::DownloadChunkRsp page;
    page.set_result(0);
    page.add_directorylist("d");
    for (const char* name : {"x.txt", "./x.txt"}) {
      auto* f = page.add_smallfilelist();
      f->set_path(name);
      f->set_content(name[0] == '.' ? "second" : "first");
    }
    page.set_smallfilelistsize(11);
    page.add_filelist("d/big.bin");
    page.add_filelist("d//big.bin");
    RespondPage(id, page);
  };
  struct Case {
    const char* name;
    dvcommon::CodePage page;
    Files server;                                        // below the task's folder, names as bytes
    std::function<void(const std::string& id)> listing;  // else the stand-in's own
    bool skip_on_exist;
    int result;
    Files local;  // what the target holds then
    // The names that the log names, as it does; "%target" stands for the
    // task's local folder.
    std::vector<std::string> refused;
  };
  const std::string kCannotHold = "path refused, the local code page cannot hold its name : '";
  const std::string kTaken =
      "path refused, another path of the tree was written at its local name : '";
  // Names that the code page holds, in more bytes than a local name may
  // have: 86 CJK characters are 258 bytes of UTF-8 (a server whose file
  // system counts characters holds them); 85 are 255 bytes, which fit.
  std::string cjk85;
  for (int i = 0; i < 85; ++i) cjk85 += u8"数";
  const std::string cjk86 = cjk85 + u8"数";
  const std::string kTooLong = " reason : File name too long";
  // The listing of "too long": the long folder comes first, and a file and a
  // folder of the tree's rest come after it.
  auto too_long = [this, cjk85, cjk86](const std::string& id) {
    ft::DownloadChunkRsp page;
    page.set_result(0);
    page.add_directorylist(cjk86);
    page.add_directorylist("ok-dir");
    for (const auto& [name, content] :
         std::vector<std::pair<std::string, std::string>>{{cjk86 + "/in.txt", "long in"},
                                                          {cjk86, "long"},
                                                          {cjk85, "85"},
                                                          {"ok-dir/in.txt", "in"},
                                                          {"ok.txt", "ok"}}) {
      auto* f = page.add_smallfilelist();
      f->set_path(name);
      f->set_content(content);
    }
    page.set_smallfilelistsize(20);
    page.add_filelist(cjk85 + ".bin");
    page.add_filelist("ok.bin");
    RespondPage(id, page);
  };
  const std::vector<Case> cases = {
      {"no UTF-8, in pages and in chunks",
       dvcommon::CodePage::Utf8,
       {{"\xffx.bin", big1},
        {"\xfex.bin", big2},
        {"\xfdy.txt", "fd"},
        {"\xfcy.txt", "fc"},
        {"ok.txt", "ok"},
        {"ok.bin", ok_bin}},
       nullptr,
       false,
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
       {{"ok.bin", ok_bin}, {"ok.txt", "ok"}},
       {kCannotHold + "\\xffx.bin'", kCannotHold + "\\xfex.bin'", kCannotHold + "\\xfdy.txt'",
        kCannotHold + "\\xfcy.txt'"}},
      {"what GBK lacks, in pages and in chunks",
       dvcommon::CodePage::Gbk,
       {{u8"a\U0001F600.txt", "1"},
        {u8"a\U0001F601.txt", "2"},
        {u8"b\U0001F600.bin", big1},
        {u8"b\U0001F601.bin", big2},
        {u8"中文.txt", "zh"}},
       nullptr,
       false,
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
       {{"\xD6\xD0\xCE\xC4.txt", "zh"}},
       {kCannotHold + "a\\xf0\\x9f\\x98\\x80.txt'", kCannotHold + "a\\xf0\\x9f\\x98\\x81.txt'",
        kCannotHold + "b\\xf0\\x9f\\x98\\x80.bin'", kCannotHold + "b\\xf0\\x9f\\x98\\x81.bin'"}},
      {"folders whose names are no UTF-8",
       dvcommon::CodePage::Utf8,
       {{"\xffz/in.txt", "1"}, {"\xfez/in.txt", "2"}},
       nullptr,
       false,
       FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED,
       {},
       {kCannotHold + "\\xffz'", kCannotHold + "\\xfez'", kCannotHold + "\\xffz/in.txt'",
        kCannotHold + "\\xfez/in.txt'"}},
      {"two spellings of one path, in pages and in chunks",
       dvcommon::CodePage::Utf8,
       {{"d/big.bin", big1}},
       spelled,
       false,
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
       {{"d", "<dir>"}, {"d/big.bin", big1}, {"x.txt", "first"}},
       {kTaken + "./x.txt'", kTaken + "d//big.bin'"}},
      // Each fails alone with its reason, as a name that the code page
      // cannot hold does; a file whose name fits arrives.
      {"names too long once converted, folders and files",
       dvcommon::CodePage::Utf8,
       {{"ok.bin", ok_bin}},
       too_long,
       false,
       FTP_ERROR_CREATE_LOCAL_DIRECTORY_FAILED,
       {{"ok-dir", "<dir>"},
        {"ok-dir/in.txt", "in"},
        {"ok.bin", ok_bin},
        {"ok.txt", "ok"},
        {cjk85, "85"}},
       {"create_directories fail : '%target/" + cjk86 + "'" + kTooLong,
        "ofstream open file failed : %target/" + cjk86 + "/in.txt" + kTooLong,
        "ofstream open file failed : %target/" + cjk86 + kTooLong,
        "ofstream open file failed : %target/" + cjk85 + ".bin" + kTooLong}},
      // The first spelling's file is no file that was there before.
      {"two spellings of one path, with skipOnExist",
       dvcommon::CodePage::Utf8,
       {{"d/big.bin", big1}},
       spelled,
       true,
       FTP_ERROR_WRITE_LOCAL_FILE_FAILED,
       {{"d", "<dir>"}, {"d/big.bin", big1}, {"x.txt", "first"}},
       {kTaken + "./x.txt'", kTaken + "d//big.bin'"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "names-" + std::to_string(++round);
    for (const auto& f : c.server) WriteFile(server_ / (folder + "/" + f.first), f.second);
    const std::string id = NewDownloadTask(folder);
    if (c.listing) c.listing(id);
    const std::string target = local_ / folder;
    log_.Clear();
    dvcommon::setLocalCodePage(c.page);
    const int result = ferryclient::Download(channel_, id, target, c.skip_on_exist, kNoProgress);
    dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
    EXPECT_EQ(result, c.result) << log_.Dump();
    EXPECT_EQ(WaitNotice(id), c.result);
    EXPECT_EQ(shown(Snapshot(target)), shown(c.local));
    for (std::string line : c.refused) {
      if (line.find("%target") != std::string::npos) line.replace(line.find("%target"), 7, target);
      EXPECT_EQ(log_.Count(line, TRANSFER_LOG_ERROR), 1) << line << "\n" << log_.Dump();
    }
    EXPECT_EQ(PartFiles(target), std::vector<std::string>{});
  }
}

TEST_F(Ferry, CancelStopsASingleFilePromptlyEvenInASlowCall) {
  WriteFile(server_ / "large.bin", Bytes(64 * kChunk, 10));
  const std::string id = NewDownloadTask("large.bin");
  standin().control().Delay(kDownloadChunk, 40, {{"id", id}});
  const std::string target = local_ / "large.bin";
  ASSERT_EQ(ferryclient::Download(channel_, id, target, false, progress_.callback()), 0);
  ASSERT_TRUE(progress_.WaitFor(id, [](const ProgressCall& c) { return c.done >= 3 * kChunk; }));

  EXPECT_EQ(ferryclient::CancelTask(id), CANCEL_TASK_ENDED);
  ASSERT_TRUE(progress_.WaitFailed(id));
  const ProgressCall last = progress_.Calls(id).back();
  EXPECT_EQ(last.result, FTP_ERROR_USER_CANCELLED);
  EXPECT_TRUE(log_.Has("FTP_ERROR_USER_CANCELLED", TRANSFER_LOG_ERROR));
  EXPECT_EQ(WaitNotice(id), FTP_ERROR_USER_CANCELLED);
  EXPECT_FALSE(fs::exists(target)) << "a cancelled file left a part at its name";

  // A chunk call that the server never answers is cancelled too: the task
  // ends within CancelTask's own wait.
  const std::string stuck = NewDownloadTask("large.bin");
  standin().control().Delay(kDownloadChunk, kNeverMs, {{"id", stuck}, {"chunkSeq", "2"}});
  ASSERT_EQ(
      ferryclient::Download(channel_, stuck, local_ / "stuck.bin", false, progress_.callback()), 0);
  ASSERT_TRUE(progress_.WaitFor(stuck, [](const ProgressCall& c) { return c.done == 2 * kChunk; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ferryclient::CancelTask(stuck), CANCEL_TASK_ENDED);
  ASSERT_TRUE(progress_.WaitForCall(stuck, FTP_ERROR_USER_CANCELLED, 2 * 100 / 64, 2 * kChunk,
                                    64 * kChunk));
  EXPECT_EQ(PartFiles(local_.path()), std::vector<std::string>{});
}

TEST_F(Ferry, NoTreeJobWritesAfterTheFinalCall) {
  for (int i = 0; i < 3; ++i)
    WriteFile(server_ / ("tree/f" + std::to_string(i)), Bytes(4 * kChunk, 11 + i));
  struct Case {
    const char* name;
    bool later_page_fails;
    int result;
  };
  for (const Case& c : {Case{"cancel during the final wait", false, FTP_ERROR_USER_CANCELLED},
                        Case{"a later page fails", true, FTP_ERROR_RPC_FAILED}}) {
    SCOPED_TRACE(c.name);
    const std::string id = NewDownloadTask("tree");
    ft::DownloadChunkRsp page = PageOfHeldFiles(id, 3, 150);
    page.set_hasnext(c.later_page_fails);
    RespondPage(id, page, 1);
    if (c.later_page_fails) {
      // The second page fails once the file jobs of the first are under way.
      kelmora::standin::Rule fail;
      fail.set_method(kDownloadChunk);
      auto* m = fail.add_match();
      m->set_field("id");
      m->set_value(id);
      m = fail.add_match();
      m->set_field("subFilePath");
      m->set_value("");
      fail.set_action(kelmora::standin::Rule::FAIL);
      fail.set_error_text("page lost");
      fail.set_delay_ms(200);
      ASSERT_GT(standin().control().AddRule(fail), 0);
    }
    const std::string target = local_ / c.name;
    std::vector<std::pair<std::string, std::string>> at_final;
    progress_.set_on_call([&](const std::string& task, int result) {
      if (task == id && result != 0) at_final = Snapshot(target);
    });
    ASSERT_EQ(ferryclient::Download(channel_, id, target, false, progress_.callback()), 0);
    if (!c.later_page_fails) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      EXPECT_EQ(ferryclient::CancelTask(id), CANCEL_TASK_ENDED);
    }
    ASSERT_TRUE(progress_.WaitFailed(id));
    EXPECT_EQ(progress_.Calls(id).back().result, c.result);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(Snapshot(target), at_final) << "a job wrote after the final call";
    progress_.set_on_call({});
  }
}

TEST_F(Ferry, CallsRefusedBeforeAnyTaskRuns) {
  WriteFile(local_ / "a-file", "x");
  WriteFile(server_ / "file.bin", Bytes(10, 12));
  const std::string running = NewDownloadTask("file.bin");
  standin().control().Delay(kDownloadChunk, 500, {{"id", running}});
  ASSERT_EQ(ferryclient::Download(channel_, running, local_ / "r.bin", false, progress_.callback()),
            0);

  const auto cb = progress_.callback();
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
  };
  const std::vector<Case> cases = {
      {"download parent missing",
       [&] { return ferryclient::Download(channel_, "x1", local_ / "no/dir/f", false, cb); },
       FTP_ERROR_LOCAL_PARENT_NOT_EXIST},
      {"download bare file name",
       [&] { return ferryclient::Download(channel_, "x2", "f", false, cb); },
       FTP_ERROR_LOCAL_PARENT_NOT_EXIST},
      {"task id registered",
       [&] { return ferryclient::Download(channel_, running, local_ / "r2.bin", false, cb); },
       FTP_ERROR_TASK_ALREADY_REGISTERED},
      {"no channel, no default",
       [&] { return ferryclient::Download("x3", local_ / "f", false, cb); }, FTP_ERROR_NO_CHANNEL},
      {"upload path missing",
       [&] { return ferryclient::Upload(channel_, "x4", local_ / "nothing", cb); },
       FTP_ERROR_LOCAL_PATH_NOT_EXIST},
      {"cancel of an unknown task", [&] { return ferryclient::CancelTask("x5"); },
       CANCEL_TASK_NOT_REGISTERED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
  EXPECT_TRUE(log_.Has("'" + local_ / "no/dir" + "' does not exist", TRANSFER_LOG_ERROR));
  EXPECT_TRUE(log_.Has("'" + local_ / "nothing" + "' does not exist", TRANSFER_LOG_ERROR));

  // A parent that exists as a file is no missing parent: the task is queued
  // and fails at the open.
  const std::string id = NewDownloadTask("file.bin");
  EXPECT_EQ(ferryclient::Download(channel_, id, local_ / "a-file/f", false, kNoProgress),
            FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
  EXPECT_TRUE(log_.Has("ofstream open file failed : " + local_ / "a-file/f"));

  ASSERT_TRUE(progress_.WaitForCall(running, 0, 100, 10, 10));
  for (const char* task : {"x1", "x2", "x3", "x4"})
    EXPECT_TRUE(progress_.Calls(task).empty()) << task;
  // Once the task has ended (and left the registry) its id can be used again;
  // the server has forgotten it.
  ASSERT_EQ(WaitNotice(running), 0);
  int again = 4;
  testsupport::WaitFor(
      [&] {
        return (again = ferryclient::Download(channel_, running, local_ / "r3.bin", false,
                                              kNoProgress)) != 4;
      },
      testsupport::kEventWaitMs, 10);
  EXPECT_EQ(again, FTP_ERROR_FILEURL_NOT_EXIST);
}

TEST_F(Ferry, SynchronousCallerIsReleasedBeforeADownloadNoticeAndAfterAnUploadNotice) {
  WriteFile(server_ / "file.bin", Bytes(100, 13));
  WriteFile(local_ / "src.bin", Bytes(100, 14));
  // The download's notice is never answered: the caller returns all the same.
  const std::string down = NewDownloadTask("file.bin");
  standin().control().Delay(kNotifyComplete, kNeverMs, {{"id", down}});
  EXPECT_EQ(ferryclient::Download(channel_, down, local_ / "down.bin", false, kNoProgress), 0);

  const std::string up = NewUploadTask("up.bin", 0);
  standin().control().Delay(kNotifyComplete, 800, {{"id", up}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ferryclient::Upload(channel_, up, local_ / "src.bin", kNoProgress), 0);
  EXPECT_GE(MillisSince(t0), 800);
  EXPECT_EQ(ReadFile(server_ / "up.bin"), ReadFile(local_ / "src.bin"));
}

TEST_F(Ferry, UploadsInTenMebibyteChunksThatTheServerReassembles) {
  const std::string exact = Bytes(10485760, 15);
  const std::string over = Bytes(10485761, 16);
  WriteFile(local_ / "src/exact.bin", exact);
  WriteFile(local_ / "src/nested/over.bin", over);
  WriteFile(local_ / "src/nested/small.txt", "small");
  WriteFile(local_ / "src/empty.bin", "");
  // A download's part beside a name stays here; other hidden files go.
  WriteFile(local_ / "src/nested/.small.txt.part-Ab12Cd", "part");
  WriteFile(local_ / "src/.hidden.txt", "hidden");
  WriteFile(local_ / "src/.small.txt.part-Ab12C", "five letters");

  const std::string id = NewUploadTask("up", 1);
  ASSERT_EQ(ferryclient::Upload(channel_, id, local_ / "src", progress_.callback()), 0);
  ASSERT_TRUE(progress_.WaitForCall(id, 0, 100, 0, 0));
  EXPECT_EQ(progress_.Calls(id).size(), 1u) << "uploads post only their final call";
  EXPECT_EQ(ReadFile(server_ / "up/exact.bin"), exact);
  EXPECT_EQ(ReadFile(server_ / "up/nested/over.bin"), over);
  EXPECT_EQ(ReadFile(server_ / "up/nested/small.txt"), "small");
  EXPECT_FALSE(fs::exists(server_ / "up/empty.bin")) << "an empty file sends no chunk";
  EXPECT_FALSE(fs::exists(server_ / "up/nested/.small.txt.part-Ab12Cd"));
  EXPECT_EQ(ReadFile(server_ / "up/.hidden.txt"), "hidden");
  EXPECT_EQ(ReadFile(server_ / "up/.small.txt.part-Ab12C"), "five letters");
  EXPECT_EQ(WaitNotice(id), 0);

  std::map<std::string, std::vector<ft::UploadChunkReq>> chunks;
  for (auto& r : standin().control().Requests<ft::UploadChunkReq>(kUploadChunk)) {
    EXPECT_EQ(r.chunksize(), 10485760);
    EXPECT_EQ(r.actualchunksize(), static_cast<int>(r.chunkbytes().size()));
    chunks[r.subfilepath()].push_back(r);
  }
  ASSERT_EQ(chunks["exact.bin"].size(), 1u);
  EXPECT_EQ(chunks["exact.bin"][0].chunknum(), 1);
  ASSERT_EQ(chunks["nested/over.bin"].size(), 2u);
  for (int seq = 0; seq < 2; ++seq) {
    const auto& r = chunks["nested/over.bin"][seq];
    EXPECT_EQ(r.chunkseq(), seq);
    EXPECT_EQ(r.chunknum(), 2);
    EXPECT_EQ(r.filesize(), 10485761);
  }
  EXPECT_EQ(chunks["nested/over.bin"][1].actualchunksize(), 1);
  EXPECT_EQ(chunks.count("empty.bin"), 0u);

  // A single file goes by its file name.
  const std::string single = NewUploadTask("single.bin", 0);
  EXPECT_EQ(ferryclient::Upload(channel_, single, local_ / "src/nested/small.txt", kNoProgress), 0);
  EXPECT_EQ(ReadFile(server_ / "single.bin"), "small");
  EXPECT_TRUE(log_.Has("UploadChunk succeeded, relativePath = 'small.txt', seq = 0"));
}

TEST_F(Ferry, ATreeUploadThatCannotBeSentWholeEndsWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& id)> setup;
    int result;
    std::string log;  // besides the abort line
    int chunk_calls;  // of the task; -1 not checked
  };
  // Beside the trees: what links may lead to.
  const std::string kSecret = "secret bytes that stay here";
  WriteFile(local_ / "outside/secret.txt", kSecret);
  const std::string outside = local_ / "outside/secret.txt";
  const std::vector<Case> cases = {
      {"a refused chunk",
       [&](const std::string& root, const std::string& id) {
         WriteFile(root + "/a.txt", "a");
         WriteFile(root + "/b.txt", "b");
         ft::UploadChunkRsp refused;
         refused.set_result(3);
         standin().control().Respond(kUploadChunk, refused, {{"id", id}});
       },
       FTP_ERROR_UPLOAD_CHUNK_REFUSED, "UploadChunk failed, relativePath = '", 1},
      {"an entry whose status cannot be read",
       [&](const std::string& root, const std::string&) {
         WriteFile(root + "/a.txt", "a");
         fs::create_symlink("loop", root + "/loop");  // stat: too many levels of links
       },
       FTP_ERROR_SYSTEM_EXCEPTION, "Exception : ", -1},
      // Nothing outside the chosen folder is sent, under any name.
      {"a link to a file outside the folder",
       [&](const std::string& root, const std::string&) {
         WriteFile(root + "/a.txt", "a");
         fs::create_symlink("../outside/secret.txt", root + "/link");
       },
       FTP_ERROR_SYSTEM_EXCEPTION, "/link' leads to '" + outside + "', outside the folder sent",
       -1},
      {"a link to a folder outside the folder",
       [&](const std::string& root, const std::string&) {
         fs::create_directories(root);
         fs::create_directory_symlink("../outside", root + "/linked");
       },
       FTP_ERROR_SYSTEM_EXCEPTION, "/linked' leads to '", 0},
      {"a file that became a link after the walk met it",
       [&](const std::string& root, const std::string&) {
         WriteFile(root + "/a.txt", "a");
         // The line before the file is opened.
         log_.set_on_line([root](int, const std::string& text) {
           if (text.rfind("[UploadFile]", 0) != 0) return;
           fs::remove(root + "/a.txt");
           fs::create_symlink("../outside/secret.txt", root + "/a.txt");
         });
       },
       FTP_ERROR_SYSTEM_EXCEPTION, "/a.txt' leads to '" + outside + "', outside the folder sent",
       0},
      // Both would become "bad", U+FFFD, ".txt" on the server, one over the other.
      {"two names that the code page cannot carry",
       [&](const std::string& root, const std::string&) {
         WriteFile(root + "/bad\xff.txt", "ff");
         WriteFile(root + "/bad\xfe.txt", "fe");
       },
       FTP_ERROR_SYSTEM_EXCEPTION, "' does not convert whole from the local code page to UTF-8", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = local_ / c.name;
    const std::string id = NewUploadTask(c.name, 1);
    c.setup(root, id);
    ASSERT_EQ(ferryclient::Upload(channel_, id, root, progress_.callback()), 0);
    const bool ended = progress_.WaitFor(id, [](const ProgressCall&) { return true; });
    log_.set_on_line(nullptr);
    ASSERT_TRUE(ended) << log_.Dump();
    EXPECT_EQ(progress_.Calls(id).back().tuple(),
              std::make_tuple(id, c.result, 100, uint64_t{0}, uint64_t{0}))
        << log_.Dump();
    EXPECT_TRUE(log_.Has(c.log)) << log_.Dump();
    EXPECT_TRUE(log_.Has("UploadDirectory abort : '" + root + "'", TRANSFER_LOG_ERROR));
    EXPECT_EQ(WaitNotice(id), c.result);
    int calls = 0;
    for (const auto& r : standin().control().Requests<ft::UploadChunkReq>(kUploadChunk)) {
      if (r.id() != id) continue;
      ++calls;
      EXPECT_EQ(r.chunkbytes().find(kSecret), std::string::npos);
      EXPECT_TRUE(dvcommon::isContainedRelativePath(r.subfilepath())) << r.subfilepath();
      EXPECT_EQ(r.subfilepath().find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD";
    }
    if (c.chunk_calls >= 0) {
      EXPECT_EQ(calls, c.chunk_calls) << "the rest of the tree is not sent";
    }
  }
}

TEST_F(Ferry, ASingleFileGoesByItsNameOnlyWhenTheNameConvertsWhole) {
  struct Case {
    dvcommon::CodePage page;
    std::string name;
    int result;
  };
  const std::vector<Case> cases = {
      {dvcommon::CodePage::Utf8, u8"中文.bin", 0},
      {dvcommon::CodePage::Utf8, "bad\xff.bin", FTP_ERROR_SYSTEM_EXCEPTION},
      {dvcommon::CodePage::Gbk, "\xD6\xD0\xCE\xC4.bin", 0},
      {dvcommon::CodePage::Gbk, "bad\xfe.bin", FTP_ERROR_SYSTEM_EXCEPTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dvcommon::setLocalCodePage(c.page);
    WriteFile(local_ / c.name, "x");
    const std::string id = NewUploadTask("single.bin", 0);
    EXPECT_EQ(ferryclient::Upload(channel_, id, local_ / c.name, kNoProgress), c.result);
    int calls = 0;
    for (const auto& r : standin().control().Requests<ft::UploadChunkReq>(kUploadChunk)) {
      if (r.id() != id) continue;
      ++calls;
      EXPECT_EQ(r.subfilepath(), dvcommon::localToUtf8(c.name));
    }
    EXPECT_EQ(calls, c.result == 0 ? 1 : 0);
  }
  dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
  EXPECT_TRUE(log_.Has("Exception : the name of '" + local_ / "bad\xfe.bin" +
                           "' does not convert whole from the local code page to UTF-8",
                       TRANSFER_LOG_ERROR));
}

TEST_F(Ferry, AFileThatShrinksWhileItIsSentFails) {
  const uint64_t announced = 25u << 20, cut = 5u << 20;
  const std::string path = local_ / "shrinks.bin";
  WriteFile(path, Bytes(announced, 18));
  // Cut once its first chunk is accepted; the next chunk is read by then at
  // the latest, the one after it surely not.
  log_.set_on_line([path, cut](int, const std::string& text) {
    if (text == "UploadChunk succeeded, relativePath = 'shrinks.bin', seq = 0") {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    }
  });
  const std::string id = NewUploadTask("shrinks.bin", 0);
  ASSERT_EQ(ferryclient::Upload(channel_, id, path, progress_.callback()), 0);
  const bool ended = progress_.WaitFor(id, [](const ProgressCall&) { return true; });
  log_.set_on_line(nullptr);
  ASSERT_TRUE(ended) << log_.Dump();
  EXPECT_EQ(progress_.Calls(id).back().tuple(),
            std::make_tuple(id, static_cast<int>(FTP_ERROR_OPEN_LOCAL_FILE_FAILED), 100,
                            uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(WaitNotice(id), FTP_ERROR_OPEN_LOCAL_FILE_FAILED);
  EXPECT_TRUE(log_.Has("UploadFile failed, '" + path +
                           "' could not be read whole : 26214400 bytes announced, 5242880 bytes in "
                           "the file now",
                       TRANSFER_LOG_ERROR))
      << log_.Dump();
  for (const auto& r : standin().control().Requests<ft::UploadChunkReq>(kUploadChunk)) {
    EXPECT_EQ(static_cast<uint64_t>(r.actualchunksize()),
              std::min<uint64_t>(10485760, announced - 10485760ull * r.chunkseq()))
        << "no chunk short of the announced size is sent; seq " << r.chunkseq();
  }
}

TEST_F(Ferry, AFifoPutAtAnUploadsPathEndsTheTaskAtOnceAndTheEngineEnds) {
  // The kind of an upload's file is judged by its path before the file is
  // opened; a FIFO put there in between (at the line just before the open)
  // must not hold the open, which would wait for a writer for ever.
  struct Case {
    const char* name;
    int type;            // of the upload task: 0 a file, 1 a folder
    std::string upload;  // the path given to Upload
    std::string file;    // regular when judged, a FIFO when opened
  };
  const std::vector<Case> cases = {
      {"in a tree", 1, local_ / "tree", local_ / "tree/a.bin"},
      {"alone", 0, local_ / "alone.bin", local_ / "alone.bin"},
  };
  // Far more than the task takes: it needs no call before it ends.
  constexpr int kBoundMs = testsupport::kEventWaitMs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.file, "a regular file when its kind is judged");
    const std::string fifo = c.file;
    log_.set_on_line([fifo](int, const std::string& text) {
      if (text.rfind("[UploadFile]", 0) != 0) return;
      fs::remove(fifo);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    });
    const std::string id = NewUploadTask(c.name, c.type);
    ASSERT_EQ(ferryclient::Upload(channel_, id, c.upload, progress_.callback()), 0);
    const bool ended = progress_.WaitFor(
        id, [](const ProgressCall&) { return true; }, kBoundMs);
    log_.set_on_line(nullptr);
    if (!ended) {
      // An open that waits for a writer: one lets it go, so that the engine
      // can end and the other cases run.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(ended) << "the task did not end within " << kBoundMs << " ms\n" << log_.Dump();
    auto t0 = std::chrono::steady_clock::now();
    ferryclient::EndFerryClient();
    EXPECT_LT(MillisSince(t0), kBoundMs);
    ASSERT_TRUE(ferryclient::StartFerryClient(nullptr, 2, 2, log_.callback()));
    if (!ended) continue;

    EXPECT_EQ(progress_.Calls(id).back().tuple(),
              std::make_tuple(id, static_cast<int>(FTP_ERROR_SYSTEM_EXCEPTION), 100, uint64_t{0},
                              uint64_t{0}));
    EXPECT_EQ(WaitNotice(id), FTP_ERROR_SYSTEM_EXCEPTION);
    // The file was opened, and what was opened was judged.
    EXPECT_TRUE(
        log_.Has("Exception : '" + fifo + "' is no regular file when opened", TRANSFER_LOG_ERROR))
        << log_.Dump();
    if (c.type == 1) {
      EXPECT_TRUE(log_.Has("UploadDirectory abort : '" + c.upload + "'", TRANSFER_LOG_ERROR));
    }
    for (const auto& r : standin().control().Requests<ft::UploadChunkReq>(kUploadChunk)) {
      EXPECT_NE(r.id(), id) << "a chunk was sent";
    }
  }
}

TEST_F(Ferry, AFifoOrADeviceAtADownloadsTargetFailsTheTaskAtOnceAndTheEngineEnds) {
  // A FIFO already where a download writes a file must not hold the open for
  // writing, which would wait for a reader for ever, and a device is not
  // written either: the task fails as for a file that cannot be opened, and
  // what lies there stays as it was.
  WriteFile(server_ / "alone.bin", "a file alone");
  WriteFile(server_ / "files/big.bin", Bytes(kChunk + 1, 50));  // fetched by a file job
  WriteFile(server_ / "smalls/small.txt", "a small file");      // carried by the listing
  struct Case {
    const char* name;
    std::string remote;
    std::string target;  // given to Download
    std::string file;    // a FIFO made there, or a device
    bool fifo;
  };
  const std::vector<Case> cases = {
      {"a FIFO alone", "alone.bin", local_ / "alone.bin", local_ / "alone.bin", true},
      {"a FIFO for a file of a tree", "files", local_ / "files", local_ / "files/big.bin", true},
      {"a FIFO for a small file of a tree", "smalls", local_ / "smalls",
       local_ / "smalls/small.txt", true},
      {"a device", "alone.bin", "/dev/null", "/dev/null", false},
  };
  // Far more than the task takes: it fails before its file is written.
  constexpr int kBoundMs = testsupport::kEventWaitMs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::Fifo> fifo;
    if (c.fifo) {
      fs::create_directories(fs::path(c.file).parent_path());
      fifo.emplace(c.file);
      ASSERT_TRUE(fifo->made());
    }
    const std::string id = NewDownloadTask(c.remote);
    ASSERT_EQ(ferryclient::Download(channel_, id, c.target, false, progress_.callback()), 0);
    const bool failed = progress_.WaitFailed(id, kBoundMs);
    // An open that waits for a reader: one lets it go, so that the engine
    // can end and the other cases run.
    if (!failed && fifo) fifo->ReleaseWriter();
    EXPECT_TRUE(failed) << "the task did not fail within " << kBoundMs << " ms\n" << log_.Dump();
    auto t0 = std::chrono::steady_clock::now();
    ferryclient::EndFerryClient();
    EXPECT_LT(MillisSince(t0), kBoundMs);
    ASSERT_TRUE(ferryclient::StartFerryClient(nullptr, 2, 2, log_.callback()));
    if (!failed) continue;

    EXPECT_EQ(progress_.Calls(id).back().result, FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
    EXPECT_EQ(WaitNotice(id), FTP_ERROR_WRITE_LOCAL_FILE_FAILED);
    // With its reason, for a file alone as for one of a tree.
    EXPECT_TRUE(
        log_.Has("ofstream open file failed : " + c.file + " reason : ", TRANSFER_LOG_ERROR))
        << log_.Dump();
    if (fifo) {
      EXPECT_TRUE(fifo->present());
    }
  }
}

int ThreadCount() {
  int n = 0;
  for (fs::directory_iterator it("/proc/self/task"), end; it != end; ++it) ++n;
  return n;
}

TEST_F(Ferry, StartAndEndKeepTheLogAndLeaveNothingBehind) {
  ferryclient::EndFerryClient();
  const int before = ThreadCount();
  ASSERT_TRUE(ferryclient::StartFerryClient(nullptr, 3, 3, log_.callback()));
  const int started = ThreadCount();
  // A second start with an empty callback: the first callback stays and the
  // first engine's threads are gone.
  ASSERT_TRUE(ferryclient::StartFerryClient(nullptr, 3, 3, kNoLog));
  EXPECT_EQ(ThreadCount(), started);
  EXPECT_GE(log_.Count("StartFerryClient"), 3);
  ferryclient::EndFerryClient();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(log_.Has("EndFerryClient", TRANSFER_LOG_INFO));

  // Ended: nothing is queued, nothing is touched.
  EXPECT_EQ(ferryclient::Download(channel_, "t", local_ / "f", false, progress_.callback()),
            FTP_ERROR_UNKNOWN);
  EXPECT_EQ(ferryclient::Upload(channel_, "t", local_.path(), kNoProgress), FTP_ERROR_UNKNOWN);
  EXPECT_EQ(ferryclient::CancelTask("t"), CANCEL_TASK_NOT_REGISTERED);
  ferryclient::EndFerryClient();
  EXPECT_EQ(progress_.size(), 0u);

  // The default channel serves tasks given without one.
  ASSERT_TRUE(ferryclient::StartFerryClient(channel_.get(), 1, 1, log_.callback()));
  WriteFile(server_ / "file.bin", Bytes(100, 17));
  EXPECT_EQ(ferryclient::Download(NewDownloadTask("file.bin"), local_ / "f", false, kNoProgress),
            0);
  EXPECT_EQ(ReadFile(local_ / "f"), ReadFile(server_ / "file.bin"));
}

TEST_F(Ferry, EndDoesNotHangOnASilentServerAndAPromptOneLearnsWhatEnded) {
  for (int i = 0; i < 3; ++i)
    WriteFile(server_ / ("tree/f" + std::to_string(i)), Bytes(2 * kChunk, 18 + i));
  WriteFile(server_ / "file.bin", Bytes(4 * kChunk, 21));
  struct Case {
    const char* name;
    int notice_delay_ms;  // how long the server takes to answer a completion notice
    bool notice_answered;
  };
  // The server holds chunks (and silent notices) for a minute. An end that
  // gives its calls their grace and silent notices their own wait, and then
  // cancels them, takes under 2 s also on a loaded machine; one that waits
  // 10 s before it cancels takes twice this bound.
  constexpr int kHoldMs = 60000;
  constexpr int kEndBoundMs = 5000;
  for (const Case& c :
       {Case{"prompt notices", 100, true}, Case{"silent notices", kHoldMs, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ferryclient::StartFerryClient(nullptr, 2, 2, log_.callback()));
    standin().control().Clear();
    standin().control().Delay(kNotifyComplete, c.notice_delay_ms);
    const std::string tree = NewDownloadTask("tree");
    RespondPage(tree, PageOfHeldFiles(tree, 3, kHoldMs), 1);
    const std::string file = NewDownloadTask("file.bin");
    standin().control().Delay(kDownloadChunk, kHoldMs, {{"id", file}, {"chunkSeq", "1"}});

    ASSERT_EQ(ferryclient::Download(channel_, tree, local_ / c.name, false, progress_.callback()),
              0);
    ASSERT_EQ(ferryclient::Download(channel_, file, local_ / (c.name + std::string(".bin")), false,
                                    progress_.callback()),
              0);
    ASSERT_TRUE(progress_.WaitFor(file, [](const ProgressCall&) { return true; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log_.Clear();

    auto t0 = std::chrono::steady_clock::now();
    ferryclient::EndFerryClient();
    EXPECT_LT(MillisSince(t0), kEndBoundMs) << "the end waited before it cancelled";
    // Both tasks still got their final call: the stop failed them.
    EXPECT_EQ(progress_.Calls(tree).back().result, FTP_ERROR_RPC_FAILED);
    EXPECT_EQ(progress_.Calls(file).back().result, FTP_ERROR_RPC_FAILED);
    // Their notices were not cut off with the chunk calls: a server that
    // answers them promptly is heard.
    EXPECT_EQ(WaitNotice(tree), FTP_ERROR_RPC_FAILED);
    EXPECT_EQ(WaitNotice(file), FTP_ERROR_RPC_FAILED);
    EXPECT_EQ(log_.Count("NotifyComplete result = 0"), c.notice_answered ? 2 : 0) << log_.Dump();
    EXPECT_EQ(log_.Count("NotifyComplete RPC Failed"), c.notice_answered ? 0 : 2) << log_.Dump();
  }
}

// A host's client whose one callback thread stays busy (a blocking call
// inside a done closure, say): calls whose done closure would run there
// would never end.
class CallbackThreadBlocker {
 public:
  explicit CallbackThreadBlocker(pbrpc::RpcChannel* channel) : stub_(channel) {
    req_.set_id("blocker");
    req_.set_transferresult(0);
    stub_.NotifyComplete(&cntl_, &req_, &rsp_,
                         google::protobuf::NewCallback(this, &CallbackThreadBlocker::Block));
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, testsupport::kEventWait, [this] { return entered_; });
  }
  ~CallbackThreadBlocker() {
    std::unique_lock<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !entered_ || left_; });
  }
  bool blocking() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_ && !left_;
  }

 private:
  void Block() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    left_ = true;
    cv_.notify_all();
  }

  ft::FileTransferService_Stub stub_;
  ft::NotifyCompleteReq req_;
  ft::NotifyCompleteRsp rsp_;
  pbrpc::RpcController cntl_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, left_ = false;
};

TEST_F(Ferry, TransfersOnALentChannelDoNotWaitForTheLendersCallbackThread) {
  const std::string content = Bytes(6 * kChunk + 5, 30);
  const std::string upload = Bytes(10485761, 31);  // two upload chunks
  WriteFile(server_ / "file.bin", content);
  WriteFile(local_ / "up.bin", upload);
  pbrpc::RpcClientOptions options;
  options.callback_threads = 1;
  pbrpc::RpcClient host(options);
  auto lent = boost::make_shared<pbrpc::RpcChannel>(&host, standin().address());
  ferryclient::EndFerryClient();
  ASSERT_TRUE(ferryclient::StartFerryClient(lent.get(), 2, 2, log_.callback()));
  struct EndFirst {
    ~EndFirst() { ferryclient::EndFerryClient(); }  // before the lent channel goes
  } end_first;
  CallbackThreadBlocker blocker(lent.get());
  ASSERT_TRUE(blocker.blocking());

  struct Case {
    const char* name;
    std::function<int(const std::string& id, const std::string& target)> download;
  };
  const auto cb = progress_.callback();
  const std::vector<Case> cases = {
      {"the default channel",
       [&](const std::string& id, const std::string& target) {
         return ferryclient::Download(id, target, false, cb);
       }},
      {"a channel given with the task",
       [&](const std::string& id, const std::string& target) {
         return ferryclient::Download(lent, id, target, false, cb);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = NewDownloadTask("file.bin");
    ASSERT_EQ(c.download(id, local_ / c.name), 0);
    EXPECT_TRUE(progress_.WaitForCall(id, 0, 100, content.size(), content.size()));
    EXPECT_TRUE(ReadFile(local_ / c.name) == content);
  }
  const std::string up = NewUploadTask("up.bin", 0);
  ASSERT_EQ(ferryclient::Upload(up, local_ / "up.bin", cb), 0);
  EXPECT_TRUE(progress_.WaitForCall(up, 0, 100, 0, 0));
  EXPECT_TRUE(ReadFile(server_ / "up.bin") == upload);
  EXPECT_TRUE(blocker.blocking()) << "the lender's thread was busy throughout";
}

TEST_F(Ferry, TextsConvertThroughTheLocalCodePage) {
  dvcommon::setLocalCodePage(dvcommon::CodePage::Gbk);
  std::string text = "\xD6\xD0\xCE\xC4";  // GBK
  ferryclient::ConvertGBKToUtf8(text);
  EXPECT_EQ(text, u8"中文");
  ferryclient::ConvertUtf8ToGBK(text);
  EXPECT_EQ(text, "\xD6\xD0\xCE\xC4");

  // Names from the server (UTF-8) land in the local code page.
  WriteFile(server_ / u8"tree/数据/文件.txt", "data");
  const std::string id = NewDownloadTask("tree");
  EXPECT_EQ(ferryclient::Download(channel_, id, local_ / "out", false, kNoProgress), 0);
  dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
  EXPECT_EQ(ReadFile(local_ / "out/\xCA\xFD\xBE\xDD/\xCE\xC4\xBC\xFE.txt"), "data");
}

}  // namespace
