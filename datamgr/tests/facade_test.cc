// The facade against the stand-in catalogue and data-manager services as real
// processes: initialisation, the identity look-ups, its call log, channels to
// appliances through the real hub client, convert.cfg, and its destruction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/Clock.h"
#include "dvcommon/LocalCodePage.h"
#include "ferryclient_data/ferryclient_data.h"
#include "hubclient/hubclient.h"
#include "support/facade_fixture.h"
#include "testsupport/wait.h"

namespace {

using namespace dvdm_test;

// companyResult and userResult go to knows() for the two look-ups. companyId and keptTimeout are
// what companyID() and timeout() must give after initialisation.
struct InitCase {
  const char* name;
  bool msgChannel, mgrChannel;
  int companyResult, userResult;
  unsigned int timeout;
  ENUM_INIT_ERROR_CODE expect;
  unsigned int companyId;  // companyID() afterwards
  unsigned int keptTimeout;
  Texts lines;
};

// A null channel stops initialisation before any call and keeps the default timeout of 10000
// rather than the 30000 given. An unknown company stops before the user look-up and leaves
// companyID() at kNone. An unknown user leaves the company id 21 already stored. Every failure
// ends with the Failed line.
TEST_F(FacadeTest, InitialisationStoresWhatItIsGivenAndNamesTheFirstThingMissing) {
  const Texts companyNull = {"Enter Function : getCompanyID",
                             "queryCompanyTableByCompanyNo Result NULL",
                             "Leave Function : getCompanyID"};
  const Texts companyFound = {"Enter Function : getCompanyID", "Leave Function : getCompanyID"};
  auto join = [](Texts a, const Texts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<InitCase> cases = {
      {"no catalogue channel",
       false,
       true,
       0,
       0,
       30000,
       INIT_CHANNEL_NULL,
       kNone,
       10000,
       {"pbrpc::RpcChannel is NULL", "CDvDataMgr::initDataMgrByChannel Failed"}},
      {"no data-manager channel",
       true,
       false,
       0,
       0,
       30000,
       INIT_CHANNEL_NULL,
       kNone,
       10000,
       {"pbrpc::RpcChannel is NULL", "CDvDataMgr::initDataMgrByChannel Failed"}},
      {"unknown company", true, true, -1, 0, 30000, INIT_COMPANY_NOT_FOUND, kNone, 30000,
       join(companyNull, {"CDvDataMgr::initDataMgrByChannel Failed"})},
      {"unknown user", true, true, 0, -1, 30000, INIT_USER_NOT_FOUND, 21, 30000,
       join(companyFound, {"Enter Function : getRole", "queryUserTableByUserName Result NULL",
                           "Leave Function : getRole", "CDvDataMgr::initDataMgrByChannel Failed"})},
      {"company and user found", true, true, 0, 0, 30000, INIT_SUCCESS, 21, 30000,
       join(companyFound, {"Enter Function : getRole", "Leave Function : getRole",
                           "CDvDataMgr::initDataMgrByChannel Successed"})},
  };
  const std::string company = dvcommon::toLocalString(QString::fromUtf8(u8"测绘院"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knows(c.companyResult, 21, c.userResult, 5);
    standin().control().Calls(std::string(), true);
    Facade f;
    dvdm_test::CallLogTail log;
    EXPECT_EQ(f.initDataMgr(c.msgChannel ? channel_.get() : nullptr,
                            c.mgrChannel ? channel_.get() : nullptr, "tok-secret-1", "surveyor",
                            company.c_str(), c.timeout),
              c.expect);
    EXPECT_EQ(log.texts(), c.lines);
    EXPECT_EQ(f.companyID(), c.companyId);
    EXPECT_EQ(f.timeout(), c.keptTimeout);
    // The role name is stored whenever both channels exist, even when a later look-up fails.
    EXPECT_EQ(f.roleName(), c.expect == INIT_CHANNEL_NULL ? QString() : QString("surveyor"));
    for (const auto& call : standin().control().Calls()) {
      // Every call the services recorded carries the timeout given to initDataMgr.
      EXPECT_EQ(call.timeout_ms(), 30000) << call.method();
    }
    auto asked = standin().control().Requests<dms::CompanyUtilBeanReq>(
        standin::Method(&dms::DataMsgServices::queryCompanyTableByCompanyNo));
    if (c.expect != INIT_CHANNEL_NULL) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].companyno(), u8"测绘院");  // UTF-8 on the wire, whatever the local page
    }
  }
  // The token given to initDataMgr never reaches the log file.
  EXPECT_EQ(dvdm_test::readLogFile().find("tok-secret-1"), std::string::npos);
  // The signals' argument types can cross threads in queued connections.
  EXPECT_TRUE(QMetaType::isRegistered(QMetaType::type("CDvFilterFile")));
  EXPECT_TRUE(QMetaType::isRegistered(QMetaType::type("QList<CDvFilterFile>")));
}

TEST_F(FacadeTest, IdentityLookUpsGiveTheValueOrTheirFailureAfterTheirLines) {
  Facade f;
  knows(0, 21, 0, 5);
  ASSERT_EQ(f.initDataMgr(channel_.get(), channel_.get(), nullptr, nullptr, "C1", 10000),
            INIT_SUCCESS);
  // A null token is stored as an empty one.
  EXPECT_TRUE(f.token().empty());  // a null token counts as empty

  dms::CompanyUtilBeanRsp byId;
  byId.set_result(3);
  byId.mutable_companytab()->set_companyno(u8"甲公司");
  ASSERT_TRUE(answers_->set("queryCompanyTableByCompanyID", byId));
  {
    dvdm_test::CallLogTail log;
    EXPECT_EQ(f.getCompanyNo(21), QString::fromUtf8(u8"甲公司"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Enter Function : getCompanyNo");
    EXPECT_EQ(lines[1].text, "Leave Function : getCompanyNo");
    EXPECT_EQ(lines[0].file, "DvDataMgr.cpp");
    EXPECT_EQ(lines[0].func, "CDvDataMgr::getCompanyNo");
    // Each log line carries the member's source file and qualified function name, and raw log
    // lines end in CR LF.
    EXPECT_TRUE(log.raw().size() > 2 && log.raw().substr(log.raw().size() - 2) == "\r\n");
  }
  auto ids = standin().control().Requests<dms::CompanyUtilBeanReq>(
      standin::Method(&dms::DataMsgServices::queryCompanyTableByCompanyID));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].company_id(), 21);

  // A success without a record reads the record's defaults.
  dms::UserUtilBeanRsp bare;
  bare.set_result(0);
  ASSERT_TRUE(answers_->set("queryUserTableByUserName", bare));
  // Result 0 without a user record gives the record's default role id, 0, not kNone.
  EXPECT_EQ(f.getRoleID("nobody"), 0u);

  // Result -2 gives an empty company number and a "Result Error" line, while result -1, used below
  // for getFile, gives "Result NULL".
  byId.set_result(-2);
  ASSERT_TRUE(answers_->set("queryCompanyTableByCompanyID", byId));
  {
    dvdm_test::CallLogTail log;
    EXPECT_EQ(f.getCompanyNo(21), QString());
    EXPECT_EQ(log.texts(),
              (Texts{"Enter Function : getCompanyNo", "queryCompanyTableByCompanyID Result Error",
                     "Leave Function : getCompanyNo"}));
  }
  // A failed call gives kNone and a line with the failure's text after "Error :".
  standin().control().Fail(standin::Method(&dms::DataMsgServices::queryUserTableByUserName),
                           "no route");
  {
    dvdm_test::CallLogTail log;
    EXPECT_EQ(f.getRoleID("surveyor"), kNone);
    EXPECT_EQ(log.texts(),
              (Texts{"Enter Function : getRole", "queryUserTableByUserName Error : no route",
                     "Leave Function : getRole"}));
  }
}

// The source line at File:Line of a call log line.
std::string sourceLine(const std::string& file, int line) {
  // Reads up to line lines. If the file is shorter or missing, the stream fails and a placeholder
  // is returned, so the assertion message shows what could not be found.
  std::ifstream in(std::string(DVDM_SOURCE_DIR) + "/" + file);
  std::string text;
  for (int i = 0; i < line && std::getline(in, text); ++i) {
  }
  return in ? text : std::string("<no line ") + std::to_string(line) + " in " + file + ">";
}

// File and Line name the member's own source file and statement: the
// statement that writes the line, or, for the lines that shared helpers
// write for the member (its Enter and Leave lines, its rpc's failure), the
// statement where the member opens its call.
TEST_F(FacadeTest, ALinesFileAndLineNameTheMembersOwnStatement) {
  auto f = ready();
  dms::CompanyUtilBeanRsp refused;
  refused.set_result(-2);
  ASSERT_TRUE(answers_->set("queryCompanyTableByCompanyID", refused));
  dms::FileTableUtilBeanRsp none;
  none.set_result(-1);
  ASSERT_TRUE(answers_->set("queryFileTableByFileId", none));

  CallLogTail log;
  f->getCompanyNo(21);
  tagFileTable file;
  f->getFile(5, file);
  tagTypeTable type{};
  // "UTM" as the type name makes getImageByType log only "Image Type Error".
  std::strcpy(type.typeName, "UTM");
  QList<tagImageData> rows;
  f->getImageByType(type, rows);

  struct Expected {
    const char* text;
    const char* file;
    const char* statement;  // what the named source line holds
  };
  const Expected expected[] = {
      {"Enter Function : getCompanyNo", "DvDataMgr.cpp", "DV_SITE(\"CDvDataMgr::getCompanyNo\")"},
      {"queryCompanyTableByCompanyID Result Error", "DvDataMgr.cpp",
       "DV_SITE(\"CDvDataMgr::getCompanyNo\")"},
      {"Leave Function : getCompanyNo", "DvDataMgr.cpp", "DV_SITE(\"CDvDataMgr::getCompanyNo\")"},
      {"Enter Function : getFile", "DvDataMgrStorage.cpp", "DV_SITE(\"CDvDataMgr::getFile\")"},
      {"queryFileTableByFileId Result NULL", "DvDataMgrStorage.cpp",
       "DV_SITE(\"CDvDataMgr::getFile\")"},
      {"Leave Function : getFile", "DvDataMgrStorage.cpp", "DV_SITE(\"CDvDataMgr::getFile\")"},
      {"Image Type Error", "DvDataMgrCatalogue.cpp", "DV_LOG(site, \"Image Type Error\")"},
  };
  const auto lines = log.lines();
  // Seven lines in all. Lines written by shared helpers (Enter, Leave, a call's result) must point
  // at the member's DV_SITE statement, and the member's own line at its DV_LOG statement.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(lines[i].text, expected[i].text);
    EXPECT_EQ(lines[i].file, expected[i].file);
    const std::string statement = sourceLine(lines[i].file, lines[i].line);
    // The named source line only has to contain the expected statement, so indentation and
    // trailing text do not matter.
    EXPECT_NE(statement.find(expected[i].statement), std::string::npos)
        << lines[i].file << ":" << lines[i].line << " holds: " << statement;
  }
}

TEST_F(FacadeTest, MembersCalledBeforeInitialisationFailWithALineAndTouchNoChannel) {
  Facade f;
  dvdm_test::CallLogTail log;
  EXPECT_EQ(f.getCompanyID("C1"), kNone);
  EXPECT_EQ(f.getCompanyNo(3), QString());
  EXPECT_EQ(log.texts(), (Texts{"Enter Function : getCompanyID",
                                "queryCompanyTableByCompanyNo Error : pbrpc::RpcChannel is NULL",
                                "Leave Function : getCompanyID", "Enter Function : getCompanyNo",
                                "queryCompanyTableByCompanyID Error : pbrpc::RpcChannel is NULL",
                                "Leave Function : getCompanyNo"}));
  // Before initialisation neither look-up reaches the service; the channel-null error is logged
  // instead.
  EXPECT_TRUE(standin().control().Calls().empty());
}

TEST_F(FacadeTest, TheTransferLibrarysLinesReachTheHubClientsLogWithTheirPriority) {
  Facade f;
  knows(0, 21, 0, 5);
  ASSERT_EQ(f.initDataMgr(channel_.get(), channel_.get(), "t", "u", "C1", 10000), INIT_SUCCESS);
  auto channel = boost::make_shared<pbrpc::RpcChannel>(client_.get(), standin().address());
  // The transfer library refuses an empty remote path with an error line (300).
  EXPECT_NE(ferryclient_data::Upload(channel, "", "/tmp", false, {}, nullptr, nullptr), 0);
  std::ifstream in("hubclient.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[ERROR] - remoteFileName is empty"), std::string::npos) << text;
}

TEST_F(FacadeTest, DestroyingTheFacadeWaitsForACallInFlightAndEndsTheTransferLibrary) {
  knows(0, 21, 0, 5);
  // AnalyzeImage answers 700 ms late, so the call is still in flight when the facade is deleted.
  ASSERT_GT(standin().control().Delay(standin::Method(&dm::DataMgrServices::AnalyzeImage), 700), 0);
  std::atomic<int> completions{0};
  auto* f = new Facade;
  ASSERT_EQ(f->initDataMgr(channel_.get(), channel_.get(), "t", "probe user", "C1", 10000),
            INIT_SUCCESS);
  f->analyzeProbe(&completions);
  EXPECT_EQ(f->asyncCalls()->inFlight(), 1);
  delete f;
  // delete blocks until the delayed completion has run, so the counter is already 1 when it
  // returns.
  EXPECT_EQ(completions.load(), 1) << "the completion came after the facade had gone";

  auto channel = boost::make_shared<pbrpc::RpcChannel>(client_.get(), standin().address());
  // Once the facade is gone, the transfer library answers an upload with FTP_ERROR_UNKNOWN.
  EXPECT_EQ(ferryclient_data::Upload(channel, "up/x", "/tmp", false, {}, nullptr, nullptr),
            FTP_ERROR_UNKNOWN);
}

TEST_F(FacadeTest, ACompletionLaterThanTheDestructorsBoundLeavesTheGoneFacadeAlone) {
  knows(0, 21, 0, 5);
  // The answer is delayed 1500 ms of real time, far beyond the moment the fake clock passes the
  // destructor's bound.
  ASSERT_GT(standin().control().Delay(standin::Method(&dm::DataMgrServices::AnalyzeImage), 1500),
            0);
  std::atomic<int> completions{0};
  auto* f = new Facade;
  ASSERT_EQ(f->initDataMgr(channel_.get(), channel_.get(), "t", "probe user", "C1", 10000),
            INIT_SUCCESS);
  f->analyzeProbe(&completions);
  // Kept so the in-flight count can still be read after the facade is deleted.
  auto calls = f->asyncCalls();

  dvcommon::FakeClock clock;
  {
    dvcommon::ScopedClock scoped(&clock);
    std::thread advancer([&clock] {
      // Waits until the destructor is blocked on the fake clock, so the 16 s advance lands while
      // it waits and makes it give up.
      ASSERT_TRUE(clock.waitForBlocked(1, testsupport::kEventWait));
      clock.advance(std::chrono::seconds(16));
    });
    delete f;  // returns once the fake 16 s have passed, the call still in flight
    advancer.join();
  }
  EXPECT_EQ(calls->inFlight(), 1);
  EXPECT_TRUE(testsupport::WaitFor([&] { return calls->inFlight() == 0; }))
      << calls->inFlight() << " in flight";
  // When the late completion arrives after the facade is gone, it must not run the facade's
  // completion, so the counter stays 0.
  EXPECT_EQ(completions.load(), 0);
}

struct ConfigCase {
  const char* name;
  const char* here;    // convert.cfg of the current folder (null: none)
  const char* parent;  // convert.cfg of its parent
  bool expect;
  const char* from;
  const char* to;
};

// convert.cfg in the current folder is used before the parent's. A file whose "to" is empty turns
// conversion off but still yields its "from". With no file both texts are empty.
TEST_F(FacadeTest, ConvertCfgOfTheCurrentFolderWinsAndNeedsBothTexts) {
  const std::vector<ConfigCase> cases = {
      {"current folder first", "[ConvertParam]\nfrom=/srv/data\nto=/mnt/data\n",
       "[ConvertParam]\nfrom=/x\nto=/y\n", true, "/srv/data", "/mnt/data"},
      {"else the parent", nullptr, "[ConvertParam]\nfrom=/x\nto=/y\n", true, "/x", "/y"},
      {"an empty to", "[ConvertParam]\nfrom=/srv/data\nto=\n", nullptr, false, "/srv/data", ""},
      {"no file", nullptr, nullptr, false, "", ""},
  };
  const QString home = QDir::currentPath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(QDir(tmp.path()).mkdir("child"));
    auto put = [](const QString& path, const char* text) {
      if (!text) return;
      std::ofstream(path.toStdString()) << text;
    };
    put(tmp.path() + "/child/convert.cfg", c.here);
    put(tmp.path() + "/convert.cfg", c.parent);
    // The facade reads convert.cfg when it is built, so the child folder is current only for the
    // constructor. The old folder is restored before the checks and before the temporary folder is
    // removed.
    ASSERT_TRUE(QDir::setCurrent(tmp.path() + "/child"));
    std::unique_ptr<Facade> f(new Facade);
    QDir::setCurrent(home);
    EXPECT_EQ(f->pathConvert(), c.expect);
    EXPECT_EQ(f->convertFrom(), QString(c.from));
    EXPECT_EQ(f->convertTo(), QString(c.to));
  }
}

// Channels to appliances through the real hub client: a hub stand-in, and
// two storage appliances that accept only their own token.
TEST_F(FacadeTest, NewChannelTellsEachOfTheHubClientsFiveAnswersApart) {
  // The storage process accepts only the token set here.
  standin::StandinProcess hub({"hub"});
  standin::StandinProcess storage({"storage"}, {"--set", "storage.token=tok-storage-7"});
  ASSERT_TRUE(hub.Start());
  ASSERT_TRUE(storage.Start());
  knows(0, 21, 0, 5);
  Facade f;
  f.initDataMgr(channel_.get(), channel_.get(), "tok-storage-7", "u", "C1", 10000);

  struct Step {
    const char* name;
    std::string address;
    const char* token;  // the facade's token from this step on
    const char* line;
    bool channel;
  };
  // Port 1 on the loopback refuses every connection.
  const std::vector<Step> steps = {
      {"before the hub client runs", storage.address(), "tok-storage-7",
       "Not Call StartHubClient Server!", false},
      {"the appliance takes the token", storage.address(), "tok-storage-7",
       "hubclient::NewChannel Successed!", true},
      {"the hub server's own address", hub.address(), "tok-storage-7",
       "Address is same to StartHubClient!", true},
      {"nobody listens", "127.0.0.1:1", "tok-storage-7", "Connect Server Failed!", false},
      {"the appliance refuses the token", storage.address(), "tok-wrong-9",
       "Token Authentication Failure!", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (std::string(s.line) == "hubclient::NewChannel Successed!") {
      // The hub client starts only at the second step, so the first step sees it not running.
      // Later steps reuse it.
      ASSERT_TRUE(hubclient::StartHubClient(hub.address(), nullptr));
    }
    if (std::string(s.token) != "tok-storage-7") {
      // The storage channel from the second step is released and the facade re-initialised with
      // the wrong token, so this NewChannel must authenticate afresh.
      hubclient::ReleaseChannel(storage.address());
      f.initDataMgr(channel_.get(), channel_.get(), s.token, "u", "C1", 10000);
    }
    dvdm_test::CallLogTail log;
    boost::shared_ptr<pbrpc::RpcChannel> ch = f.newChannel(QString::fromStdString(s.address));
    EXPECT_EQ(static_cast<bool>(ch), s.channel);
    EXPECT_EQ(log.texts(), Texts{s.line});
    if (std::string(s.line) == "Address is same to StartHubClient!") {
      // Asking for the hub server's own address returns the hub client's current channel.
      EXPECT_EQ(ch, hubclient::GetCurrentChannelExt());
    }
  }
  hubclient::EndHubClient();
  const std::string logged = dvdm_test::readLogFile();
  // Neither token reaches the log file, whether it was accepted or refused.
  EXPECT_EQ(logged.find("tok-storage-7"), std::string::npos);
  EXPECT_EQ(logged.find("tok-wrong-9"), std::string::npos);
}

}  // namespace
