// The data-manager service against its stand-in as a real process, which
// answers from a thread of its own: image analysis and server-side copies
// (asynchronous, their signals caught on the RPC library's threads), sensor
// metadata, folders, and the transfer checks on a channel of the caller.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <QStringList>
#include <QVector>
#include <algorithm>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "dvcommon/LocalCodePage.h"
#include "support/facade_fixture.h"
#include "support/signal_catcher.h"
#include "testsupport/wait.h"

namespace {

using namespace dvdm_test;

// Method names the test service uses to match requests, canned answers, failures and delays.
constexpr auto kAnalyze = standin::Method(&dm::DataMgrServices::AnalyzeImage);
constexpr auto kAnalyzeMany = standin::Method(&dm::DataMgrServices::AnalyzeImages);
constexpr auto kSpot5 = standin::Method(&dm::DataMgrServices::Spot5FromDim);
constexpr auto kAds = standin::Method(&dm::DataMgrServices::AdsFromSup);
constexpr auto kCopyOut = standin::Method(&dm::DataMgrServices::FileCopyFromDb);
constexpr auto kCopyIn = standin::Method(&dm::DataMgrServices::FileCopyToDb);
constexpr auto kCreateFolder = standin::Method(&dm::DataMgrServices::CreateFolder);
constexpr auto kCheckTransfer = standin::Method(&dm::DataMgrServices::CheckTransfer);
constexpr auto kProgress = standin::Method(&dm::DataMgrServices::TransferProgress);

using FilterCatcher = SignalCatcher<CDvFilterFile>;
using FiltersCatcher = SignalCatcher<QList<CDvFilterFile>>;
using FileCatcher = SignalCatcher<QString>;

// Builds a filter whose item text and number let a test check which parts are sent and which come
// back only from the facade's own copy.
CDvFilterFile filter(const QString& name) {
  CDvFilterFile f;
  f.imageName = name;
  f.sensor = "SPOT6";
  f.code = 3;
  f.item.text = "item text that stays home";
  f.item.number = 11;
  return f;
}

// Whole-line match: a line that only starts with the text does not count.
bool contains(const Texts& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// ---- Image analysis ----

TEST_F(FacadeTest, AnAcceptedImageComesBackAsPassedAndItsRequestCarriesOnlyWhatItShould) {
  // The facade's own object, already set up against the test service with the default time-out.
  auto f = ready();
  FilterCatcher caught(f.get(), &CDvDataMgr::reqAnalyzeImageFinished);
  {
    // The filter goes out of scope before the answer arrives, so the emitted filter proves the
    // facade kept its own copy.
    CDvFilterFile bare = filter(QString::fromUtf8(u8"影像-1"));
    f->analyzeImage(bare, true);
  }  // the caller's filter is gone before the answer
  ASSERT_TRUE(caught.waitFor(1));
  EXPECT_EQ(caught.caught()[0].imageName, QString::fromUtf8(u8"影像-1"));
  // The item text comes back even though the request never carries it, so the emitted filter is
  // the caller's data, not the answer.
  EXPECT_EQ(caught.caught()[0].item.text, "item text that stays home");

  CDvFilterFile full = filter("full");
  full.mainFiles = {{"a.tif", 1}, {"b.tif", 2}};
  full.marks = {{"m", 9}};
  f->analyzeImage(full, false);
  ASSERT_TRUE(caught.waitFor(2));

  auto asked = standin().control().Requests(kAnalyze);
  ASSERT_EQ(asked.size(), 2u);
  const dm::AnalyzeImageReq& bare = asked[0];
  EXPECT_TRUE(bare.flag());
  EXPECT_EQ(bare.code(), 3);
  EXPECT_EQ(bare.img_name(), u8"影像-1");
  EXPECT_EQ(bare.sensor(), "SPOT6");
  EXPECT_EQ(bare.item_number(), 11);
  // A filter with no file or mark lists sends none of those repeated entries.
  EXPECT_EQ(
      bare.main_file_size() + bare.meta_file_size() + bare.attach_file_size() + bare.mark_size(),
      0);
  EXPECT_EQ(bare.SerializeAsString().find("stays home"), std::string::npos);
  ASSERT_EQ(asked[1].main_file_size(), 2);
  EXPECT_EQ(asked[1].main_file(1).text(), "b.tif");
  EXPECT_EQ(asked[1].main_file(1).number(), 2);
  ASSERT_EQ(asked[1].mark_size(), 1);
  EXPECT_EQ(asked[1].mark(0).number(), 9);
  EXPECT_FALSE(asked[1].flag());
}

// Four answers that reach analyzeImage: a refusal without text, a refusal with text, a transport
// failure and a refusal whose text imitates log lines.
TEST_F(FacadeTest, ARefusedOrFailedImageWritesItsLinesAndEmitsNothing) {
  auto f = ready();
  dm::AnalyzeImageRsp silent;
  silent.set_result(false);
  // Each canned answer is tied to the request whose img_name matches, so the four calls get
  // different answers whatever order they arrive in.
  ASSERT_GT(standin().control().Respond(kAnalyze, silent, {{"img_name", "silent"}}), 0);
  dm::AnalyzeImageRsp told;
  told.set_result(false);
  told.set_error(u8"无元数据");
  ASSERT_GT(standin().control().Respond(kAnalyze, told, {{"img_name", "told"}}), 0);
  ASSERT_GT(standin().control().Fail(kAnalyze, "gone", {{"img_name", "lost"}}), 0);
  dm::AnalyzeImageRsp forging;
  forging.set_result(false);
  // The CR LF and the fake timestamped Leave line check that service text cannot add lines to the
  // log.
  forging.set_error("blurred\r\nSat Mar 02 07:05:09 2024\n [INFO] Leave Function : analyzeImage");
  ASSERT_GT(standin().control().Respond(kAnalyze, forging, {{"img_name", "forging"}}), 0);

  CallLogTail log;
  {
    FilterCatcher caught(f.get(), &CDvDataMgr::reqAnalyzeImageFinished);
    f->analyzeImage(filter("silent"), true);
    f->analyzeImage(filter("told"), true);
    f->analyzeImage(filter("lost"), true);
    f->analyzeImage(filter("forging"), true);
    // Destroying the facade waits for outstanding completions, so the catcher is read only after
    // all four have ended.
    f.reset();  // waits for the four completions
    EXPECT_TRUE(caught.caught().empty());
  }
  const Texts lines = log.texts();
  // A refusal without an error text is logged with this fixed wording.
  EXPECT_TRUE(contains(lines, "analyzeImage Error : No Error String"));
  // The service's UTF-8 error is written in the local code page.
  EXPECT_TRUE(contains(lines, "analyzeImage Error : " + dvcommon::utf8ToLocal(u8"无元数据")));
  EXPECT_TRUE(contains(lines, "analyzeImage Error : cntl->Failed return true!"));
  // The service's text stays on its one line, escaped.
  EXPECT_TRUE(contains(lines,
                       "analyzeImage Error : blurred\\x0d\\x0aSat Mar 02 07:05:09 "
                       "2024\\x0a [INFO] Leave Function : analyzeImage"));
  // Every call writes its Enter and Leave lines even when it ends in an error, so four calls give
  // four of each.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Enter Function : analyzeImage"), 4);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Leave Function : analyzeImage"), 4);
  for (const LogLine& l : log.lines()) {
    if (l.text.rfind("analyzeImage Error", 0) == 0) {
      // The error lines are written by the completion handler, not by analyzeImage itself.
      EXPECT_EQ(l.func, "CDvDataMgr::analyzeImageFinished");
    }
  }
}

TEST_F(FacadeTest, ABatchEmitsTheAcceptedFiltersInOrderAndAnEmptyBatchStillCalls) {
  auto f = ready();
  FiltersCatcher caught(f.get(), &CDvDataMgr::reqAnalyzeImagesFinished);
  dm::AnalyzeImagesRsp mixed;
  // Three entries, accepted, refused and accepted, so the emitted list must skip the middle filter
  // and keep the order.
  mixed.add_analyze_rsp()->set_result(true);
  auto* refused = mixed.add_analyze_rsp();
  refused->set_result(false);
  refused->set_error("blurred");
  mixed.add_analyze_rsp()->set_result(true);
  ASSERT_GT(standin().control().Respond(kAnalyzeMany, mixed, {}, 1), 0);

  CallLogTail log;
  f->analyzeImages({filter("one"), filter("two"), filter("three")}, true);
  ASSERT_TRUE(caught.waitFor(1));
  const QList<CDvFilterFile> accepted = caught.caught()[0];
  ASSERT_EQ(accepted.size(), 2);
  EXPECT_EQ(accepted[0].imageName, "one");
  EXPECT_EQ(accepted[1].imageName, "three");

  // An empty batch is still sent, as a request with no entries, and its completion emits an empty
  // list.
  f->analyzeImages({}, false);  // the stand-in answers without entries
  ASSERT_TRUE(caught.waitFor(2));
  EXPECT_TRUE(caught.caught()[1].isEmpty());
  auto asked = standin().control().Requests(kAnalyzeMany);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[0].analyze_req_size(), 3);
  EXPECT_EQ(asked[0].analyze_req(2).img_name(), "three");
  EXPECT_TRUE(asked[0].analyze_req(2).flag());
  EXPECT_EQ(asked[1].analyze_req_size(), 0);

  // An answer with more entries than filters hands back only the filters.
  dm::AnalyzeImagesRsp surplus;
  surplus.add_analyze_rsp()->set_result(true);
  surplus.add_analyze_rsp()->set_result(true);
  ASSERT_GT(standin().control().Respond(kAnalyzeMany, surplus, {}, 1), 0);
  f->analyzeImages({filter("only")}, true);
  ASSERT_TRUE(caught.waitFor(3));
  ASSERT_EQ(caught.caught()[2].size(), 1);
  EXPECT_EQ(caught.caught()[2][0].imageName, "only");

  // An answer with fewer entries than filters: each filter without an entry
  // has a line of its own, told apart from a refusal.
  dm::AnalyzeImagesRsp short_;
  short_.add_analyze_rsp()->set_result(true);
  short_.add_analyze_rsp()->set_result(false);
  ASSERT_GT(standin().control().Respond(kAnalyzeMany, short_, {}, 1), 0);
  f->analyzeImages(
      {filter("first"), filter("second"), filter(QString::fromUtf8(u8"第三")), filter("fourth")},
      true);
  ASSERT_TRUE(caught.waitFor(4));
  ASSERT_EQ(caught.caught()[3].size(), 1);
  EXPECT_EQ(caught.caught()[3][0].imageName, "first");
  f.reset();
  const Texts lines = log.texts();
  EXPECT_TRUE(contains(lines, "analyzeImages Error : blurred"));
  // The refusal without text writes exactly one line with an empty error, while the missing
  // entries write "No Answer For" lines naming their filters.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "analyzeImages Error : "), 1);  // refused
  EXPECT_TRUE(
      contains(lines, "analyzeImages Error : No Answer For " + dvcommon::utf8ToLocal(u8"第三")));
  EXPECT_TRUE(contains(lines, "analyzeImages Error : No Answer For fourth"));
  EXPECT_FALSE(contains(lines, "analyzeImages Error : No Answer For second"));
  // One Leave line per batch: four batches, four lines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Leave Function : analyzeImages"), 4);
}

// The failure roads of the batch analysis and of both copies: a call that
// failed, and one that was never sent, write their line and the Leave line
// and emit nothing.
TEST_F(FacadeTest, BatchAnalysesAndCopiesThatFailOrAreNeverSentEmitNothing) {
  knows(0, 21, 0, 5);
  // Nothing listens on port 1, so a call through this channel is never sent.
  pbrpc::RpcChannel closed(client_.get(), "127.0.0.1:1");  // nobody listens there
  struct Road {
    const char* name;
    pbrpc::RpcChannel* manager;
    const char* error;
    size_t reached;  // calls that reached the service
  };
  // Each road sets the data-manager channel and the error it produces: on the first road all three
  // calls reach the service and fail there; on the second none leaves.
  const Road roads[] = {
      {"failed", channel_.get(), "cntl->Failed return true!", 3},
      {"never sent", &closed, "cntl->IsRequestSent return false!", 0},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    standin().control().Clear();
    standin().control().Calls(std::string(), true);
    for (const standin::MethodName& method :
         std::initializer_list<standin::MethodName>{kAnalyzeMany, kCopyOut, kCopyIn}) {
      ASSERT_GT(standin().control().Fail(method, "refused by the test"), 0);
    }
    std::unique_ptr<Facade> f(new Facade);
    // The road's channel is passed as the second channel, the one the analysis and copy calls use.
    ASSERT_EQ(f->initDataMgr(channel_.get(), road.manager, "t", "surveyor", "C1", 10000),
              INIT_SUCCESS);
    FiltersCatcher analysed(f.get(), &CDvDataMgr::reqAnalyzeImagesFinished);
    FileCatcher copied(f.get(), &CDvDataMgr::reqFileCopyFinished);
    CallLogTail log;
    f->analyzeImages({filter("one")}, true);
    f->fileCopy(12, "/data/out.tif", true);
    f->fileCopy("/src/in.tif", 3, 4, "rel", false);
    f.reset();  // waits for the three completions
    EXPECT_TRUE(analysed.caught().empty());
    EXPECT_TRUE(copied.caught().empty());
    const Texts lines = log.texts();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), std::string("analyzeImages Error : ") + road.error),
        1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Leave Function : analyzeImages"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("fileCopy Error : ") + road.error),
              2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Leave Function : fileCopy"), 2);
    // Counts the calls the test service received, telling a failure at the service apart from a
    // request that was never sent.
    EXPECT_EQ(standin().control().Calls(kAnalyzeMany).size() +
                  standin().control().Calls(kCopyOut).size() +
                  standin().control().Calls(kCopyIn).size(),
              road.reached);
  }
}

// The slow analysis is sent first; if completions were serialised, the fast one would have to wait
// behind it.
TEST_F(FacadeTest, TwoAnalysesInFlightCompleteIndependently) {
  // The two completions come on different threads: the stand-in holds the
  // slow one more than ten times what the fast one takes on a loaded
  // machine, so the fast one comes first unless it waits behind the slow.
  constexpr int kSlowMs = 15000;
  pbrpc::RpcChannelOptions options;  // the analyses' time-out outlasts the hold
  // Sixty seconds, four times the 15-second hold, so the slow call completes instead of timing
  // out.
  options.default_timeout_seconds = 4 * kSlowMs / 1000;
  channel_.reset(new pbrpc::RpcChannel(client_.get(), standin().address(), options));
  auto f = ready();
  ASSERT_GT(standin().control().Delay(kAnalyze, kSlowMs, {{"img_name", "slow"}}), 0);
  FilterCatcher caught(f.get(), &CDvDataMgr::reqAnalyzeImageFinished);
  f->analyzeImage(filter("slow"), true);
  f->analyzeImage(filter("fast"), true);
  ASSERT_TRUE(caught.waitFor(2));
  const auto order = caught.caught();
  EXPECT_EQ(order[0].imageName, "fast");
  EXPECT_EQ(order[1].imageName, "slow");
}

// ---- Sensor metadata ----

TEST_F(FacadeTest, SensorMetadataAccumulatesListsAndLeavesEverythingOnFailure) {
  // A 2000 ms time-out, short enough that the 10000 ms delay below ends in a time-out.
  auto f = ready(2000);
  QString text = "before";
  QStringList mains = {"kept.tif"}, metas;
  // The lists are appended to rather than replaced ("kept.tif" stays first), while the text is
  // overwritten by each answer.
  EXPECT_TRUE(f->getSpot6FromDim(7, text, mains, metas));
  EXPECT_TRUE(f->getSpot6FromDim(8, text, mains, metas));
  EXPECT_EQ(text, "Spot6FromDim 8");
  EXPECT_EQ(mains, (QStringList{"kept.tif", "main-7.tif", "main-8.tif"}));
  EXPECT_EQ(metas, (QStringList{"meta-7.xml", "meta-8.xml"}));
  EXPECT_TRUE(f->getAlosFromSummary(9, text, mains, metas));
  EXPECT_EQ(text, "AlosFromSummary 9");

  QString t[6] = {"1", "2", "3", "4", "5", "6"};
  EXPECT_TRUE(f->getAdsFromSup(4, t[0], t[1], t[2], t[3], t[4], t[5]));
  EXPECT_EQ(t[5], "AdsFromSup 4 text6");
  dm::AnalyzeAdsRsp refused;
  refused.set_result(false);
  refused.set_text1("not this");
  ASSERT_GT(standin().control().Respond(kAds, refused), 0);
  // Every output is reset so the refused call can show that it assigns nothing.
  for (QString& s : t) s = "kept";
  {
    CallLogTail log;
    EXPECT_FALSE(f->getAdsFromSup(4, t[0], t[1], t[2], t[3], t[4], t[5]));
    EXPECT_EQ(log.texts(), (Texts{"Enter Function : getAdsFromSup", "AdsFromSup Result Error",
                                  "Leave Function : getAdsFromSup"}));
  }
  for (const QString& s : t) EXPECT_EQ(s, "kept");

  dm::AnalyzeSatRsp empty;
  empty.set_result(true);
  ASSERT_GT(standin().control().Respond(kSpot5, empty, {{"number", "1"}}), 0);
  ASSERT_GT(standin().control().Delay(kSpot5, 10000, {{"number", "2"}}), 0);
  // Three outcomes of one getter: an answer with text, an accepted answer with no text (empty but
  // not null) and a time-out (null).
  EXPECT_EQ(f->getSpot5FromMetadataDim(3), "Spot5FromDim 3");
  const QString none = f->getSpot5FromMetadataDim(1);
  EXPECT_TRUE(none.isEmpty());
  EXPECT_FALSE(none.isNull());
  CallLogTail log;
  EXPECT_TRUE(f->getSpot5FromMetadataDim(2).isNull());  // timed out
  const Texts lines = log.texts();
  // Enter, the time-out error, then Leave.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("Spot5FromDim Error : ", 0), 0u) << lines[1];
}

// ---- Server-side copies and folders ----

TEST_F(FacadeTest, CopiesEmitTheirOwnCopyOfTheTextWhenTheServiceReportsThemDone) {
  auto f = ready();
  FileCatcher caught(f.get(), &CDvDataMgr::reqFileCopyFinished);
  // The first copy is held 300 ms, so the second copy usually completes first; the texts are
  // sorted before comparing.
  ASSERT_GT(standin().control().Delay(kCopyOut, 300), 0);
  const CallLogTail first;
  {
    QString destination = QString::fromUtf8(u8"/data/出/a.tif");
    f->fileCopy(12, destination, true);
    // Overwriting the caller's string after the call shows that the emitted text is the facade's
    // own copy.
    destination.fill('z');
  }
  f->fileCopy("/src/b.tif", 3, 4, QString(), false);
  ASSERT_TRUE(caught.waitFor(2));
  // Each completion emits, then writes its Leave line: both lines are in
  // before the refused copy's lines are read.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const Texts lines = first.texts();
    return std::count(lines.begin(), lines.end(), "Leave Function : fileCopy") == 2;
  }));
  auto texts = caught.caught();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<QString>{QString::fromUtf8(u8"/data/出/a.tif"), "/src/b.tif"}));

  auto out = standin().control().Requests(kCopyOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].number(), 12u);
  EXPECT_EQ(out[0].dist_path(), u8"/data/出/a.tif");
  EXPECT_TRUE(out[0].flag());
  auto in = standin().control().Requests(kCopyIn);
  ASSERT_EQ(in.size(), 1u);
  // An empty QString relative path leaves the request field unset.
  EXPECT_FALSE(in[0].has_relative_path());
  EXPECT_EQ(in[0].number1(), 3u);
  EXPECT_EQ(in[0].number2(), 4u);

  dm::FileCopyToDbRsp refused;
  refused.set_result(false);
  ASSERT_GT(standin().control().Respond(kCopyIn, refused), 0);
  CallLogTail log;
  f->fileCopy("/src/c.tif", 3, 4, "rel/dir", false);
  f.reset();
  EXPECT_EQ(caught.caught().size(), 2u);
  // A refusal with no error text writes "No Error String" and emits nothing, so the catcher still
  // holds two texts.
  EXPECT_EQ(log.texts(), (Texts{"Enter Function : fileCopy", "fileCopy Error : No Error String",
                                "Leave Function : fileCopy"}));
  EXPECT_EQ(standin().control().Requests(kCopyIn).at(1).relative_path(), "rel/dir");
}

TEST_F(FacadeTest, CreateFolderEndsEarlyWithoutASecondNumberAndSpellsItsLaterLinesWithACapital) {
  auto f = ready();
  {
    CallLogTail log;
    // A second number of 0 ends the call at once: only Enter and Leave lines, no request, and
    // kNone returned.
    EXPECT_EQ(f->createFolder(5, 0, "a"), kNone);
    EXPECT_EQ(log.texts(),
              (Texts{"Enter Function : createFolder", "Leave Function : createFolder"}));
    EXPECT_TRUE(standin().control().Requests(kCreateFolder).empty());
  }
  EXPECT_EQ(f->createFolder(5, 6, QString::fromUtf8(u8"新建")), 1u);
  auto asked = standin().control().Requests(kCreateFolder);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].folder_path(), u8"新建");
  EXPECT_EQ(asked[0].number1(), 5u);
  EXPECT_EQ(asked[0].number2(), 6u);

  ASSERT_GT(standin().control().Fail(kCreateFolder, "full"), 0);
  CallLogTail log;
  EXPECT_EQ(f->createFolder(5, 6, "b"), kNone);
  const Texts lines = log.texts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Enter Function : createFolder");
  // After the Enter line, the error and Leave lines use the capitalised name CreateFolder.
  EXPECT_EQ(lines[1].rfind("CreateFolder Error : ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Leave Function : CreateFolder");
}

// ---- Transfer checks ----

TEST_F(FacadeTest, CheckTransferWaitsAHundredTimesTheTimeOutAndSendsOnlyWhatItHas) {
  auto f = ready(30000);
  auto channel = boost::make_shared<pbrpc::RpcChannel>(client_.get(), standin().address());
  const QString task = QString::fromUtf8(u8"任务-1");
  // Empty lists and an empty frame are left out of the request.
  EXPECT_TRUE(f->CheckTransfer(channel, task, "/srv", 1, 2, {}, {}, {}));
  QVector<char> frame;
  dm::CreateFolderReq inner;
  inner.set_number1(3);
  // Packs a message to carry as the transfer frame; its bytes must arrive unchanged in trans_msg.
  ASSERT_TRUE(f->PackProtobufMessage(&inner, frame));
  EXPECT_TRUE(f->CheckTransfer(channel, task, "/srv", 1, 2, {"d1", "d2"}, {"f1"}, frame));
  f->TransferProgress(channel, task, 7, 8, 9);

  const auto calls = standin().control().Calls(kCheckTransfer);
  ASSERT_EQ(calls.size(), 2u);
  // One hundred times the facade's time-out: 30000 ms × 100 = 3000000 ms, while TransferProgress
  // below uses the time-out as it is.
  EXPECT_EQ(calls[0].timeout_ms(), 3000000);
  auto asked = standin().control().Requests(kCheckTransfer);
  // The task id is sent in the local code page, not as UTF-8.
  EXPECT_EQ(asked[0].task_id(),
            dvcommon::toLocalString(task));  // the local code page
  EXPECT_EQ(asked[0].value2(), 2);
  EXPECT_FALSE(asked[0].has_trans_msg());
  EXPECT_EQ(asked[0].dir_path_size() + asked[0].file_path_size(), 0);
  EXPECT_EQ(asked[1].dir_path(1), "d2");
  EXPECT_EQ(asked[1].file_path(0), "f1");
  EXPECT_EQ(asked[1].trans_msg(), std::string(frame.constData(), frame.size()));
  const auto progress = standin().control().Calls(kProgress);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].timeout_ms(), 30000);
  auto reported = standin().control().Requests(kProgress);
  EXPECT_EQ(reported[0].value3(), 9);

  dm::CheckTransferRsp no;
  no.set_result(false);
  ASSERT_GT(standin().control().Respond(kCheckTransfer, no), 0);
  EXPECT_FALSE(f->CheckTransfer(channel, task, "/srv", 1, 2, {}, {}, {}));
}

TEST_F(FacadeTest, AnEmptyChannelOrANullMessageGivesFalseWithALine) {
  auto f = ready();
  // An empty shared pointer, standing for a channel that was never made.
  const boost::shared_ptr<pbrpc::RpcChannel> none;
  {
    CallLogTail log;
    EXPECT_FALSE(f->CheckTransfer(none, "t", "/srv", 1, 2, {"d"}, {}, {}));
    // These two methods end their Enter and Leave lines with '!', unlike the other members.
    EXPECT_EQ(log.texts(), (Texts{"Enter Function : CheckTransfer!",
                                  "CheckTransfer Error : pbrpc::RpcChannel is NULL",
                                  "Leave Function : CheckTransfer!"}));
  }
  {
    CallLogTail log;
    f->TransferProgress(none, "t", 1, 2, 3);
    EXPECT_EQ(log.texts(), (Texts{"Enter Function : TransferProgress!",
                                  "TransferProgress Error : pbrpc::RpcChannel is NULL",
                                  "Leave Function : TransferProgress!"}));
  }
  QVector<char> out = {'k'};
  CallLogTail log;
  // A null message gives false, writes one error line and leaves the output vector as it was.
  EXPECT_FALSE(f->PackProtobufMessage(nullptr, out));
  EXPECT_EQ(out, QVector<char>{'k'});
  EXPECT_EQ(log.texts(), (Texts{"PackProtobufMessage Error : google::protobuf::Message is NULL"}));
}

// Builds a one-field message type at run time so the exact packed bytes can be predicted.
TEST(PackProtobufMessage, FramesTheLengthsTheFullTypeNameAndTheBody) {
  namespace gp = google::protobuf;
  gp::FileDescriptorProto file;
  file.set_name("tri.proto");
  gp::DescriptorProto* type = file.add_message_type();
  type->set_name("Tri");  // a full name of 3 bytes
  gp::FieldDescriptorProto* field = type->add_field();
  field->set_name("v");
  field->set_number(1);
  field->set_type(gp::FieldDescriptorProto::TYPE_INT32);
  field->set_label(gp::FieldDescriptorProto::LABEL_OPTIONAL);
  gp::DescriptorPool pool;
  const gp::FileDescriptor* built = pool.BuildFile(file);
  ASSERT_NE(built, nullptr);
  gp::DynamicMessageFactory factory(&pool);
  std::unique_ptr<gp::Message> message(factory.GetPrototype(built->message_type(0))->New());

  Facade facade;
  QVector<char> out(40, 'x');  // whatever it held goes
  ASSERT_TRUE(facade.PackProtobufMessage(message.get(), out));
  // Frame layout: a 4-byte big-endian count of the bytes that follow (4 + 3 + 0 = 7), a 4-byte
  // name length (3), the name "Tri" and the body, which is empty for an empty message.
  EXPECT_EQ(out, (QVector<char>{0, 0, 0, 7, 0, 0, 0, 3, 'T', 'r', 'i'}));  // an empty message

  message->GetReflection()->SetInt32(message.get(), built->message_type(0)->field(0), 5);
  ASSERT_TRUE(facade.PackProtobufMessage(message.get(), out));
  // With v = 5 the body is 0x08 (field 1, varint) and 0x05, so the leading count becomes 4 + 3 + 2
  // = 9.
  EXPECT_EQ(out, (QVector<char>{0, 0, 0, 9, 0, 0, 0, 3, 'T', 'r', 'i', 0x08, 0x05}));
}

}  // namespace
