// Appliances (planning service) and software versions (catalogue) against the
// stand-ins as real processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KmOrdoMsg.pb.h"
#include "dvcommon/LocalCodePage.h"
#include "support/facade_fixture.h"

namespace {

using namespace dvdm_test;

// Each key names a server call whose answers, delays and recorded requests the tests set and read
// through standin().control().
constexpr auto kHalvoList = standin::Method(&KmOrdo::KmOrdoServer::getHalvoList);
constexpr auto kHalvoInfo = standin::Method(&KmOrdo::KmOrdoServer::getHalvoInfo);

// Builds a list answer with the given result code and one entry per (code, name) pair; ip and type
// are the same for every entry because only code and name reach the map being checked.
KmOrdo::GetHalvoListRsp boxes(int result,
                              const std::vector<std::pair<std::string, std::string>>& list) {
  KmOrdo::GetHalvoListRsp rsp;
  rsp.mutable_return_()->set_result(result);
  for (const auto& b : list) {
    auto* box = rsp.add_boxlist();
    box->mutable_nameunit()->set_code(b.first);
    box->mutable_nameunit()->set_name(b.second);
    box->set_ip("10.0.0.1:1");
    box->set_type(1);
  }
  return rsp;
}

TEST_F(FacadeTest, TheApplianceListSetsItsEntriesAndLeavesTheOthers) {
  auto f = ready();
  struct Case {
    const char* name;
    KmOrdo::GetHalvoListRsp answer;
    bool expect;
    QMap<QString, QString> after;
    Texts lines;
  };
  const QMap<QString, QString> before = {{"HV-1", "old one"}, {"HV-2", "two"}};
  // Every case starts from the same two-entry map. Result 0 merges the answer by code, so HV-1 is
  // renamed, HV-3 is added and HV-2 stays. Result 5 returns false, leaves the map as it was and
  // logs one error line.
  const std::vector<Case> cases = {
      {"an empty list", boxes(0, {}), true, before, {}},
      {"a known code gets its new name",
       boxes(0, {{"HV-1", u8"新名"}, {"HV-3", "three"}}),
       true,
       {{"HV-1", QString::fromUtf8(u8"新名")}, {"HV-2", "two"}, {"HV-3", "three"}},
       {}},
      {"result 5", boxes(5, {{"HV-9", "nine"}}), false, before, {"getHalvoList Result Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before Respond drops the previous case's answer, so each call sees only its own
    // list.
    standin().control().Clear(kHalvoList);
    ASSERT_GT(standin().control().Respond(kHalvoList, c.answer), 0);
    QMap<QString, QString> list = before;
    CallLogTail log;
    EXPECT_EQ(f->getHalvoList(list), c.expect);
    EXPECT_EQ(list, c.after);
    // The expected log is always Enter, then the case's own lines, then Leave.
    Texts lines = {"Enter Function : getHalvoList"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back("Leave Function : getHalvoList");
    EXPECT_EQ(log.texts(), lines);
  }
  auto asked = standin().control().Requests<KmOrdo::GetHalvoListReq>(kHalvoList);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].commoncode(), "C001");  // the company number, not its id (21)
}

TEST_F(FacadeTest, AnApplianceAddressIsEmptyOnFailureAndWhenTheServiceKnowsNone) {
  auto f = ready(400);
  KmOrdo::GetHalvoInfoRsp found;
  found.mutable_return_()->set_result(0);
  found.mutable_boxlist()->set_ip("127.0.0.1:4555");
  found.mutable_boxlist()->mutable_nameunit()->set_name("a");
  found.mutable_boxlist()->set_type(1);
  // Answers are matched on the request's "code" field: HV-A gets a full entry, HV-B a success with
  // no boxlist at all.
  ASSERT_GT(standin().control().Respond(kHalvoInfo, found, {{"code", "HV-A"}}), 0);
  KmOrdo::GetHalvoInfoRsp bare;
  bare.mutable_return_()->set_result(0);
  ASSERT_GT(standin().control().Respond(kHalvoInfo, bare, {{"code", "HV-B"}}), 0);
  // The HV-SLOW answer is delayed by 1500, against the 400 given to ready(); the test expects that
  // call to log an error and return an empty address.
  ASSERT_GT(standin().control().Delay(kHalvoInfo, 1500, {{"code", "HV-SLOW"}}), 0);

  EXPECT_EQ(f->getHalvoIP("HV-A"), "127.0.0.1:4555");
  {
    CallLogTail log;
    // A success without a boxlist also yields an empty address, but only Enter and Leave are
    // logged, with no error line.
    EXPECT_EQ(f->getHalvoIP("HV-B"), QString());
    EXPECT_EQ(log.texts(), (Texts{"Enter Function : getHalvoIP", "Leave Function : getHalvoIP"}));
  }
  {
    CallLogTail log;
    EXPECT_EQ(f->getHalvoIP("HV-SLOW"), QString());
    const Texts lines = log.texts();
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 only checks that the line starts with this prefix; the error text
    // after it may vary.
    EXPECT_EQ(lines[1].rfind("getHalvoInfo Error : ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "Leave Function : getHalvoIP");
  }
}

TEST_F(FacadeTest, AVersionLookUpCopiesOnlyTheFieldsTheRecordCarries) {
  auto f = ready();
  dms::VersionBeanRsp rsp;
  rsp.set_result(0);
  rsp.mutable_versiontab()->set_field2("2.0.1");
  rsp.mutable_versiontab()->set_field5(u8"发布");
  ASSERT_TRUE(answers_->set("checkNewVersionByModuleNo", rsp));
  // The five fields start as "a" to "e" so that the test can tell which ones the look-up
  // overwrote.
  tagVersionInfo info{"a", "b", "c", "d", "e"};
  EXPECT_TRUE(f->getLatestVersionByAppID("app-1", info));
  // Only field2 and field5 are set in the record, so only text2 and text5 change; field5 arrives
  // converted to the local code page.
  EXPECT_EQ(info.text2, "2.0.1");
  EXPECT_EQ(info.text3, "b");
  EXPECT_EQ(info.text5, dvcommon::utf8ToLocal(u8"发布"));
  EXPECT_EQ(info.text6, "d");
  EXPECT_EQ(info.text7, "e");

  // Setting field6 to "" marks it as present, so text6 is overwritten with the empty string rather
  // than left as "d".
  rsp.mutable_versiontab()->set_field6("");
  ASSERT_TRUE(answers_->set("queryVersionByVersionNoAndModuleNo", rsp));
  EXPECT_TRUE(f->getVersionByAppID("app-1", "2.0.1", info));
  EXPECT_EQ(info.text6, "");

  // With result -1 the call returns false and logs the error, and info keeps its old text2.
  rsp.set_result(-1);
  ASSERT_TRUE(answers_->set("checkNewVersion", rsp));
  info = tagVersionInfo{"a", "b", "c", "d", "e"};
  CallLogTail log;
  EXPECT_FALSE(f->getLatestVersionBySoftID("prog-1", info));
  EXPECT_EQ(log.texts(),
            (Texts{"Enter Function : getLatestVersionBySoftID", "checkNewVersion Result Error",
                   "Leave Function : getLatestVersionBySoftID"}));
  EXPECT_EQ(info.text2, "a");
}

TEST_F(FacadeTest, VersionIdsInTheLocalCodePageReachTheServiceAsUtf8) {
  auto f = ready();
  const std::string local = dvcommon::utf8ToLocal(u8"测绘软件");
  tagVersionInfo info;
  // Both calls' return values are ignored; only the requests they send are checked below.
  f->getVersionByAppID(local.c_str(), "1.0", info);
  f->getVersionBySoftID(local.c_str(), "1.0", info);
  auto byApp = standin().control().Requests<dms::VersionBeanReq>(
      standin::Method(&dms::DataMsgServices::queryVersionByVersionNoAndModuleNo));
  auto bySoft = standin().control().Requests<dms::VersionBeanReq>(
      standin::Method(&dms::DataMsgServices::queryVersionByVersionNoAndProgramNo));
  ASSERT_EQ(byApp.size(), 1u);
  ASSERT_EQ(bySoft.size(), 1u);
  EXPECT_EQ(byApp[0].moduleno(), u8"测绘软件");
  // A look-up by app id fills moduleno only, and a look-up by soft id fills programno only.
  EXPECT_FALSE(byApp[0].has_programno());
  EXPECT_EQ(byApp[0].versionno(), "1.0");
  EXPECT_EQ(bySoft[0].programno(), u8"测绘软件");
  EXPECT_FALSE(bySoft[0].has_moduleno());
}

}  // namespace
