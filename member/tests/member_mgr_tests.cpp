// The member manager against the stand-in account service, run as a real
// process. The binary runs twice: with the default local code page (UTF-8)
// and with KELMORA_CODEPAGE=GBK.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "UserManageService.pb.h"
#include "dvcommon/LocalCodePage.h"
#include "membermgr/CMemberMgr.h"
#include "pbrpc/pbrpc.h"
#include "standin/fixture.h"

namespace {

const char kSearch[] = "authserver.UserService.searchUserNo";
const char kSetOrg[] = "authserver.UserService.setCurrentOrg";
const char kBoxInfo[] = "authserver.UserService.getBoxInfo";

const char kRefusalUtf8[] = "用户不存在";

// The refusal text as the local code page of this run holds it.
std::string refusalLocal() {
  if (dvcommon::localCodePage() == dvcommon::CodePage::Gbk)
    return "\xd3\xc3\xbb\xa7\xb2\xbb\xb4\xe6\xd4\xda";  // GBK bytes of 用户不存在
  return kRefusalUtf8;
}

std::string readTrace() {
  std::ifstream in("QtLog.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CMemberMgr* mgr() { return CMemberMgr::GetSinglePton(); }

DvCommonName name(const char* n, const char* id) {
  return DvCommonName(-1, QString::fromUtf8(n), id);
}

// A member record that no look-up would produce, to see what a look-up
// changes and what it leaves.
CtrUserInfo sentinelInfo() {
  CtrUserInfo info;
  info.mobile = "00000000000";
  info.user = DvCommonName(7, "old", "old-id");
  info.companies = {DvCommonName(3, "oldco", "OLD")};
  info.curCompany = DvCommonName(5, "oldcur", "OLDCUR");
  info.departments = {DvCommonName(4, "olddep", "OLDDEP")};
  return info;
}

void expectSameInfo(const CtrUserInfo& a, const CtrUserInfo& b) {
  EXPECT_EQ(a.mobile, b.mobile);
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.companies, b.companies);
  EXPECT_EQ(a.curCompany, b.curCompany);
  EXPECT_EQ(a.departments, b.departments);
}

void addOrg(authserver::UserUnit* user, const char* companyId, const char* company,
            const char* depId, const char* dep, int orgType, const char* title, const char* jobNo) {
  authserver::orgInfo* org = user->add_orgs();
  org->mutable_comu()->set_companyid(companyId);
  org->mutable_comu()->set_company(company);
  org->mutable_depu()->set_departmentid(depId);
  org->mutable_depu()->set_department(dep);
  org->set_orgtype(orgType);
  org->set_title(title);
  if (jobNo) org->set_jobno(jobNo);
}

authserver::searchUserNoRsp member(const char* uid, const char* name, const char* mobile) {
  authserver::searchUserNoRsp rsp;
  rsp.set_result(0);
  rsp.mutable_user()->set_uid(uid);
  rsp.mutable_user()->set_name(name);
  rsp.mutable_user()->set_mobile(mobile);
  rsp.mutable_user()->mutable_curcom()->set_companyid("C1");
  rsp.mutable_user()->mutable_curcom()->set_company("测绘一院");
  return rsp;
}

// The second run of this binary must really use GBK, or it tests nothing new.
TEST(MemberMgrCodePage, RunUsesTheCodePageOfItsEnvironment) {
  const char* setting = std::getenv("KELMORA_CODEPAGE");
  const bool gbk = setting && QString::fromLatin1(setting).compare("GBK", Qt::CaseInsensitive) == 0;
  EXPECT_EQ(dvcommon::localCodePage(), gbk ? dvcommon::CodePage::Gbk : dvcommon::CodePage::Utf8);
}

// Must run before any test initialises the manager (tests run in file order).
TEST(MemberMgrUninitialised, LookUpsAnswerFailureWithoutTouchingAStub) {
  // Every later test initialises the manager in its fixture, so this test only means something
  // while it runs first; once the manager is initialised it skips instead of failing.
  if (mgr()->isInit()) GTEST_SKIP() << "the manager was initialised by an earlier test";
  // Removing the trace file means readTrace below sees only the records that these calls write.
  std::remove("QtLog.txt");

  CtrUserInfo info = sentinelInfo();
  std::string error;
  // Uninitialised, the three-argument look-up returns kRpcFailed with an error naming the cause,
  // and leaves every field of info as the sentinel set it.
  EXPECT_EQ(mgr()->getUserName("alice", info, error), CMemberMgr::kRpcFailed);
  EXPECT_NE(error.find("not initialised"), std::string::npos) << error;
  expectSameInfo(info, sentinelInfo());

  // The list starts with one entry so that the test can see the four-argument look-up clear it
  // even when it fails.
  QList<OrgInfo> orgs{OrgInfo()};
  error.clear();
  EXPECT_EQ(mgr()->getUserName("alice", info, orgs, error), CMemberMgr::kRpcFailed);
  EXPECT_TRUE(orgs.isEmpty());
  EXPECT_FALSE(error.empty());

  // setCurrentOrg and getHalvoAccountInfo return kRpcFailed here but leave error and the account
  // as they were, unlike getUserName, which writes its error text.
  error = "untouched";
  EXPECT_EQ(mgr()->setCurrentOrg("alice", "C1", error), CMemberMgr::kRpcFailed);
  HalvoAccount account;
  account.boxName = "box";
  EXPECT_EQ(mgr()->getHalvoAccountInfo("HV-01", account, error), CMemberMgr::kRpcFailed);
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(account.boxName, "box");
  EXPECT_FALSE(mgr()->isInit());

  const std::string trace = readTrace();
  // The trace gets a searchUserNo error record even though no call reached a service.
  EXPECT_NE(trace.find("FUNC---searchUserNo Error:MemberMgr is not initialised"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("FUNC---setCurrentOrg Error:"), std::string::npos);
}

class MemberMgrTest : public standin::StandinFixture {
 protected:
  // The fixture starts the process with only the account service; the kSearch, kSetOrg and
  // kBoxInfo methods below are answered by it.
  std::vector<std::string> Services() const override { return {"account"}; }

  void SetUp() override {
    // The trace file is removed before each test, so readTrace returns only that test's records.
    std::remove("QtLog.txt");
    standin::StandinFixture::SetUp();
    client_.reset(new pbrpc::RpcClient);
    channel_.reset(new pbrpc::RpcChannel(client_.get(), standin().address()));
    // The manager keeps channel_.get() as a raw pointer; the fixture owns both client_ and
    // channel_ for the whole test.
    ASSERT_EQ(mgr()->initMemberMgr(channel_.get()), 0);
    EXPECT_TRUE(mgr()->isInit());
  }
  void TearDown() override {
    // The manager is released first, while channel_ still exists, because the manager was handed
    // that channel's raw pointer.
    mgr()->releaseMemberMgr();
    channel_.reset();
    client_.reset();
    standin::StandinFixture::TearDown();
  }

  std::unique_ptr<pbrpc::RpcClient> client_;
  std::unique_ptr<pbrpc::RpcChannel> channel_;
};

TEST_F(MemberMgrTest, MemberWithoutMembershipsHasEmptyListsAndCurrentCompany) {
  // Respond without a match list gives this answer to every searchUserNo request.
  standin().control().Respond(kSearch, member("alice", "爱丽丝", "13800000001"));

  CtrUserInfo info = sentinelInfo();
  std::string error;
  ASSERT_EQ(mgr()->getUserName("alice", info, error), 0) << error;
  EXPECT_EQ(info.mobile, "13800000001");
  EXPECT_EQ(info.user,
            DvCommonName(7, QString::fromUtf8("爱丽丝"), "alice"));  // index left as it was
  EXPECT_EQ(info.curCompany, DvCommonName(5, QString::fromUtf8("测绘一院"), "C1"));
  EXPECT_TRUE(info.companies.isEmpty());
  EXPECT_TRUE(info.departments.isEmpty());

  info = sentinelInfo();
  QList<OrgInfo> orgs{OrgInfo()};
  ASSERT_EQ(mgr()->getUserName("alice", info, orgs, error), 0) << error;
  EXPECT_TRUE(orgs.isEmpty());
  EXPECT_TRUE(info.companies.isEmpty());
  EXPECT_EQ(info.curCompany.id, "C1");
  EXPECT_TRUE(error.empty());

  // The login name goes as UTF-8 whatever the local code page.
  info = sentinelInfo();
  // This is the third searchUserNo request of the test, after the three- and four-argument
  // look-ups above; requests[2] is the one checked below.
  mgr()->getUserName(QString::fromUtf8("测绘员"), info, orgs, error);
  auto requests = standin().control().Requests<authserver::searchUserNoReq>(kSearch);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].no(), "alice");
  // The request carries the UTF-8 bytes of the QString in both runs, including the GBK run.
  EXPECT_EQ(requests[2].no(), "测绘员");
}

TEST_F(MemberMgrTest, SeveralMembershipsComeInTheServiceOrder) {
  authserver::searchUserNoRsp alice = member("alice", "爱丽丝", "13800000001");
  addOrg(alice.mutable_user(), "C1", "测绘一院", "D1", "航测部", 1, "工程师", "J-01");
  addOrg(alice.mutable_user(), "C1", "测绘一院", "D2", "内业部", 0, "组长", nullptr);
  addOrg(alice.mutable_user(), "C2", "测绘二院", "D3", "外业部", 2, "顾问", "J-03");
  // The match list picks the answer by the request's "no" field, so alice and bob each get their
  // own response.
  standin().control().Respond(kSearch, alice, {{"no", "alice"}});
  authserver::searchUserNoRsp bob = member("bob", "鲍勃", "13900000002");
  addOrg(bob.mutable_user(), "C9", "九院", "D9", "九部", 1, "员", "J-9");
  standin().control().Respond(kSearch, bob, {{"no", "bob"}});

  CtrUserInfo info;
  std::string error;
  ASSERT_EQ(mgr()->getUserName("alice", info, error), 0) << error;
  // There is one company per membership in the service's order, so C1 appears twice: entries are
  // not merged.
  const QList<DvCommonName> aliceCompanies{name("测绘一院", "C1"), name("测绘一院", "C1"),
                                           name("测绘二院", "C2")};
  const QList<DvCommonName> aliceDepartments{name("航测部", "D1"), name("内业部", "D2"),
                                             name("外业部", "D3")};
  EXPECT_EQ(info.companies, aliceCompanies);
  EXPECT_EQ(info.departments, aliceDepartments);
  // info was default-constructed, and this look-up leaves the index at -1.
  EXPECT_EQ(info.user, DvCommonName(-1, QString::fromUtf8("爱丽丝"), "alice"));

  // The four-argument form after the three-argument one: memberships go to
  // orgs; mobile and departments keep the earlier look-up's values.
  QList<OrgInfo> orgs;
  // The four-argument form fills orgs and the user, but not mobile or departments (checked with
  // bob below).
  ASSERT_EQ(mgr()->getUserName("alice", info, orgs, error), 0) << error;
  ASSERT_EQ(orgs.size(), 3);
  struct Expected {
    int orgType;
    const char* title;
    const char* jobNo;
    DvCommonName company;
    DvCommonName department;
  } expected[] = {
      {1, "工程师", "J-01", name("测绘一院", "C1"), name("航测部", "D1")},
      {0, "组长", "", name("测绘一院", "C1"), name("内业部", "D2")},
      {2, "顾问", "J-03", name("测绘二院", "C2"), name("外业部", "D3")},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(orgs[i].orgType, expected[i].orgType);
    EXPECT_EQ(orgs[i].title, QString::fromUtf8(expected[i].title));
    EXPECT_EQ(orgs[i].jobNo, QString::fromUtf8(expected[i].jobNo));
    EXPECT_TRUE(orgs[i].extraInfo.isEmpty());
    EXPECT_EQ(orgs[i].company, expected[i].company);
    EXPECT_EQ(orgs[i].department, expected[i].department);
  }

  // bob's look-up replaces user, companies and the list of orgs; mobile and departments still hold
  // alice's values from the three-argument call.
  ASSERT_EQ(mgr()->getUserName("bob", info, orgs, error), 0) << error;
  EXPECT_EQ(info.user.id, "bob");
  EXPECT_EQ(info.companies, QList<DvCommonName>{name("九院", "C9")});
  EXPECT_EQ(orgs.size(), 1);
  EXPECT_EQ(info.mobile, "13800000001");
  EXPECT_EQ(info.departments, aliceDepartments);
}

// A result of 0 with no user message is a success that clears every field: mobile, user, current
// company and both lists.
TEST_F(MemberMgrTest, AnswerWithoutMemberReadsAsAnEmptyMember) {
  authserver::searchUserNoRsp empty;
  empty.set_result(0);
  standin().control().Respond(kSearch, empty);

  CtrUserInfo info = sentinelInfo();
  std::string error;
  ASSERT_EQ(mgr()->getUserName("ghost", info, error), 0);
  EXPECT_TRUE(info.mobile.isEmpty());
  EXPECT_TRUE(info.user.id.isEmpty() && info.user.name.isEmpty());
  EXPECT_TRUE(info.curCompany.id.isEmpty() && info.curCompany.name.isEmpty());
  EXPECT_TRUE(info.companies.isEmpty() && info.departments.isEmpty());
}

// Each method gets a different code (3, 6, 4), so each return can be seen to be that method's own
// service result rather than a shared constant.
TEST_F(MemberMgrTest, RefusalsReturnTheServiceResultWithItsTextInTheLocalCodePage) {
  authserver::searchUserNoRsp refusal;
  refusal.set_result(3);
  refusal.set_errormessage(kRefusalUtf8);
  standin().control().Respond(kSearch, refusal);
  authserver::setCurrentOrgRsp orgRefusal;
  orgRefusal.set_result(6);
  orgRefusal.set_errormessage(kRefusalUtf8);
  standin().control().Respond(kSetOrg, orgRefusal);
  authserver::getBoxInfoRsp boxRefusal;
  boxRefusal.set_result(4);
  boxRefusal.set_errormessage(kRefusalUtf8);
  standin().control().Respond(kBoxInfo, boxRefusal);

  CtrUserInfo info = sentinelInfo();
  std::string error;
  // A refusal returns the service's code and its message converted from UTF-8 to the run's code
  // page, and it leaves info unchanged.
  EXPECT_EQ(mgr()->getUserName("alice", info, error), 3);
  EXPECT_EQ(error, refusalLocal());
  expectSameInfo(info, sentinelInfo());

  // Two entries go in; on a refusal the whole list is emptied, not just the first entry.
  QList<OrgInfo> orgs{OrgInfo(), OrgInfo()};
  error.clear();
  EXPECT_EQ(mgr()->getUserName("alice", info, orgs, error), 3);
  EXPECT_EQ(error, refusalLocal());
  EXPECT_TRUE(orgs.isEmpty());
  expectSameInfo(info, sentinelInfo());

  error.clear();
  EXPECT_EQ(mgr()->setCurrentOrg("alice", "C1", error), 6);
  EXPECT_EQ(error, refusalLocal());

  error.clear();
  HalvoAccount account;
  account.boxName = "box";
  EXPECT_EQ(mgr()->getHalvoAccountInfo("HV-01", account, error), 4);
  EXPECT_EQ(error, refusalLocal());
  // A refused appliance look-up leaves the account untouched.
  EXPECT_EQ(account.boxName, "box");

  // Whole trace records, with the converted text.
  const std::string trace = readTrace();
  // The timestamp fields are padded with spaces, not zeros: the first digit of each field may be a
  // space or only the digits its range allows (day 1 to 3, hour 1 to 2, minute and second 1 to 5).
  const std::string time = R"(\d{4}-[ 1]\d-[ 1-3]\d [ 12]\d:[ 1-5]\d:[ 1-5]\d)";
  // A record is "[time-[MemberMgr===>>]] FUNC---<method> Error:<text>", then a line with the
  // source file, function and line number; the converted text must appear byte for byte.
  const std::regex searchRecord(
      "\\[" + time + "-\\[MemberMgr===>>\\]\\] FUNC---searchUserNo Error:" + refusalLocal() +
      "\n File : CMemberMgr\\.cpp, FUNC : CMemberMgr::getUserName, Line: \\d+ \n");
  EXPECT_TRUE(std::regex_search(trace, searchRecord)) << trace;
  // The In record, the error and the Out record of getHalvoAccountInfo must appear in that order;
  // (.|\n)* is used because "." in std::regex does not match a newline.
  const std::regex boxRecords(
      "\\[In\\] getHalvoAccountInfo!\n File : CMemberMgr\\.cpp, FUNC : "
      "CMemberMgr::getHalvoAccountInfo, Line: \\d+ \n(.|\n)*FUNC---getHalvoAccountInfo Error:" +
      refusalLocal() + "\n(.|\n)*\\[Out\\] getHalvoAccountInfo!\n");
  EXPECT_TRUE(std::regex_search(trace, boxRecords)) << trace;
}

TEST_F(MemberMgrTest, FailedCallsReturnOneAndLeaveTheRecords) {
  // Each case sets up how all three service methods fail and gives a piece of text that the
  // returned error must contain.
  struct Case {
    const char* what;
    std::function<void(standin::ControlClient&)> arrange;
    const char* errorHas;
  } cases[] = {
      {"service failure",
       [](standin::ControlClient& c) {
         c.Fail(kSearch, "account store offline");
         c.Fail(kSetOrg, "account store offline");
         c.Fail(kBoxInfo, "account store offline");
       },
       "account store offline"},
      {"dropped connection",
       [](standin::ControlClient& c) {
         c.Drop(kSearch);
         c.Drop(kSetOrg);
         c.Drop(kBoxInfo);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clear removes the previous case's setup, so each case sees only its own failures.
    standin().control().Clear();
    c.arrange(standin().control());

    CtrUserInfo info = sentinelInfo();
    std::string error;
    EXPECT_EQ(mgr()->getUserName("alice", info, error), CMemberMgr::kRpcFailed);
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    expectSameInfo(info, sentinelInfo());

    QList<OrgInfo> orgs{OrgInfo()};
    EXPECT_EQ(mgr()->getUserName("alice", info, orgs, error), CMemberMgr::kRpcFailed);
    EXPECT_TRUE(orgs.isEmpty());
    expectSameInfo(info, sentinelInfo());

    // As in the uninitialised case, failing setCurrentOrg and getHalvoAccountInfo calls leave
    // error and the account unchanged.
    error = "untouched";
    EXPECT_EQ(mgr()->setCurrentOrg("alice", "C1", error), CMemberMgr::kRpcFailed);
    HalvoAccount account;
    account.boxId = "box";
    EXPECT_EQ(mgr()->getHalvoAccountInfo("HV-01", account, error), CMemberMgr::kRpcFailed);
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(account.boxId, "box");
  }

  // No server at all.
  standin().Stop();
  CtrUserInfo info = sentinelInfo();
  std::string error;
  EXPECT_EQ(mgr()->getUserName("alice", info, error), CMemberMgr::kRpcFailed);
  EXPECT_FALSE(error.empty());
  expectSameInfo(info, sentinelInfo());
  // The setCurrentOrg error record comes from the loop's earlier calls; the trace keeps every
  // record written since SetUp.
  EXPECT_NE(readTrace().find("FUNC---setCurrentOrg Error:"), std::string::npos);
}

TEST_F(MemberMgrTest, SetCurrentOrgSendsMemberAndOrganisation) {
  authserver::setCurrentOrgRsp ok;
  ok.set_result(0);
  standin().control().Respond(kSetOrg, ok);

  // A successful setCurrentOrg leaves error as it was instead of clearing it.
  std::string error = "untouched";
  EXPECT_EQ(mgr()->setCurrentOrg(QString::fromUtf8("张三"), QString::fromUtf8("院-C2"), error), 0);
  EXPECT_EQ(error, "untouched");
  auto requests = standin().control().Requests<authserver::setCurrentOrgReq>(kSetOrg);
  ASSERT_EQ(requests.size(), 1u);
  // Both as UTF-8, so that the uid the service gave comes back unchanged.
  EXPECT_EQ(requests[0].uid(), "张三");
  EXPECT_EQ(requests[0].currentorg(), "院-C2");
}

TEST_F(MemberMgrTest, ApplianceAccountFromItsCode) {
  authserver::getBoxInfoRsp box;
  box.set_result(0);
  box.set_boxid("B-7");
  box.set_boxname("一号工作站");
  box.set_boxcode("HV-07");
  box.mutable_comu()->set_companyid("C2");
  box.mutable_comu()->set_company("测绘二院");
  // The answers are matched on boxCode, so HV-07 gets a complete box and HV-08 gets one with only
  // an id.
  standin().control().Respond(kBoxInfo, box, {{"boxCode", "HV-07"}});
  authserver::getBoxInfoRsp orphan;
  orphan.set_result(0);
  orphan.set_boxid("B-8");
  standin().control().Respond(kBoxInfo, orphan, {{"boxCode", "HV-08"}});

  HalvoAccount account;
  // reserved is set beforehand and checked after, showing that the look-up writes only the fields
  // it maps from the response.
  account.reserved = 42;
  std::string error;
  ASSERT_EQ(mgr()->getHalvoAccountInfo("HV-07", account, error), 0);
  EXPECT_EQ(account.reserved, 42);
  EXPECT_EQ(account.boxName, QString::fromUtf8("一号工作站"));
  EXPECT_EQ(account.boxId, "B-7");
  EXPECT_EQ(account.boxCode, "HV-07");
  EXPECT_EQ(account.companyId, "C2");

  // Without an organisation the company id is empty.
  ASSERT_EQ(mgr()->getHalvoAccountInfo("HV-08", account, error), 0);
  EXPECT_EQ(account.boxId, "B-8");
  EXPECT_TRUE(account.companyId.isEmpty());
  EXPECT_TRUE(account.boxName.isEmpty());
  EXPECT_TRUE(error.empty());
}

TEST_F(MemberMgrTest, EachInitialisationMovesToTheNewChannelAndReleaseStopsLookUps) {
  standin().control().Respond(kSearch, member("alice", "第一", "1"));
  // A second process with its own account service gives the manager a channel whose answer ("第二")
  // differs from the fixture's ("第一").
  standin::StandinProcess second({"account"});
  ASSERT_TRUE(second.Start());
  second.control().Respond(kSearch, member("alice", "第二", "2"));
  pbrpc::RpcChannel secondChannel(client_.get(), second.address());

  CtrUserInfo info;
  std::string error;
  ASSERT_EQ(mgr()->getUserName("alice", info, error), 0);
  EXPECT_EQ(info.user.name, QString::fromUtf8("第一"));

  // initMemberMgr is called again without a release, and later look-ups go to the new channel.
  ASSERT_EQ(mgr()->initMemberMgr(&secondChannel), 0);
  ASSERT_EQ(mgr()->getUserName("alice", info, error), 0);
  EXPECT_EQ(info.user.name, QString::fromUtf8("第二"));

  // The old channel is still the caller's and still works.
  authserver::UserService_Stub stub(channel_.get());
  pbrpc::RpcController cntl;
  authserver::searchUserNoReq req;
  req.set_no("alice");
  authserver::searchUserNoRsp rsp;
  stub.searchUserNo(&cntl, &req, &rsp, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();

  // After release, isInit still reports true, but look-ups return kRpcFailed, and the second
  // process counts only the one search made before the release.
  EXPECT_EQ(mgr()->releaseMemberMgr(), 0);
  EXPECT_TRUE(mgr()->isInit());
  EXPECT_EQ(mgr()->getUserName("alice", info, error), CMemberMgr::kRpcFailed);
  EXPECT_EQ(second.control().Calls(kSearch).size(), 1u);
}

}  // namespace
