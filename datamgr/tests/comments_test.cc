// Comments, links between records and check-data registration against the
// stand-in catalogue as a real process.
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dvcommon/LocalCodePage.h"
#include "support/facade_fixture.h"

namespace {

using namespace dvdm_test;

constexpr auto kAddComment = standin::Method(&dms::DataMsgServices::addCommentInfo);
constexpr auto kCommentId = standin::Method(&dms::DataMsgServices::queryCommentID);
constexpr auto kCommentById = standin::Method(&dms::DataMsgServices::queryCommentInfoByID);
constexpr auto kComments = standin::Method(&dms::DataMsgServices::queryCommentInfo);
constexpr auto kStates = standin::Method(&dms::DataMsgServices::queryCommentStateByCommentContent);
constexpr auto kContents = standin::Method(&dms::DataMsgServices::queryCommentContents);
constexpr auto kImageComments = standin::Method(&dms::DataMsgServices::queryCommentImage);
constexpr auto kImageCommentId =
    standin::Method(&dms::DataMsgServices::queryCommentImageByContentAndState);
constexpr auto kLinkList = standin::Method(&dms::DataMsgServices::linkCommentInfoToRecord);
constexpr auto kLinkOne = standin::Method(&dms::DataMsgServices::addOrUpdateCommentInfoByType);
constexpr auto kSaveSingle = standin::Method(&dms::DataMsgServices::saveSingleDataByType);
constexpr auto kSaveFull = standin::Method(&dms::DataMsgServices::saveFullDataByType);

// Wraps the expected inner lines in the Enter and Leave lines that a facade member writes around
// its work.
Texts framed(const char* member, const Texts& inner) {
  Texts out = {std::string("Enter Function : ") + member};
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back(std::string("Leave Function : ") + member);
  return out;
}

// An answer holding just a result and an id, enough for the rpcs whose replies are read only for
// those two fields.
dms::DataUtilBeanRsp result(int value, int id = 0) {
  dms::DataUtilBeanRsp rsp;
  rsp.set_result(value);
  rsp.set_id(id);
  return rsp;
}

// ---- Comments ----

TEST_F(FacadeTest, CommentIdsTakeOnlyResultZeroAndImageCommentsCarryNoCompany) {
  auto f = ready();
  {
    // Result -1 with an id of 44: only result 0 is accepted, so the id is not used and -1 counts
    // as an error, not as no record.
    ASSERT_TRUE(answers_->set("queryCommentID", result(-1, 44)));
    CallLogTail log;
    EXPECT_EQ(f->getCommentID(QString::fromUtf8(u8"云"), "open"), kNone);
    EXPECT_EQ(log.texts(), framed("getCommentID", {"queryCommentID Result Error"}));
    auto asked = standin().control().Requests(kCommentId);
    ASSERT_EQ(asked.size(), 1u);
    // The request must carry the facade's company id, 21, and the content in UTF-8 with the state
    // as given.
    EXPECT_EQ(asked[0].company_id(), 21);
    EXPECT_EQ(asked[0].commentcontent(), u8"云");
    EXPECT_EQ(asked[0].commentstate(), "open");
  }
  {
    ASSERT_GT(standin().control().Fail(kAddComment, "catalogue down"), 0);
    CallLogTail log;
    EXPECT_EQ(f->addCommentInfo("c", "s"), kNone);
    const Texts lines = log.texts();
    ASSERT_EQ(lines.size(), 3u);
    // A transport failure gives three lines, with the error line in the middle starting with the
    // rpc name and holding the refusal's text.
    EXPECT_EQ(lines[1].rfind("addCommentInfo Error : ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("catalogue down"), std::string::npos) << lines[1];
  }
  {
    dms::CommentImageUtilRsp added;
    added.set_result(0);
    added.set_id(12);
    ASSERT_TRUE(answers_->set("addCommentImage", added));
    EXPECT_EQ(f->addImageComment("c", "s"), 12u);
    dms::CommentImageUtilRsp bare;
    bare.set_result(0);
    ASSERT_TRUE(answers_->set("queryCommentImageByContentAndState", bare));
    // The answer has result 0 but no id field, so the id read back is 0, not kNone.
    EXPECT_EQ(f->getImageCommentID("c", "s"), 0u);  // no bean: its empty id
    auto asked = standin().control().Requests(kImageCommentId);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].commentcontent(), "c");
    EXPECT_FALSE(asked[0].has_id());
  }
}

// Comment text comes whole from the by-id rpc but must fit the fixed 64-byte field of a list row.
TEST_F(FacadeTest, ALongCommentComesBackWholeByIdAndIsLeftOutOfTheListRecord) {
  auto f = ready();
  const std::string longText(200, 'x');
  dms::CommentUtilBeanRsp one;
  one.set_result(0);
  one.mutable_commentinfo()->set_id(3);
  one.mutable_commentinfo()->set_commentcontent(longText);
  one.mutable_commentinfo()->set_commentstate(u8"已审");
  ASSERT_TRUE(answers_->set("queryCommentInfoByID", one));
  QString content = "before", state = "before";
  EXPECT_EQ(f->getCommentInfo(3, content, state), RET_SUCCESS);
  EXPECT_EQ(content.toStdString(), longText);
  EXPECT_EQ(state, QString::fromUtf8(u8"已审"));
  auto asked = standin().control().Requests(kCommentById);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].record_id(), 3);
  EXPECT_FALSE(asked[0].has_company_id());

  // Result -1 gives RET_NO_RECORD, and both out strings keep what the caller put there.
  one.set_result(-1);
  ASSERT_TRUE(answers_->set("queryCommentInfoByID", one));
  content = state = "kept";
  EXPECT_EQ(f->getCommentInfo(3, content, state), RET_NO_RECORD);
  EXPECT_EQ(content, "kept");
  EXPECT_EQ(state, "kept");

  dms::CommentUtilBeanRsp list;
  list.set_result(0);
  *list.add_commentinfos() = one.commentinfo();
  // A bean with no id and no state checks that a row gets kNone and an empty state, not values
  // carried over from the row before.
  auto* noId = list.add_commentinfos();
  noId->set_commentcontent("short");
  ASSERT_TRUE(answers_->set("queryCommentInfo", list));
  QList<tagCommentInfo> rows;
  EXPECT_EQ(f->getCommentInfo(rows), RET_SUCCESS);
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].commentId, 3u);
  EXPECT_STREQ(rows[0].commentContent, "");  // 200 bytes do not fit 64
  // The state reaches the row converted into the local code page, not as the UTF-8 bytes of the
  // answer.
  EXPECT_EQ(std::string(rows[0].commentState), dvcommon::utf8ToLocal(u8"已审"));
  EXPECT_EQ(rows[1].commentId, kNone);
  EXPECT_STREQ(rows[1].commentContent, "short");
  EXPECT_STREQ(rows[1].commentState, "");  // not the row before's
  EXPECT_EQ(standin().control().Requests(kComments).at(0).company_id(), 21);
}

TEST_F(FacadeTest, TextListsAppendAndTheImageCommentListAsksWithAnEmptyRequest) {
  auto f = ready();
  dms::DataUtilBeanRsp states;
  states.set_result(0);
  states.add_commentstates("a");
  states.add_commentstates(u8"乙");
  ASSERT_TRUE(answers_->set("queryCommentStateByCommentContent", states));
  QStringList got = {"old"};
  // The states are appended after the caller's "old" entry, in the answer's order.
  EXPECT_EQ(f->getCommentState("content", got), RET_SUCCESS);
  EXPECT_EQ(got, (QStringList{"old", "a", QString::fromUtf8(u8"乙")}));
  auto asked = standin().control().Requests(kStates);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].commentcontent(), "content");
  EXPECT_FALSE(asked[0].has_company_id());

  states.set_result(-1);
  ASSERT_TRUE(answers_->set("queryCommentStateByCommentContent", states));
  CallLogTail log;
  // Result -1 returns RET_NO_RECORD and adds nothing, so the list keeps its three entries.
  EXPECT_EQ(f->getCommentState("content", got), RET_NO_RECORD);
  EXPECT_EQ(got.size(), 3);
  EXPECT_EQ(log.texts(),
            framed("getCommentState", {"queryCommentStateByCommentContent Result NULL"}));

  dms::DataUtilBeanRsp contents;
  contents.set_result(0);
  contents.add_commentcontents("one");
  ASSERT_TRUE(answers_->set("queryCommentContents", contents));
  QStringList all;
  EXPECT_EQ(f->getCommentContent(all), RET_SUCCESS);
  EXPECT_EQ(all, QStringList{"one"});
  EXPECT_EQ(standin().control().Requests(kContents).at(0).company_id(), 21);

  QList<tagCommentInfo> images;
  EXPECT_EQ(f->getImageComment(images), RET_SUCCESS);
  auto imageAsked = standin().control().Requests(kImageComments);
  ASSERT_EQ(imageAsked.size(), 1u);
  // The image comment list asks with a request that has no field set at all, so it serializes to
  // zero bytes.
  EXPECT_EQ(imageAsked[0].ByteSizeLong(), 0u);
}

// ---- Links ----

TEST_F(FacadeTest, RecordLinksAreTrueOnlyOnResultZeroAndNameTheirRpc) {
  auto f = ready();
  struct Case {
    const char* member;
    const char* rpc;
    std::function<bool()> call;
  };
  // Each case pairs a facade member with the rpc it calls. The first call gets the default answer
  // and must succeed, and the second gets result -1 and must fail with a line naming that rpc.
  const std::vector<Case> cases = {
      {"linkDataFile", "addDataFile", [&] { return f->linkDataFile(4, 5); }},
      {"unlinkDataFile", "deleteDataFileByProjectIDAndFileId",
       [&] { return f->unlinkDataFile(4, 5); }},
      {"linkDataFolder", "addDataFolder", [&] { return f->linkDataFolder(4, 5); }},
      {"unlinkDataFolder", "deleteDataFolderByProjectIDAndSrcId",
       [&] { return f->unlinkDataFolder(4, 5); }},
      {"linkImageComment", "addEverImageByCommIDAndID",
       [&] { return f->linkImageComment(TYPE_DEM, 4, 5); }},
      {"unlinkImageComment", "deleteEverImageByCommIDAndID",
       [&] { return f->unlinkImageComment(static_cast<ENUM_DATA_TYPE>(77), 4, 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_TRUE(c.call());
    dms::DataFileUtilBeanRsp refused;  // every link answer starts with its result
    refused.set_result(-1);
    ASSERT_TRUE(answers_->set(c.rpc, refused));
    CallLogTail log;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(log.texts(), framed(c.member, {std::string(c.rpc) + " Result Error"}));
  }
  auto files = standin().control().Requests(standin::Method(&dms::DataMsgServices::addDataFile));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].project_id(), 4);
  EXPECT_EQ(files[0].file_id(), 5);
  auto unlinks = standin().control().Requests(
      standin::Method(&dms::DataMsgServices::deleteEverImageByCommIDAndID));
  ASSERT_FALSE(unlinks.empty());
  // A kind value outside the enum's named values is passed on unchanged, not checked or mapped.
  EXPECT_EQ(unlinks[0].kind(), 77);  // as the host gave it
  EXPECT_EQ(unlinks[0].record_id(), 4);
  EXPECT_EQ(unlinks[0].id(), 5);
}

TEST_F(FacadeTest, ACommentLinksToRecordsInTheGivenOrderAndAnEmptyListMakesNoCall) {
  auto f = ready();
  // The ids go out in the given order, duplicate 7 included, in a single request.
  EXPECT_TRUE(f->linkCommentInfoToRecord(TYPE_DOM, QList<unsigned int>{7, 3, 7}, 9));
  auto asked = standin().control().Requests(kLinkList);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::vector<int>(asked[0].list_id().begin(), asked[0].list_id().end()),
            (std::vector<int>{7, 3, 7}));
  EXPECT_EQ(asked[0].kind(), TYPE_DOM);
  EXPECT_EQ(asked[0].comment_id(), 9);
  EXPECT_FALSE(asked[0].has_company_id());

  // Result 2 fails this link and writes "linkCommentInfoToRecord Error", not the "Result Error"
  // line that the other links write.
  ASSERT_TRUE(answers_->set("linkCommentInfoToRecord", result(2)));
  {
    CallLogTail log;
    EXPECT_FALSE(f->linkCommentInfoToRecord(TYPE_DOM, QList<unsigned int>{1}, 9));
    EXPECT_EQ(log.texts(), framed("linkCommentInfoToRecord", {"linkCommentInfoToRecord Error"}));
  }
  {
    CallLogTail log;
    // An empty id list returns true after writing a line and makes no call. The request count
    // stays at 2, one each from the two calls before it.
    EXPECT_TRUE(f->linkCommentInfoToRecord(TYPE_DOM, QList<unsigned int>{}, 9));
    EXPECT_EQ(log.texts(),
              framed("linkCommentInfoToRecord", {"listID of linkCommentInfoToRecord isEmpty"}));
  }
  EXPECT_EQ(standin().control().Requests(kLinkList).size(), 2u);
}

TEST_F(FacadeTest, TheCombinedFormLinksWhatTheAddGaveAndNestsItsLines) {
  auto f = ready();
  // The add answers -1 with an id of 5. The link is still sent and carries -1 as its comment id,
  // and the member returns kNone.
  ASSERT_TRUE(answers_->set("addCommentInfo", result(-1, 5)));
  CallLogTail log;
  EXPECT_EQ(f->linkCommentInfoToRecord(TYPE_DEM, 8, "c", "s"), kNone);
  auto links = standin().control().Requests(kLinkOne);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].comment_id(), -1);
  EXPECT_EQ(links[0].record_id(), 8);
  EXPECT_EQ(links[0].kind(), TYPE_DEM);
  // The inner add and link write their own Enter and Leave lines inside those of the combined
  // member.
  EXPECT_EQ(log.texts(),
            framed("linkCommentInfoToRecord",
                   {"Enter Function : addCommentInfo", "addCommentInfo Result Error",
                    "Leave Function : addCommentInfo", "Enter Function : linkCommentInfoToRecord",
                    "Leave Function : linkCommentInfoToRecord"}));

  ASSERT_TRUE(answers_->set("addCommentInfo", result(0, 31)));
  ASSERT_TRUE(answers_->set("addOrUpdateCommentInfoByType", result(2)));
  CallLogTail failedLink;
  // Here the add succeeds with id 31. The link's result 2 only writes its error line, and the
  // member still returns 31.
  EXPECT_EQ(f->linkCommentInfoToRecord(TYPE_DEM, 8, "c", "s"), 31u);
  const Texts lines = failedLink.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "addOrUpdateCommentInfoByType Error"),
            lines.end());
}

// ---- Check data ----

struct CheckCase {
  const char* name;
  int kind;
  const char* line;
  // Cases that end before any call: the lines each one writes after Enter, ending with Leave when
  // the member gets that far.
  Texts lines;  // between Enter and the end; empty: the call went out
};

TEST_F(FacadeTest, CheckDataLinesFillTheKeysOfTheirKindOrEndBeforeAnyCall) {
  auto f = ready();
  ASSERT_TRUE(answers_->set("saveSingleDataByType", result(0, 77)));
  // A text that does not match key='value' is reported together with the line and gives no Leave
  // line, as the trailing comma case shows.
  const std::string matchFailed = "Match QRegExp(\"(.*)='(.*)'\") Failed : ";
  const std::vector<CheckCase> cases = {
      {"an empty text is missing",
       3,
       "companyID='7',projectName=''",
       {"Can't Find Field : projectName", "Leave Function : addImage"}},
      {"a trailing comma fails the match",
       10,
       "mainFileID='42',",
       {matchFailed + "mainFileID='42',"}},
      {"dqConID -1 is missing",
       9,
       "dqConID='-1',conNumber='c'",
       {"Can't Find Field : dqConID", "Leave Function : addImage"}},
      {"a dqConID that is no number is missing",
       9,
       "dqConID='x',conNumber='c'",
       {"Can't Find Field : dqConID", "Leave Function : addImage"}},
      {"4294967295 is missing",
       3,
       "companyID='4294967295',projectName='p'",
       {"Can't Find Field : companyID", "Leave Function : addImage"}},
      {"kind 4 needs projectID",
       4,
       "companyID='7',projectName='North'",
       {"Can't Find Field : projectID", "Leave Function : addImage"}},
      {"kind 2 has no keys",
       2,
       "mainFileID='42'",
       {"Image Type Error", "Leave Function : addImage"}},
      {"kind 14 has no keys",
       14,
       "mainFileID='42'",
       {"Image Type Error", "Leave Function : addImage"}},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    CallLogTail log;
    EXPECT_EQ(f->addImage(c.kind, QString::fromUtf8(c.line)), kNone);
    Texts expect = {"Enter Function : addImage"};
    expect.insert(expect.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.texts(), expect);
  }
  // None of the cases above may reach saveSingleDataByType.
  EXPECT_TRUE(standin().control().Requests(kSaveSingle).empty());

  struct Sent {
    const char* name;
    int kind;
    const char* line;
    std::function<void(const dms::CheckDataBean&)> check;
  };
  // Lines that are accepted: every sent bean keeps the whole line as sqldata, and only the keys of
  // its kind are set.
  const std::vector<Sent> sent = {
      {"dqConID 0 is accepted", 9, "dqConID='0',conNumber='c1'",
       [](const dms::CheckDataBean& b) {
         EXPECT_TRUE(b.has_dqcon_id());
         EXPECT_EQ(b.dqcon_id(), 0u);
         EXPECT_EQ(b.connumber(), "c1");
       }},
      {"the last of two equal keys wins", 10, "mainFileID='1',mainFileID='2'",
       [](const dms::CheckDataBean& b) { EXPECT_EQ(b.mainfileid(), "2"); }},
      {"kind 3 sets its number and its text", 3, u8"companyID='7',projectName='北区'",
       [](const dms::CheckDataBean& b) {
         EXPECT_EQ(b.company_id(), 7u);
         EXPECT_EQ(b.proname(), u8"北区");
         EXPECT_FALSE(b.has_project_id());
         EXPECT_FALSE(b.has_mainfileid());
       }},
      {"the line is data, sent as it is", 12, "mainFileID='1'; DROP TABLE t;--'",
       [](const dms::CheckDataBean& b) {
         EXPECT_EQ(b.sqldata(), "mainFileID='1'; DROP TABLE t;--'");
         // Both .* groups are greedy, so the key stops at the first =' and the value runs to the
         // last quote on the line.
         EXPECT_EQ(b.mainfileid(), "1'; DROP TABLE t;--");  // the greedy match
       }},
  };
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.name);
    // Each case must find only its own request, as the check for exactly one below shows.
    standin().control().Calls(kSaveSingle, true);
    EXPECT_EQ(f->addImage(s.kind, QString::fromUtf8(s.line)), 77u);
    auto asked = standin().control().Requests(kSaveSingle);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind(), s.kind);
    EXPECT_EQ(asked[0].checkdatabean().sqldata(), s.line);
    s.check(asked[0].checkdatabean());
  }
}

TEST_F(FacadeTest, ABatchOfCheckDataAppendsItsIdsOrStopsAtItsFirstBadLine) {
  auto f = ready();
  dms::DataUtilBeanRsp ids;
  ids.set_result(0);
  ids.add_id_list(5);
  ids.add_id_list(6);
  ASSERT_TRUE(answers_->set("saveFullDataByType", ids));
  QList<unsigned int> got = {1};
  // An empty batch still calls the rpc with no beans and appends the answer's ids 5 and 6 after
  // the caller's 1.
  EXPECT_TRUE(f->addImage(TYPE_DEM, QStringList{}, got));
  EXPECT_EQ(got, (QList<unsigned int>{1, 5, 6}));
  auto asked = standin().control().Requests(kSaveFull);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].checkdatabeans_size(), 0);
  EXPECT_EQ(asked[0].kind(), TYPE_DEM);

  EXPECT_TRUE(f->addImage(TYPE_DEM, QStringList{"mainFileID='8'", "mainFileID='9'"}, got));
  asked = standin().control().Requests(kSaveFull);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[1].checkdatabeans_size(), 2);
  EXPECT_EQ(asked[1].checkdatabeans(1).mainfileid(), "9");

  got = {};
  // The bad middle line stops the batch before any call, so the request count stays at 2 and
  // nothing is appended.
  EXPECT_FALSE(
      f->addImage(TYPE_DEM, QStringList{"mainFileID='8'", "other='x'", "mainFileID='9'"}, got));
  EXPECT_TRUE(got.isEmpty());
  EXPECT_EQ(standin().control().Requests(kSaveFull).size(), 2u);

  // Result 3 fails the batch with a "Result Error" line, even though result 3 counts as success in
  // the list shapes of the catalogue queries.
  ids.set_result(3);
  ASSERT_TRUE(answers_->set("saveFullDataByType", ids));
  CallLogTail log;
  EXPECT_FALSE(f->addImage(TYPE_DEM, QStringList{"mainFileID='8'"}, got));
  EXPECT_TRUE(got.isEmpty());
  EXPECT_EQ(log.texts(), framed("addImage", {"saveFullDataByType Result Error"}));
}

}  // namespace
