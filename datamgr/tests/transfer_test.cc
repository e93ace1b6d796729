// Uploads and downloads through the facade, the real hub client and the real
// transfer library, against the stand-in hub, storage appliance, catalogue
// and planning service as real processes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "support/transfer_fixture.h"
#include "testsupport/fifo.h"

namespace {

using namespace dvdm_test;

// Each rule set through answer() or Fail() matches one request field, so answer(kFileById,
// renamed, "file_id", "101") changes the record of file 101 only, and the demo catalogue keeps
// answering every other file.
constexpr auto kFileById = standin::Method(&dms::DataMsgServices::queryFileTableByFileId);
constexpr auto kFilePath = standin::Method(&dms::DataMsgServices::getFileFullPath);
constexpr auto kFolderById = standin::Method(&dms::DataMsgServices::querySrcTableBySrcId);
constexpr auto kFolderPath = standin::Method(&dms::DataMsgServices::getFolderFullPath);
constexpr auto kFilesTotal = standin::Method(&dms::DataMsgServices::queryFileTableBySrcIdTotal);
constexpr auto kFiles = standin::Method(&dms::DataMsgServices::queryFileTableBySrcId);
// downloadByAppID asks the catalogue through kByModule and downloadBySoftID through kByProgram, as
// the package test checks from the requests that each method received.
constexpr auto kByModule =
    standin::Method(&dms::DataMsgServices::queryVersionByVersionNoAndModuleNo);
constexpr auto kByProgram =
    standin::Method(&dms::DataMsgServices::queryVersionByVersionNoAndProgramNo);
// Passed as the extra id of an upload, it leaves extra_id out of the authorisation altogether
// (has_extra_id is false), while any other value such as 77 is sent as given.
constexpr unsigned int kAllOnes = 0xFFFFFFFFu;

// A text shorter than head compares unequal, so "ab" does not start with "abc"; an empty head
// matches every text.
bool startsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// A braced UUID of 38 characters after name.
void expectTaskId(const std::string& task, const std::string& name) {
  // 36 characters of UUID plus two braces: for "same.txt" (8 characters) the task must be 46 long.
  // ASSERT returns from this helper only, so the calling test goes on.
  ASSERT_EQ(task.size(), name.size() + 38) << task;
  EXPECT_TRUE(startsWith(task, name + "{")) << task;
  EXPECT_EQ(task.back(), '}') << task;
}

// The task's calls: a start, then nothing but running calls until its last
// one, which is (result, percent) as expected.
void expectRun(const std::vector<ProgressCall>& calls, int direction, int result, int percent) {
  // At least the start and one last call. An ASSERT failure here returns from the helper only, and
  // the caller's later checks still run.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().result, 0);
  EXPECT_EQ(calls.front().percent, 0);
  // Every call must carry the first call's task and the direction given: 1 for uploads and 0 for
  // downloads in the callers below.
  for (const auto& c : calls) {
    EXPECT_EQ(c.task, calls.front().task);
    EXPECT_EQ(c.direction, direction);
  }
  // Each call but the last reports result 0, so a failure may show up only in the last call, whose
  // pair is then checked.
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].result, 0);
  EXPECT_EQ(calls.back().result, result);
  EXPECT_EQ(calls.back().percent, percent);
}

// Kind 1 with id 11 is the folder "survey" of disk 1, so the uploaded folder lands at
// disk-a/survey/field-notes on the appliance.
TEST_F(TransferTest, AFolderGivenWithBackslashesAndATrailingOneArrivesUnderItsOwnName) {
  ASSERT_TRUE(writeFile(localDir() + "/field-notes/day1.txt", "first day"));
  ASSERT_TRUE(writeFile(localDir() + "/field-notes/maps/north.txt", "north"));
  // Every separator becomes a backslash, the trailing one included, so the task name must come
  // from the last non-empty segment: "field-notes", not an empty name.
  QString given = localDir() + "/field-notes/";
  given.replace('/', '\\');
  ProgressRecorder progress;
  // 77 is the extra id and true the overwrite flag, which reaches the appliance as skiponexist
  // false.
  ASSERT_TRUE(facade_->upload(given, qMakePair(1, 11u), 77u, true, progress.function()));
  const auto calls = progress.waitForEnd();
  expectRun(calls, 1, 0, 100);
  expectTaskId(calls.front().task, "field-notes");

  EXPECT_EQ(readFile(appliance() + "/disk-a/survey/field-notes/day1.txt"), "first day");
  EXPECT_EQ(readFile(appliance() + "/disk-a/survey/field-notes/maps/north.txt"), "north");
  // The authorisation travels framed in each UploadReq's infomsg; requests whose frame does not
  // split or whose body does not parse are dropped from the list.
  auto auth = authorisations<dm::UploadAuthMsg, generalshare::UploadReq>(kShareUpload);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].type(), 0);
  EXPECT_EQ(auth[0].user_name(), "surveyor");
  EXPECT_TRUE(auth[0].flag());
  EXPECT_EQ(auth[0].mode(), 1);
  EXPECT_EQ(auth[0].folder_id(), 11u);
  EXPECT_EQ(auth[0].extra_id(), 77u);
  // skiponexist is the inverse of the overwrite flag: false here with overwrite true, true in the
  // next test with overwrite false.
  EXPECT_EQ(storage_->control().Requests(kShareUpload)[0].skiponexist(), false);
  // The channel is released after the final progress call, so the count is polled; a single open
  // shows that the whole folder, with its subfolder, went over one channel.
  EXPECT_TRUE(testsupport::WaitFor([&] { return channels_->releases(storage_->address()) == 1; }));
  EXPECT_EQ(channels_->opens(storage_->address()), 1);
}

TEST_F(TransferTest, AnUploadToADiskSendsItsTopFolderAndNoExtraIdForAllOnes) {
  ASSERT_TRUE(writeFile(localDir() + "/report.txt", "report"));
  ProgressRecorder progress;
  // Kind 0 is a disk: disk 1 stands for its top folder 10, so the file lands directly under
  // disk-a.
  ASSERT_TRUE(facade_->upload(localDir() + "/report.txt", qMakePair(0, 1u), kAllOnes, false,
                              progress.function()));
  expectRun(progress.waitForEnd(), 1, 0, 100);
  EXPECT_EQ(readFile(appliance() + "/disk-a/report.txt"), "report");
  auto auth = authorisations<dm::UploadAuthMsg, generalshare::UploadReq>(kShareUpload);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].folder_id(), 10u);  // the top folder of disk 1
  EXPECT_FALSE(auth[0].has_extra_id());
  // Overwrite false reaches the appliance as skiponexist true.
  EXPECT_TRUE(storage_->control().Requests(kShareUpload)[0].skiponexist());
}

// Both uploads are queued back to back with one recorder, and waitForEnd(2) waits until two last
// calls arrived, one per task.
TEST_F(TransferTest, TwoUploadsOfOneFileCarryDifferentTaskIds) {
  ASSERT_TRUE(writeFile(localDir() + "/same.txt", "same"));
  ProgressRecorder progress;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(facade_->upload(localDir() + "/same.txt", qMakePair(1, 12u), kAllOnes, true,
                                progress.function()));
  }
  const auto calls = progress.waitForEnd(2);
  // The distinct task names in order of first appearance; two of them show that each upload drew
  // its own UUID behind the same name.
  std::vector<std::string> ids;
  for (const auto& c : calls) {
    if (std::find(ids.begin(), ids.end(), c.task) == ids.end()) ids.push_back(c.task);
  }
  ASSERT_EQ(ids.size(), 2u);
  expectTaskId(ids[0], "same.txt");
  expectTaskId(ids[1], "same.txt");
}

// Look-up failures: false, one line in the local code page, nothing queued.
TEST_F(TransferTest, ARefusedRequestQueuesNothingAndLogsItsLookUpLineInTheLocalCodePage) {
  // Folder 21 and file 200 lie on disk 2, which is on HV-B; the planning service now answers HV-B
  // with an empty address.
  applianceAt("HV-B", "");  // the planning service knows no address for HV-B
  // Disk 2's top-folder look-up fails, for the case of a disk without its top folder.
  dms::SrcTableUtilBeanRsp noTop;
  noTop.set_result(-1);
  answer(standin::Method(&dms::DataMsgServices::querySrcTableByUniqueness), noTop, "disk_id", "2");
  ASSERT_TRUE(writeFile(localDir() + "/x.txt", "x"));
  struct Case {
    const char* name;
    bool upload;
    int kind;
    unsigned int id;
    const char* line;
  };
  // Kind 2 (a file) and 7 are no targets of an upload, 99 and 98 are ids that the catalogue lacks,
  // and kind 3 is no source of a download; each case names the line it must log.
  const std::vector<Case> cases = {
      {"upload to a file", true, 2, 100, u8"目的地址错误:type(2) ID(100)"},
      {"upload to a kind of no item", true, 7, 5, u8"目的地址错误:type(7) ID(5)"},
      {"upload to an unknown disk", true, 0, 99, u8"目的地址获取失败:type(0) ID(99)"},
      {"upload to an unknown folder", true, 1, 98, u8"目的地址获取失败:type(1) ID(98)"},
      {"upload to a disk without its top folder", true, 0, 2, u8"目的地址获取失败:type(0) ID(2)"},
      {"upload to an appliance without address", true, 1, 21, u8"存储器信息获取失败:code(HV-B)"},
      {"download of kind 3", false, 3, 1, u8"源地址错误"},
      {"download of an unknown disk", false, 0, 99, u8"源地址获取失败:type(Disk) ID(99)"},
      {"download of an unknown folder", false, 1, 98, u8"源地址获取失败:type(Folder) ID(98)"},
      {"download of an unknown file", false, 2, 97, u8"源地址获取失败:type(File) ID(97)"},
      {"download from an appliance without address", false, 2, 200,
       u8"存储器信息获取失败:code(HV-B)"},
  };
  ProgressRecorder progress;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the one-line check below counts only the lines that this case
    // logged.
    CallLogTail log;
    const bool queued =
        c.upload ? facade_->upload(localDir() + "/x.txt", qMakePair(c.kind, c.id), kAllOnes, true,
                                   progress.function())
                 : facade_->download(downDir(), qMakePair(c.kind, c.id), true, progress.function());
    EXPECT_FALSE(queued);
    std::vector<LogLine> mine;
    // Only lines from the runnable's own functions count; the facade may log other lines around
    // the look-up.
    for (const auto& l : log.lines()) {
      if (startsWith(l.func, c.upload ? "CDvUploadRunnable::" : "CDvDownloadRunnable::")) {
        mine.push_back(l);
      }
    }
    ASSERT_EQ(mine.size(), 1u);
    // The expected text is written in UTF-8; local() turns it into the local code page in which
    // the call log holds it, so the check holds under UTF-8 and GBK.
    EXPECT_EQ(mine[0].text, local(c.line));
    EXPECT_EQ(mine[0].file, c.upload ? "DvUploadRunnable.cpp" : "DvDownloadRunnable.cpp");
  }
  // Nothing was queued: after a pause for any stray task, no progress call may have come and no
  // channel to the appliance may have been opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(progress.calls().empty());
  EXPECT_EQ(channels_->opens(storage_->address()), 0);
}

// The renamed record changes only the catalogue name of file 101: the task takes "Points (final)",
// while the local file keeps the last segment of its storage path.
TEST_F(TransferTest, AFileArrivesNamedAfterItsStoragePathAndItsTaskAfterItsCatalogueName) {
  // Known bytes on the appliance, so the local file can be compared with them.
  ASSERT_TRUE(writeFile(appliance() + "/disk-a/survey/points.csv", "1,2,3"));
  dms::FileTableUtilBeanRsp renamed;
  renamed.set_result(0);
  renamed.mutable_filetab()->set_id(101);
  renamed.mutable_filetab()->set_name("Points (final)");
  answer(kFileById, renamed, "file_id", "101");
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->download(downDir(), qMakePair(2, 101u), true, progress.function()));
  const auto calls = progress.waitForEnd();
  expectRun(calls, 0, 0, 100);
  expectTaskId(calls.front().task, "Points (final)");
  EXPECT_EQ(calls.size(), 2u);  // a catalogue file reports no progress of its own
  EXPECT_EQ(readFile(downDir() + "/points.csv"), "1,2,3");
  auto auth = authorisations<dm::DownloadAuthMsg, generalshare::DownloadReq>(kShareDownload);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].type(), 0);
  EXPECT_EQ(auth[0].user_name(), "surveyor");
  // The task releases its channel after its final call.
  EXPECT_TRUE(testsupport::WaitFor([&] { return channels_->releases(storage_->address()) == 1; }));
}

// Nothing listens on port 1 of the loopback: the channel is opened once but never released, and
// the task ends with 101 at percent 0.
TEST_F(TransferTest, AnApplianceThatCannotBeReachedEndsTheTaskWith101AndReleasesNothing) {
  applianceAt("HV-A", "127.0.0.1:1");  // nobody listens there
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->download(downDir(), qMakePair(2, 101u), true, progress.function()));
  const auto calls = progress.waitForEnd();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, 0);
  EXPECT_EQ(calls[1].result, 101);
  EXPECT_EQ(calls[1].percent, 0);
  EXPECT_EQ(channels_->opens("127.0.0.1:1"), 1);
  EXPECT_EQ(channels_->releases("127.0.0.1:1"), 0);
}

// A successful folder record for answer() by src_id; disk and parent place the folder in the demo
// tree, e.g. parent 11 under "survey".
dms::SrcTableUtilBeanRsp folderRecord(int id, int disk, int parent, const std::string& name) {
  dms::SrcTableUtilBeanRsp rsp;
  rsp.set_result(0);
  rsp.mutable_srctab()->set_id(id);
  rsp.mutable_srctab()->set_disk_id(disk);
  rsp.mutable_srctab()->set_parent_id(parent);
  rsp.mutable_srctab()->set_name(name);
  return rsp;
}

// A successful path look-up on HV-A, which the fixture maps to the storage appliance; the path is
// relative to the appliance's folder.
dms::DataUtilBeanRsp storagePath(const std::string& path) {
  dms::DataUtilBeanRsp rsp;
  rsp.set_result(0);
  rsp.set_path(path);
  rsp.set_halvocode("HV-A");
  return rsp;
}

// A successful version record with a fixed id of 9; the path is relative to the appliance's folder
// and may name a file or a folder.
dms::VersionBeanRsp packageRecord(const std::string& path) {
  dms::VersionBeanRsp rsp;
  rsp.set_result(0);
  rsp.mutable_versiontab()->set_id(9);
  rsp.mutable_versiontab()->set_path(path);
  return rsp;
}

// Three items of one tree: disk 1, its top folder 10, which must arrive exactly as the disk does,
// and folder 11.
TEST_F(TransferTest, DisksTopFoldersAndFoldersArriveAsLocalTreesNamedAfterThem) {
  fillAppliance(appliance());
  struct Case {
    const char* name;
    int kind;
    unsigned int id;
    const char* task;
    const char* top;     // the local folder of the item
    const char* stored;  // the appliance's folder of the item
  };
  const std::vector<Case> cases = {
      {"a disk", 0, 1, "disk-a", "disk-a", "disk-a"},
      {"a top folder stands for its disk", 1, 10, "disk-a", "disk-a", "disk-a"},
      {"a folder", 1, 11, "survey", "survey", "disk-a/survey"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder per case, so each case sees an empty target, and round also counts the
    // channels opened and released so far.
    const QString into = downDir() + "/" + QString::number(++round);
    ASSERT_TRUE(QDir().mkpath(into));
    ProgressRecorder progress;
    // The target is given with a trailing slash, which must not add an empty segment to the local
    // paths.
    ASSERT_TRUE(facade_->download(into + "/", qMakePair(c.kind, c.id), true, progress.function()));
    const auto calls = progress.waitForEnd();
    expectRun(calls, 0, 0, 100);
    EXPECT_EQ(calls.size(), 2u);
    expectTaskId(calls.front().task, c.task);
    // Every file below the item's folder on the appliance, and nothing else.
    const QString stored = appliance() + "/" + c.stored;
    const QString fetched = into + "/" + c.top;
    // The target holds exactly one entry: the item's own folder, named after the item.
    EXPECT_EQ(QDir(into).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{c.top});
    // Paths as seen from disk-a and from survey. A file must exist locally exactly when it exists
    // below the stored folder, so readme.txt arrives for the disk but not for "survey".
    for (const char* f :
         {"readme.txt", "survey/points.csv", "survey/images/photo-1.tif",
          "survey/images/photo-2.tif", "points.csv", "images/photo-1.tif", "images/photo-2.tif"}) {
      EXPECT_EQ(QFileInfo::exists(fetched + "/" + f), QFileInfo::exists(stored + "/" + f)) << f;
      if (QFileInfo::exists(stored + "/" + f)) {
        EXPECT_EQ(readFile(fetched + "/" + f), readFile(stored + "/" + f)) << f;
      }
    }
    // Each task releases one channel after its final call, so the count reaches round once this
    // case's task is done with it.
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return channels_->releases(storage_->address()) == round; }));
  }
  EXPECT_EQ(channels_->opens(storage_->address()), round);
}

// Folder 50 is unknown to the demo catalogue until these rules make it a child of folder 11 whose
// storage folder holds nothing, as fillAppliance is not called.
TEST_F(TransferTest, AnEmptyFolderIsMadeLocallyAndReportsDone) {
  answer(kFolderById, folderRecord(50, 1, 11, "empty"), "src_id", "50");
  answer(kFolderPath, storagePath("disk-a/survey/empty"), "src_id", "50");
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->download(downDir(), qMakePair(1, 50u), true, progress.function()));
  const auto calls = progress.waitForEnd();
  expectRun(calls, 0, 0, 100);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(QFileInfo(downDir() + "/empty").isDir());
  EXPECT_TRUE(
      QDir(downDir() + "/empty").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// Folder 11's file list is answered with points.csv (101) and missing.csv (104), and 104's path
// names a file the appliance lacks.
TEST_F(TransferTest, AFailingSecondFileEndsTheWalkBeforeTheSubFolder) {
  fillAppliance(appliance());
  dms::FileTableUtilBeanRsp files;
  files.set_result(0);
  // The same response serves the total query and the list query, both with a total of 2.
  files.set_total(2);
  for (auto f : {std::make_pair(101, "points.csv"), std::make_pair(104, "missing.csv")}) {
    auto* row = files.add_filetabs();
    row->set_id(f.first);
    row->set_name(f.second);
  }
  answer(kFilesTotal, files, "src_id", "11");
  answer(kFiles, files, "src_id", "11");
  answer(kFilePath, storagePath("disk-a/survey/missing.csv"), "file_id", "104");
  CallLogTail log;
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->download(downDir(), qMakePair(1, 11u), true, progress.function()));
  const auto calls = progress.waitForEnd();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].result, 0);  // the transfer library's result
  EXPECT_EQ(calls[1].percent, 0);
  EXPECT_EQ(readFile(downDir() + "/survey/points.csv"), "bytes of disk-a/survey/points.csv");
  // The walk stops at the failing file, so the subfolder "images", which comes after the files, is
  // never made.
  EXPECT_FALSE(QFileInfo::exists(downDir() + "/survey/images"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return channels_->releases(storage_->address()) == 1; }));
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "download Failed!"), texts.end());
  // The log names the local path that the failed file was to take.
  const std::string failed =
      "ferryclient_data::Download Failed : " + (downDir() + "/survey/missing.csv").toStdString();
  EXPECT_NE(std::find(texts.begin(), texts.end(), failed), texts.end());
}

// A list that cannot be read, or a file whose path cannot be found again,
// ends the item with a look-up failure.
TEST_F(TransferTest, ALookUpThatFailsInsideTheWalkEndsTheItemWith10) {
  // Two look-ups inside the walk of folder 11 that fail; both end the item with 10 at percent 0,
  // and no file is written.
  fillAppliance(appliance());
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"the file list",
       [&] {
         // The total query for folder 11 fails instead of answering.
         catalogue_->control().Fail(kFilesTotal, "down", {{"src_id", "11"}});
       }},
      {"the second path look-up",
       [&] {
         // A result of -1 for the path of file 101, the folder's first file.
         dms::DataUtilBeanRsp none;
         none.set_result(-1);
         answer(kFilePath, none, "file_id", "101");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules of the previous case are removed, so each case runs against the demo answers plus its
    // own.
    catalogue_->control().Clear(kFilesTotal);
    catalogue_->control().Clear(kFilePath);
    c.arrange();
    ProgressRecorder progress;
    ASSERT_TRUE(facade_->download(downDir(), qMakePair(1, 11u), true, progress.function()));
    const auto calls = progress.waitForEnd();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].result, 10);
    EXPECT_EQ(calls[1].percent, 0);
    EXPECT_FALSE(QFileInfo::exists(downDir() + "/survey/points.csv"));
  }
}

// An empty progress function: the task's end can then be seen only in the log.
TEST_F(TransferTest, APackageWithoutProgressFunctionLogsItsStates) {
  fillAppliance(appliance());
  CallLogTail log;
  ASSERT_TRUE(facade_->downloadBySoftID(
      downDir().toStdString().c_str(), storage_->address().c_str(), "prog-001", "1.2.0", true, {}));
  auto has = [&](const std::string& text) {
    const auto texts = log.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // The task runs after the call returns, so the line is polled; its failure line must not be
  // there as well.
  EXPECT_TRUE(testsupport::WaitFor([&] { return has("Download Task is Successed!"); }));
  EXPECT_FALSE(has("Download Task is Failed!"));
  EXPECT_EQ(readFile(downDir() + "/app-001.pkg"), "bytes of packages/app-001/1.2.0/app-001.pkg");
}

// The data manager's callers know a transfer's end by its percent 100: a
// running call stays below it, though it may count every byte that the
// appliance announced before the last of them is in place (here the
// appliance announces 10 bytes and sends 15, in two chunks). The end comes
// once, with 100.
TEST_F(TransferTest, ARunningCallStaysBelow100ThoughItCountsEveryByteAnnounced) {
  // Each chunk claims a file of 10 bytes in 2 chunks; the first carries all 10 announced bytes and
  // the second 5 more, 15 in all.
  auto chunk = [](const std::string& bytes, int seq) {
    filetransfer::DownloadChunkRsp rsp;
    rsp.set_result(0);
    rsp.set_chunkbytes(bytes);
    rsp.set_actualchunksize(static_cast<int>(bytes.size()));
    rsp.set_filesize(10);
    rsp.set_chunknum(2);
    rsp.set_chunkseq(seq);
    return rsp;
  };
  // Rules are keyed by chunkSeq, so each request gets its own chunk.
  ASSERT_GT(storage_->control().Respond(kChunk, chunk("0123456789", 0), {{"chunkSeq", "0"}}), 0);
  ASSERT_GT(storage_->control().Respond(kChunk, chunk("abcde", 1), {{"chunkSeq", "1"}}), 0);
  fillAppliance(appliance());
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->downloadByAppID(downDir().toStdString().c_str(), storage_->address().c_str(),
                                       "app-001", "1.2.0", true, progress.function()));
  // A running call at 100 would count as a last call and end waitForEnd early; the engine's final
  // call is waited for instead.
  const auto calls = progress.waitForEngineEnd();
  expectRun(calls, 0, 0, 100);
  ASSERT_EQ(calls.size(), 3u);  // the start, the call before the second chunk, the end
  // After the first chunk 10 of 10 announced bytes are counted, which would be 100; the running
  // call is held at 99.
  EXPECT_EQ(calls[1].percent, 99);
  // Only the final call may have result 0 with percent 100.
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [](const ProgressCall& c) { return isLastProgressCall(c.result, c.percent); }),
      1);
  EXPECT_EQ(readFile(downDir() + "/app-001.pkg"), "0123456789abcde");
}

// Without overwrite the task still succeeds with 100, and the local file keeps its own bytes.
TEST_F(TransferTest, WithoutOverwriteAnExistingFileIsKept) {
  fillAppliance(appliance());
  ASSERT_TRUE(writeFile(downDir() + "/points.csv", "mine"));
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->download(downDir(), qMakePair(2, 101u), false, progress.function()));
  expectRun(progress.waitForEnd(), 0, 0, 100);
  EXPECT_EQ(readFile(downDir() + "/points.csv"), "mine");
}

// Names that the catalogue or the server gives become local names only when
// they are plain names; nothing lands outside the download folder.
TEST_F(TransferTest, ANameThatIsNoPlainNameIsRefusedAndNothingLandsOutside) {
  // The file that the cases below point at through the folder disk-a/x.
  fillAppliance(appliance());
  ASSERT_TRUE(writeFile(appliance() + "/disk-a/x/f.txt", "f"));
  // The target lies inside downDir, so anything that a name carries out of it would show up beside
  // "inner".
  const QString into = downDir() + "/inner";
  ASSERT_TRUE(QDir().mkpath(into));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QPair<int, unsigned int> item;
    int result;
    std::string line;  // in the call log; empty: not checked
  };
  const std::vector<Case> cases = {
      {"a folder named ../x",
       [&] {
         // Folder 60 is named "../x": refused with 10, and the refusal is logged.
         answer(kFolderById, folderRecord(60, 1, 11, "../x"), "src_id", "60");
         answer(kFolderPath, storagePath("disk-a/x"), "src_id", "60");
       },
       qMakePair(1, 60u), 10, "Refused Local Name : ../x!"},
      {"a folder named a/b",
       [&] {
         // A separator inside the name is refused too, so no subfolder a is made.
         answer(kFolderById, folderRecord(61, 1, 11, "a/b"), "src_id", "61");
         answer(kFolderPath, storagePath("disk-a/x"), "src_id", "61");
       },
       qMakePair(1, 61u), 10, ""},
      {"a storage path ending in ..",
       [&] { answer(kFilePath, storagePath("disk-a/x/.."), "file_id", "100"); }, qMakePair(2, 100u),
       10, ""},
      // Its name reaches the log on one line: no forged line of its own.
      {"a folder whose name breaks the log's line",
       [&] {
         // A name with CR, LF and a text shaped like a log header. The log must escape the
         // controls as \x0d and \x0a, so the whole name stays inside one line that has its own
         // time.
         answer(kFolderById,
                folderRecord(62, 1, 11, "x\r\nSat Mar 02 07:05:09 2024\n [INFO] forged/y"),
                "src_id", "62");
         answer(kFolderPath, storagePath("disk-a/x"), "src_id", "62");
       },
       qMakePair(1, 62u), 10,
       "Refused Local Name : x\\x0d\\x0aSat Mar 02 07:05:09 2024\\x0a [INFO] forged/y!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    CallLogTail log;
    ProgressRecorder progress;
    ASSERT_TRUE(facade_->download(into, c.item, true, progress.function()));
    const auto calls = progress.waitForEnd();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].result, c.result);
    EXPECT_EQ(calls[1].percent, 0);
    EXPECT_TRUE(QDir(into).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    if (!c.line.empty()) {
      const auto lines = log.lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
        // The refusal line must carry a time, which shows that it is a real line and that the
        // name's text made no line of its own.
        return l.text == c.line && !l.time.empty();
      })) << log.raw();
    }
  }
  // After every case downDir holds nothing but "inner".
  EXPECT_EQ(QDir(downDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList{"inner"});
}

// The same package by app id and by soft id into separate folders; each task is named after the
// package's file.
TEST_F(TransferTest, PackagesArriveByAppIdAndBySoftIdWithTheirOwnAuthorisation) {
  fillAppliance(appliance());
  const std::string address = storage_->address();
  for (bool byApp : {true, false}) {
    SCOPED_TRACE(byApp ? "by app id" : "by soft id");
    const QString into = downDir() + (byApp ? "/app" : "/soft");
    ASSERT_TRUE(QDir().mkpath(into));
    ProgressRecorder progress;
    const std::string dir = into.toStdString();
    ASSERT_TRUE(byApp ? facade_->downloadByAppID(dir.c_str(), address.c_str(), "app-001", "1.2.0",
                                                 true, progress.function())
                      : facade_->downloadBySoftID(dir.c_str(), address.c_str(), "prog-001", "1.2.0",
                                                  true, progress.function()));
    const auto calls = progress.waitForEnd();
    expectRun(calls, 0, 0, 100);
    expectTaskId(calls.front().task, "app-001.pkg");
    EXPECT_EQ(readFile(into + "/app-001.pkg"), "bytes of packages/app-001/1.2.0/app-001.pkg");
  }
  // The soft-id call sends only the program number; the app-id call sends the module number.
  auto asked = catalogue_->control().Requests(kByProgram);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].programno(), "prog-001");
  EXPECT_FALSE(asked[0].has_moduleno());
  EXPECT_EQ(catalogue_->control().Requests(kByModule).at(0).moduleno(), "app-001");
  auto auth = authorisations<dm::DownloadAuthMsg, generalshare::DownloadReq>(kShareDownload);
  ASSERT_EQ(auth.size(), 2u);
  // Package downloads send type 1 in their authorisation, where catalogue items send 0.
  EXPECT_EQ(auth[0].type(), 1);
  EXPECT_EQ(auth[0].user_name(), "surveyor");
  // One channel per package, both opened and both released after their final calls.
  EXPECT_TRUE(testsupport::WaitFor([&] { return channels_->releases(address) == 2; }));
  EXPECT_EQ(channels_->opens(address), 2);
}

// A host names its folders and ids in its local code page (its C-string
// codec): a package and a catalogue folder arrive in a folder named in
// Chinese, in UTF-8 and in GBK alike.
TEST_F(TransferTest, PackagesAndFoldersArriveInAFolderNamedInChinese) {
  fillAppliance(appliance());
  // The target is named in Chinese and handed over in the local code page.
  const QString into = downDir() + QString::fromUtf8(u8"/下载");
  ASSERT_TRUE(QDir().mkpath(into));
  const QString appId = QString::fromUtf8(u8"应用-1");
  // The rule matches the module number in UTF-8, while the call hands it over in the local code
  // page; an answer thus shows that the facade turned it back into UTF-8.
  answer(kByModule, packageRecord("packages/app-001/1.2.0/app-001.pkg"), "moduleno",
         appId.toStdString());
  ProgressRecorder package;
  // Every C string goes through the local codec, as a host would pass it.
  ASSERT_TRUE(facade_->downloadByAppID(
      dvcommon::toLocalString(into).c_str(),
      dvcommon::toLocalString(QString::fromStdString(storage_->address())).c_str(),
      dvcommon::toLocalString(appId).c_str(), "1.2.0", true, package.function()));
  expectRun(package.waitForEnd(), 0, 0, 100);
  EXPECT_EQ(readFile(into + "/app-001.pkg"), "bytes of packages/app-001/1.2.0/app-001.pkg");
  EXPECT_EQ(catalogue_->control().Requests(kByModule).back().moduleno(), u8"应用-1");

  ProgressRecorder folder;
  // A catalogue folder into the same Chinese-named folder, with its subfolder.
  ASSERT_TRUE(facade_->download(into, qMakePair(1, 11u), true, folder.function()));
  expectRun(folder.waitForEnd(), 0, 0, 100);
  EXPECT_EQ(readFile(into + "/survey/points.csv"), "bytes of disk-a/survey/points.csv");
  EXPECT_EQ(readFile(into + "/survey/images/photo-2.tif"),
            "bytes of disk-a/survey/images/photo-2.tif");
}

// A package folder whose server names the local code page cannot hold
// exactly: no such file is written (two of them would become one local
// file), the others are, and the task fails with 8. In UTF-8 the names that
// are no UTF-8; in GBK also the emoji, which GBK lacks.
TEST_F(TransferTest, APackageFolderWritesNoFileWhoseNameTheLocalCodePageCannotHold) {
  // Two 100 KiB files of different contents, so two names merged into one local file could not
  // pass for one copy.
  const QByteArray big1(100 * 1024, '1'), big2(100 * 1024, '2');
  const QString stored = appliance() + "/packages/app-names/";
  ASSERT_TRUE(QDir().mkpath(stored));
  // The first four names differ only in their first, non-ASCII byte, and the emoji names differ
  // only in their emoji.
  for (const auto& f :
       std::vector<std::pair<QByteArray, QByteArray>>{{"\xffx.txt", "ff"},
                                                      {"\xfex.txt", "fe"},
                                                      {"\xfdy.bin", big1},
                                                      {"\xfcy.bin", big2},
                                                      {u8"a\U0001F600.txt", "grinning"},
                                                      {u8"a\U0001F601.txt", "beaming"},
                                                      {"ok.txt", "ok"}}) {
    // Bytes as names: Qt's names go through the local code page.
    const std::string path = QFile::encodeName(stored).toStdString() + f.first.toStdString();
    // Written with fopen on encoded bytes, so the names reach the file system as the bytes given.
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << path;
    ASSERT_EQ(std::fwrite(f.second.constData(), 1, f.second.size(), out),
              static_cast<size_t>(f.second.size()));
    ASSERT_EQ(std::fclose(out), 0);
  }
  // The package path names a folder, so each of its files is fetched under its own name.
  answer(kByModule, packageRecord("packages/app-names"), "moduleno", "app-names");
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->downloadByAppID(downDir().toStdString().c_str(), storage_->address().c_str(),
                                       "app-names", "1.0.0", true, progress.function()));
  const auto calls = progress.waitForEnd();
  ASSERT_FALSE(calls.empty());
  // The task ends with 8 though the files whose names fit were written.
  EXPECT_EQ(calls.back().result, 8);
  // What the folder holds, as bytes of local names.
  std::vector<std::string> held;
  // readdir gives raw name bytes; Qt would decode them through the local code page and hide what
  // was written.
  const std::string folder = QFile::encodeName(downDir() + "/app-names").toStdString();
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") held.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(held.begin(), held.end());
  const bool gbk = dvcommon::localCodePage() == dvcommon::CodePage::Gbk;
  // Under UTF-8 the emoji names fit and are kept; under GBK only ok.txt is.
  const std::vector<std::string> expected =
      gbk ? std::vector<std::string>{"ok.txt"}
          : std::vector<std::string>{u8"a\U0001F600.txt", u8"a\U0001F601.txt", "ok.txt"};
  EXPECT_EQ(held, expected);
  EXPECT_EQ(readFile(downDir() + "/app-names/ok.txt"), "ok");
}

TEST_F(TransferTest, APackageThatIsNotFoundOrCannotBeReachedOrNamedIsNotFetched) {
  // A version that the catalogue does not know: nothing is queued.
  {
    CallLogTail log;
    ProgressRecorder progress;
    EXPECT_FALSE(facade_->downloadByAppID(downDir().toStdString().c_str(),
                                          storage_->address().c_str(), "app-001", "9.9.9", true,
                                          progress.function()));
    // The log of the refused look-up, exactly: entry, the query's error, exit, and no line of a
    // task.
    EXPECT_EQ(log.texts(), (Texts{"Enter Function : getAppFullPathByAppID",
                                  "queryVersionByVersionNoAndModuleNo Result Error",
                                  "Leave Function : getAppFullPathByAppID"}));
    // A pause for any stray task before checking that no progress call came.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(progress.calls().empty());
  }
  // An address that the hub client refuses: 101, and no release.
  {
    ProgressRecorder progress;
    // The address is given directly and nobody listens there: the task ends with 101 and the
    // channel is never released.
    ASSERT_TRUE(facade_->downloadByAppID(downDir().toStdString().c_str(), "127.0.0.1:1", "app-001",
                                         "1.2.0", true, progress.function()));
    const auto calls = progress.waitForEnd();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].result, 101);
    EXPECT_EQ(channels_->releases("127.0.0.1:1"), 0);
  }
  // A package whose path ends in "..": refused with 8, the channel released.
  {
    // A package path ending in "..": the channel is opened and released, but no download request
    // reaches the appliance.
    answer(kByModule, packageRecord("packages/.."), "moduleno", "app-dots");
    ProgressRecorder progress;
    ASSERT_TRUE(facade_->downloadByAppID(downDir().toStdString().c_str(),
                                         storage_->address().c_str(), "app-dots", "1.0.0", true,
                                         progress.function()));
    const auto calls = progress.waitForEnd();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].result, 8);
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return channels_->releases(storage_->address()) == 1; }));
    EXPECT_TRUE(storage_->control().Requests(kShareDownload).empty());
  }
}

// With path conversion on, packages are copied from the local disk: only
// from below the conversion's target folder, never through the transfer
// library, and only after a channel to the appliance was opened. With
// back-references in `to`, the target folder is the one that the rewritten
// start of the path names, and it must lie in the fixed folder of `to`.
TEST_F(TransferTest, PathConversionCopiesPackagesLocallyFromBelowItsTargetOnly) {
  // The local folder that convert.cfg's target points at, filled with the packages of the cases
  // below.
  const QString mirror = base_.path() + "/mirror";
  ASSERT_TRUE(writeFile(mirror + "/app-001/1.0.0/app-001.pkg", "package bytes"));
  ASSERT_TRUE(writeFile(mirror + "/app-dir/a.txt", "a"));
  ASSERT_TRUE(writeFile(mirror + "/app-dir/sub/b.txt", "b"));
  ASSERT_TRUE(writeFile(mirror + "/app-hidden/.profile", "profile"));
  ASSERT_TRUE(writeFile(mirror + "/app-hidden/.config/settings.ini", "settings"));
  ASSERT_TRUE(writeFile(mirror + "/app-hidden/visible.txt", "visible"));
  // What a writer killed while it wrote gone.bin left: its part, which is no
  // file of the folder's.
  ASSERT_TRUE(writeFile(mirror + "/app-hidden/.gone.bin.part-Ab12Cd", "part"));
  // A folder whose symbolic link points at secret.txt outside the mirror.
  ASSERT_TRUE(writeFile(mirror + "/app-link/a.txt", "a"));
  ASSERT_TRUE(writeFile(base_.path() + "/secret.txt", "secret"));
  ASSERT_TRUE(QFile::link(base_.path() + "/secret.txt", mirror + "/app-link/secret-link"));
  answer(kByModule, packageRecord("packages/app-dir"), "moduleno", "app-dir");
  answer(kByModule, packageRecord("packages/app-hidden"), "moduleno", "app-hidden");
  answer(kByModule, packageRecord("packages/app-link"), "moduleno", "app-link");
  // app-up climbs out of the mirror through "..", app-abs gives an absolute path that the pattern
  // does not match, and app-none names a file the mirror lacks.
  answer(kByModule, packageRecord("packages/../secret.txt"), "moduleno", "app-up");
  answer(kByModule, packageRecord(base_.path().toStdString() + "/secret.txt"), "moduleno",
         "app-abs");
  answer(kByModule, packageRecord("packages/none.pkg"), "moduleno", "app-none");
  // The br- records serve the configuration with a back-reference.
  answer(kByModule, packageRecord("packages/app-001/1.0.0/app-001.pkg"), "moduleno", "br-ok");
  answer(kByModule, packageRecord("packages/app-001/../app-dir/a.txt"), "moduleno", "br-out");
  answer(kByModule, packageRecord("packages/../secret.txt"), "moduleno", "br-climb");
  struct Case {
    const char* name;
    const char* app;
    std::string address;
    bool overwrite;
    std::function<void(const QString& into)> before;
    int result;
    int percent;
    std::function<void(const QString& into)> after;
    const char* line;  // "%into" and "%mirror" stand for the two folders
  };
  // The appliance's address; it hides the fixture's appliance(), the folder, inside this test.
  const std::string appliance = storage_->address();
  auto nothing = [](const QString&) {};
  auto emptyFolder = [](const QString& into) {
    EXPECT_TRUE(QDir(into).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
  };
  const std::vector<Case> plain = {
      {"a file", "app-001", appliance, true, nothing, 0, 100,
       [](const QString& into) { EXPECT_EQ(readFile(into + "/app-001.pkg"), "package bytes"); },
       nullptr},
      {"a folder", "app-dir", appliance, true, nothing, 0, 100,
       [](const QString& into) {
         EXPECT_EQ(readFile(into + "/app-dir/a.txt"), "a");
         EXPECT_EQ(readFile(into + "/app-dir/sub/b.txt"), "b");
       },
       nullptr},
      // A copy holds the whole folder, as the download that it stands for,
      // but for a part a writer left.
      {"a folder's hidden files and folders", "app-hidden", appliance, true, nothing, 0, 100,
       [](const QString& into) {
         EXPECT_EQ(readFile(into + "/app-hidden/.profile"), "profile");
         EXPECT_EQ(readFile(into + "/app-hidden/.config/settings.ini"), "settings");
         EXPECT_EQ(readFile(into + "/app-hidden/visible.txt"), "visible");
         EXPECT_FALSE(QFileInfo::exists(into + "/app-hidden/.gone.bin.part-Ab12Cd"))
             << "a writer's part is not copied";
       },
       nullptr},
      {"without overwrite an existing file stays", "app-001", appliance, false,
       [](const QString& into) { writeFile(into + "/app-001.pkg", "mine"); }, 0, 100,
       [](const QString& into) { EXPECT_EQ(readFile(into + "/app-001.pkg"), "mine"); }, nullptr},
      {"a file that cannot be removed", "app-001", appliance, true,
       [](const QString& into) { writeFile(into + "/app-001.pkg/inside", "x"); }, 8, 0, nothing,
       "Remove File Failed : %into/app-001.pkg!"},
      {"a file that cannot be removed inside a folder", "app-dir", appliance, true,
       [](const QString& into) { writeFile(into + "/app-dir/a.txt/inside", "x"); }, 6, 0, nothing,
       "Remove File Failed : %into/app-dir/a.txt!"},
      // A link is neither followed nor passed over: the copy fails.
      {"a folder that holds a link", "app-link", appliance, true, nothing, 6, 0,
       [](const QString& into) { EXPECT_FALSE(QFileInfo::exists(into + "/app-link/secret-link")); },
       "Copy Link Refused : %mirror/app-link/secret-link!"},
      {"no channel", "app-001", "127.0.0.1:1", true, nothing, 101, 0, emptyFolder, nullptr},
      {"a path that leaves the target folder", "app-up", appliance, true, nothing, 8, 0,
       emptyFolder, nullptr},
      {"a path that does not begin with the pattern", "app-abs", appliance, true, nothing, 8, 0,
       emptyFolder, nullptr},
      {"a path that names nothing", "app-none", appliance, true, nothing, 8, 0, emptyFolder,
       nullptr},
  };
  const std::vector<Case> backReferences = {
      {"a back-reference names the folder", "br-ok", appliance, true, nothing, 0, 100,
       [](const QString& into) { EXPECT_EQ(readFile(into + "/app-001.pkg"), "package bytes"); },
       nullptr},
      {"a path that leaves the folder that its back-reference names", "br-out", appliance, true,
       nothing, 8, 0, emptyFolder, "Converted Path Refused : %mirror/app-001/../app-dir/a.txt!"},
      {"a back-reference that climbs out of the fixed folder", "br-climb", appliance, true, nothing,
       8, 0, emptyFolder, "Converted Path Refused : %mirror/../secret.txt!"},
  };
  // convert.cfg is an INI file: a backslash is written twice there.
  const std::vector<std::tuple<QString, QString, const std::vector<Case>*>> configs = {
      {"p.ckages/", mirror + "/", &plain},  // the dot matches any character
      {"p.ckages/([^/]+)/", mirror + "/\\\\1/", &backReferences},
  };
  int round = 0;
  for (const auto& [from, to, cases] : configs) {
    // convertWith replaces the facade, so each configuration's cases run on a facade of their own.
    convertWith(from, to);
    for (const auto& c : *cases) {
      SCOPED_TRACE(c.name);
      // round counts the cases of both configurations, for the release count at the end.
      const QString into = downDir() + "/" + QString::number(++round);
      ASSERT_TRUE(QDir().mkpath(into));
      c.before(into);
      CallLogTail log;
      ProgressRecorder progress;
      ASSERT_TRUE(facade_->downloadByAppID(into.toStdString().c_str(), c.address.c_str(), c.app,
                                           "1.0.0", c.overwrite, progress.function()));
      const auto calls = progress.waitForEnd();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].result, c.result);
      EXPECT_EQ(calls[1].percent, c.percent);
      c.after(into);
      if (c.line) {
        const auto texts = log.texts();
        // The placeholders take the case's target and the mirror, so the expected line names real
        // paths.
        const std::string line =
            QString(c.line).replace("%into", into).replace("%mirror", mirror).toStdString();
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
      }
    }
  }
  // No case, successful or not, sent a download request to the appliance.
  EXPECT_TRUE(storage_->control().Requests(kShareDownload).empty());
  // All but the one without channel; the last task releases its channel
  // after its final call.
  EXPECT_TRUE(testsupport::WaitFor([&] { return channels_->releases(appliance) == round - 1; }))
      << channels_->releases(appliance);
  // The channel to the unreachable address is never released.
  EXPECT_EQ(channels_->releases("127.0.0.1:1"), 0);
}

TEST_F(TransferTest, PathConversionCopiesTheFilesOfACatalogueItem) {
  const QString mirror = base_.path() + "/mirror";
  // "d.sk-a/" matches the start of "disk-a/survey", so folder 11 is copied from mirror/survey.
  convertWith("d.sk-a/", mirror + "/");
  ASSERT_TRUE(writeFile(mirror + "/survey/points.csv", "local points"));
  ASSERT_TRUE(writeFile(mirror + "/survey/images/photo-1.tif", "p1"));
  ASSERT_TRUE(writeFile(mirror + "/survey/images/photo-2.tif", "p2"));
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->download(downDir(), qMakePair(1, 11u), true, progress.function()));
  expectRun(progress.waitForEnd(), 0, 0, 100);
  EXPECT_EQ(readFile(downDir() + "/survey/points.csv"), "local points");
  EXPECT_EQ(readFile(downDir() + "/survey/images/photo-2.tif"), "p2");
  // The catalogue item too is copied without a download request to the appliance.
  EXPECT_TRUE(storage_->control().Requests(kShareDownload).empty());
}

// A package copied locally whose file is a FIFO is refused at once: the
// copy does not wait for a writer (which would hold its pool thread, and the
// data manager's end with it), the task fails with 8 and the FIFO stays.
TEST_F(TransferTest, PathConversionRefusesAFifoWithoutWaitingForAWriter) {
  const QString mirror = base_.path() + "/mirror";
  ASSERT_TRUE(QDir().mkpath(mirror));
  // The FIFO is made under its encoded name, where the package path points after conversion.
  testsupport::Fifo fifo(QFile::encodeName(mirror + "/app-fifo.pkg").toStdString());
  ASSERT_TRUE(fifo.made());
  convertWith("p.ckages/", mirror + "/");
  answer(kByModule, packageRecord("packages/app-fifo.pkg"), "moduleno", "app-fifo");
  const QString into = downDir() + "/fifo";
  ASSERT_TRUE(QDir().mkpath(into));
  CallLogTail log;
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->downloadByAppID(into.toStdString().c_str(), storage_->address().c_str(),
                                       "app-fifo", "1.0.0", true, progress.function()));
  const auto calls = progress.waitForEnd();
  // A copy blocked in its open is let go, so the test fails on the next assertion instead of
  // hanging in teardown.
  if (calls.size() < 2) fifo.ReleaseReader();  // the copy waits in its open
  ASSERT_EQ(calls.size(), 2u) << "the copy waited for a writer of the FIFO";
  EXPECT_EQ(calls[1].result, 8);
  EXPECT_EQ(calls[1].percent, 0);
  const auto texts = log.texts();
  const std::string line = ("Copy File Failed : " + into + "/app-fifo.pkg!").toStdString();
  EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
  EXPECT_TRUE(QDir(into).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
  // The refused FIFO stays in the mirror, and nothing was written into the target.
  EXPECT_TRUE(fifo.present());
}

// A test that waits for each transfer's last progress call runs its tasks
// one at a time, although each task still releases its channel after that
// call: the test facade hands the next task over once the last has returned
// and its thread is filed idle, and the pool runs them all on one thread.
TEST_F(TransferTest, TransfersStartedOneAfterAnotherRunOnOnePoolThread) {
  // A path naming nothing in the mirror makes each task fail at once with 8, without a transfer.
  answer(kByModule, packageRecord("packages/none.pkg"), "moduleno", "app-none");
  convertWith("p.ckages/", base_.path() + "/mirror/");
  for (int n = 0; n < 20; ++n) {
    ProgressRecorder progress;
    ASSERT_TRUE(facade_->downloadByAppID(downDir().toStdString().c_str(),
                                         storage_->address().c_str(), "app-none", "1.0.0", true,
                                         progress.function()));
    const auto calls = progress.waitForEnd();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].result, 8);  // the path names nothing
  }
  // Twenty tasks, each started after the last one ended, must have run on one pooled thread.
  EXPECT_EQ(pooledThreads(), 1);
}

// The data manager ends the transfer library first when it goes: a
// transfer that runs then ends with its failure result, and the destructor
// returns without waiting for it to finish.
TEST_F(TransferTest, DestroyingTheFacadeEndsARunningDownloadWithItsFailureResult) {
  fillAppliance(appliance());
  // The appliance holds every chunk far longer than the destructor's bound.
  ASSERT_GT(storage_->control().Delay(kChunk, 4 * testsupport::kEventWaitMs), 0);
  ProgressRecorder progress;
  ASSERT_TRUE(facade_->download(downDir(), qMakePair(2, 101u), true, progress.function()));
  // The first chunk request has reached the appliance, so the transfer is running when the facade
  // goes.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return !storage_->control().Calls(kChunk).empty(); }));  // running
  const auto start = std::chrono::steady_clock::now();
  facade_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::kEventWait)
      << "the destructor waited for the transfer";
  // Read at once, without waiting: the final call has been made before the destructor returned.
  const auto calls = progress.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].result, 101);
  EXPECT_EQ(calls[1].percent, 0);
}

}  // namespace
