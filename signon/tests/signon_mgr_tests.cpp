// The sign-on manager against a stand-in hub, account and permit service in
// one real process: the login and logout result tables with their signals,
// state and traces, the automatic choice of organisation, the appliance and
// organisation records, and the SessionBlock as programs below the host see
// it (read by a grandchild process, byte for byte).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QSignalSpy>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dvcommon/MaskSecret.h"
#include "sessionblock/SessionBlock.h"
#include "signon/KitLook.h"
#include "signon_test_support.h"
#include "testsupport/child_process.h"

namespace {

using namespace signontest;

// A program run to its end with its standard output captured.
struct RunResult {
  int status = -1;
  std::string out;
};

// A program of the build as a child process, with a pipe to its standard
// input and one from its standard output.
class Child {
 public:
  // Starts the child at once; argv[0] is only a program name, turned into a full path by BinPath,
  // and input=true opens the pipe to its standard input that finish() later closes.
  explicit Child(std::vector<std::string> args) {
    testsupport::ChildOptions options;
    options.argv = std::move(args);
    options.argv[0] = testsupport::BinPath(options.argv[0]);
    options.input = true;
    child_.Start(options);
  }

  pid_t pid() const { return child_.pid(); }

  // The next line of its output, or "" after timeoutMs or at its end.
  std::string line(int timeoutMs = testsupport::kEventWaitMs) {
    // value_or("") turns both a timeout and the end of the output into an empty string, so a
    // caller cannot tell either from an empty line.
    return child_.ReadLine(testsupport::Stream::kStdout, timeoutMs).value_or("");
  }

  // Closes its input, waits for it and returns the output not read yet.
  RunResult finish() {
    RunResult run;
    // Finish waits up to kEventWaitMs and its exit code becomes status; ReadRest with a zero
    // timeout takes only what the child has already written.
    run.status = child_.Finish(testsupport::kEventWaitMs).code;
    run.out = child_.ReadRest(testsupport::Stream::kStdout, 0);
    return run;
  }

 private:
  testsupport::ChildProcess child_;
};

// "KEY value" lines of a probe's output.
std::map<std::string, std::string> fields(const std::string& out) {
  // Maps each line to key and rest: "OWNER 4711" gives OWNER → "4711", and a line with no space
  // gives the whole line → "". A repeated key keeps its last value.
  std::map<std::string, std::string> map;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    map[line.substr(0, space)] =
        space == std::string::npos ? std::string() : line.substr(space + 1);
  }
  return map;
}

// The 1024 bytes of this process's block.
std::string ownBlock() {
  // The block is looked up by this process's pid; an empty string comes back when there is no
  // block or it cannot be mapped, so comparisons with expectedBlock fail visibly instead of
  // crashing.
  const int fd = ::shm_open(sessionblock::shmName(::getpid()).c_str(), O_RDONLY, 0);
  if (fd < 0) return std::string();
  std::string bytes(sessionblock::kBlockSize, '\0');
  // The descriptor is closed right after mapping; under POSIX the mapping stays valid until
  // munmap.
  void* view = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) return std::string();
  // Copies the bytes out so that the result does not change when the manager rewrites the block
  // later.
  std::memcpy(&bytes[0], view, bytes.size());
  ::munmap(view, bytes.size());
  return bytes;
}

// The block that the four texts and the switch should give, built by hand.
std::string expectedBlock(const std::string& reserved, const std::string& update,
                          const std::string& user, const std::string& token, uint32_t autoUpdate) {
  // The layout is four 128-byte text slots at offsets 0, 128, 256 and 384 (reserved, update, user,
  // token), the switch in bytes 512 to 515, and zeros everywhere else.
  std::string bytes(1024, '\0');
  const std::string* texts[] = {&reserved, &update, &user, &token};
  for (int i = 0; i < 4; ++i)
    bytes.replace(i * 128, std::min<size_t>(texts[i]->size(), 127), texts[i]->substr(0, 127));
  // The switch is written least significant byte first: 0x01020304 gives the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[512 + i] = static_cast<char>((autoUpdate >> (8 * i)) & 0xff);
  return bytes;
}

// Two lowercase digits per byte, high nibble first (0x1f gives "1f"), so a failed comparison of
// binary blocks prints something readable.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class SignonMgrTest : public SignonStandinTest {
 protected:
  void SetUp() override {
    SignonStandinTest::SetUp();
    // Remembers how long the shared trace file is now, so traceSince() returns only what this test
    // appended.
    traceStart_ = readFile("QtLog.txt").size();
  }

  void TearDown() override {
    // A test that stopped the client leaves the hub client's login behind:
    // start it again so that the logout clears it.
    if (!hubclient::GetCurrentChannel()) {
      hubclient::EndHubClient();
      if (!standin().running()) standin().Start(standin().port());
      hubclient::StartHubClient(standin().address(),
                                boost::shared_ptr<hubclient::ConnectionEventHandler>());
    }
    SignonStandinTest::TearDown();
  }

  std::string traceSince() {
    const std::string all = readFile("QtLog.txt");
    // If the file has not grown past the start, the result is empty.
    return traceStart_ < all.size() ? all.substr(traceStart_) : std::string();
  }

  // A member with one membership of company C1.
  void setPlainMember(const std::string& no, const std::string& uid) {
    // The member's current company is C1, and it has the single membership C1 with type 1.
    setMember(no, memberAnswer(uid, "Name of " + uid, "C1", "Company 1", {{"C1", "Company 1", 1}}));
  }

  size_t traceStart_ = 0;
};

TEST_F(SignonMgrTest, SessionBlockAfterInitHoldsTheAddressesAndTheSwitch) {
  // The arguments are the reserved address, the update address, the auto-update switch and the
  // channel; no login has happened yet, so the user and token slots stay empty.
  mgr()->initSignonMgr("", "10.0.0.5:12324", 1, "");
  EXPECT_EQ(hex(ownBlock()), hex(expectedBlock("", "10.0.0.5:12324", "", "", 1)));

  // One block per process, owner-only, 1024 bytes, under the shared name.
  const std::string path = "/dev/shm/" + sessionblock::blockName(::getpid());
  // Checks the naming rule against a fixed expected name for pid 4712.
  EXPECT_EQ(sessionblock::blockName(4712), "axvszqxdnrtzrlfhakvac4712");
  EXPECT_EQ(fileMode(path), 0600u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1024);

  // The reader API sees the same.
  sessionblock::SessionData data;
  ASSERT_TRUE(sessionblock::readSessionBlock(::getpid(), &data));
  EXPECT_EQ(data.updateAddress, "10.0.0.5:12324");
  EXPECT_EQ(data.autoUpdate, 1);
  EXPECT_EQ(data.ownerPid, ::getpid());
  // A pid with no block reads as false.
  EXPECT_FALSE(sessionblock::readSessionBlock(999999999, &data));
}

TEST_F(SignonMgrTest, LoginWritesUserAndTokenAndLogoutLeavesThemInTheBlock) {
  setPlainMember("alice", "uid-alice");
  ASSERT_GE(control().Respond(kLogin, loginAnswer(0, "tok-alice-5f3a9c"), {{"username", "alice"}}),
            0);
  mgr()->initSignonMgr("res", "10.0.0.5:12324", 0, "chan");

  QSignalSpy regist(mgr(), &CSignonMgr::reqRegistRequest);
  QSignalSpy logined(mgr(), &CSignonMgr::reqInitLogined);
  QSignalSpy halvoData(mgr(), &CSignonMgr::reqInitHalvoData);
  QSignalSpy logout1(mgr(), &CSignonMgr::reqLogout1);
  // A successful login leaves the error text as it was.
  QString error = "untouched";
  ASSERT_EQ(mgr()->userLogin("alice", "pw-a", error), 0);
  EXPECT_EQ(error, "untouched");
  ASSERT_EQ(regist.count(), 1);
  // reqRegistRequest fires once per userLogin with false; the failure cases below expect it too.
  EXPECT_EQ(regist.at(0).at(0).toBool(), false);
  EXPECT_EQ(logined.count(), 1);
  EXPECT_EQ(halvoData.count(), 1);
  EXPECT_TRUE(mgr()->isUserLogin());
  EXPECT_EQ(mgr()->getToken(), "tok-alice-5f3a9c");
  EXPECT_EQ(mgr()->getPassword(), "pw-a");
  EXPECT_EQ(mgr()->getCurUser().id, "uid-alice");
  EXPECT_EQ(mgr()->getUserInfo().curCompany.id, "C1");
  // The user slot gets the member's uid (uid-alice), not the name typed at login.
  EXPECT_EQ(hex(ownBlock()),
            hex(expectedBlock("res", "10.0.0.5:12324", "uid-alice", "tok-alice-5f3a9c", 0)));

  // The token is traced masked only; the password not at all.
  const std::string trace = traceSince();
  // The trace must hold the masked token and never the raw token or the password.
  EXPECT_NE(trace.find("FUNC---Login Token:" + dvcommon::maskSecret("tok-alice-5f3a9c")),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("CDvProxyMgr::userLogin[In]"), std::string::npos);
  EXPECT_NE(trace.find("CDvProxyMgr::UserLogin[Out]"), std::string::npos);
  EXPECT_EQ(trace.find("tok-alice-5f3a9c"), std::string::npos);
  EXPECT_EQ(trace.find("pw-a"), std::string::npos);

  ASSERT_EQ(mgr()->userLogout(), 0);
  EXPECT_EQ(logout1.count(), 1);
  EXPECT_FALSE(mgr()->isUserLogin());
  EXPECT_TRUE(mgr()->getToken().isEmpty());
  EXPECT_EQ(mgr()->getCurUser(), DvCommonName());
  EXPECT_EQ(calls(kLogout), 1u);
  EXPECT_EQ(traceSince().find("tok-alice-5f3a9c"), std::string::npos);
  // The block keeps the last login until the next rewrite...
  EXPECT_EQ(hex(ownBlock()),
            hex(expectedBlock("res", "10.0.0.5:12324", "uid-alice", "tok-alice-5f3a9c", 0)));
  // ...which empties the user and the token.
  mgr()->initSignonMgr("res", "10.0.0.5:12324", 0, "chan");
  EXPECT_EQ(hex(ownBlock()), hex(expectedBlock("res", "10.0.0.5:12324", "", "", 0)));
}

TEST_F(SignonMgrTest, FailedLoginsChangeNothing) {
  setPlainMember("alice", "uid-alice");
  ASSERT_TRUE(permit().addAccount("carol", "right-pw", ""));
  struct Case {
    const char* name;
    int serverResult;  // -1: no rule
    const char* user;
    const char* password;
    int expected;
  };
  const Case cases[] = {
      {"wrong user name", 1, "u1", "pw", 1},
      {"wrong password (rule)", 2, "u2", "pw", 2},
      {"wrong password (account)", -1, "carol", "wrong-pw", 2},
      {"already logged in", 3, "u3", "pw", 3},
      {"phone not bound", 5, "u5", "pw", 5},
      {"other server result", 42, "u42", "pw", 42},
  };
  mgr()->initSignonMgr("", "h:12324", 1, "");
  // No failed login may replace the password kept from before.
  const QString passwordBefore = mgr()->getPassword();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serverResult >= 0) {
      ASSERT_GE(control().Respond(kLogin, loginAnswer(c.serverResult), {{"username", c.user}}), 0);
    }
    // Taken again in each pass, so each case must leave the block as it found it.
    const std::string before = ownBlock();
    QSignalSpy regist(mgr(), &CSignonMgr::reqRegistRequest);
    QSignalSpy logined(mgr(), &CSignonMgr::reqInitLogined);
    QString error;
    EXPECT_EQ(mgr()->userLogin(c.user, c.password, error), c.expected);
    EXPECT_EQ(regist.count(), 1);
    EXPECT_EQ(logined.count(), 0);
    EXPECT_FALSE(mgr()->isUserLogin());
    EXPECT_TRUE(mgr()->getToken().isEmpty());
    EXPECT_EQ(mgr()->getPassword(), passwordBefore);
    EXPECT_EQ(ownBlock(), before);
    // Each failure traces its code under the hubclient::Login Error record.
    EXPECT_NE(traceSince().find("FUNC---hubclient::Login Error:" + std::to_string(c.expected)),
              std::string::npos);
  }
  // The Login-token record is written whatever the result.
  EXPECT_NE(traceSince().find("FUNC---Login Token:...(0)"), std::string::npos);

  // The call itself fails: 99.
  ASSERT_GE(control().Fail(kLogin, "hub store offline", {{"username", "u99"}}), 0);
  QString error;
  EXPECT_EQ(mgr()->userLogin("u99", "pw", error), 99);
  EXPECT_FALSE(mgr()->isUserLogin());

  // Another user logged in on the client: 97, and the first login stays.
  ASSERT_EQ(mgr()->userLogin("alice", "pw", error), 0);
  const QString token = mgr()->getToken();
  const std::string before = ownBlock();
  // With alice logged in, a login as bob returns 97 and keeps alice's token, password and block.
  EXPECT_EQ(mgr()->userLogin("bob", "pw", error), 97);
  EXPECT_TRUE(mgr()->isUserLogin());
  EXPECT_EQ(mgr()->getToken(), token);
  EXPECT_EQ(mgr()->getPassword(), "pw");
  EXPECT_EQ(ownBlock(), before);
}

// dave has no member answer: the login itself gives 0 and a token, but reqInitHalvoData is not
// emitted and the block is not written.
TEST_F(SignonMgrTest, FailedLookupAfterLoginKeepsTheLoginButNotTheBlock) {
  // No answer for the member: the look-up fails.
  mgr()->initSignonMgr("", "h:12324", 1, "");
  const std::string before = ownBlock();
  QSignalSpy halvoData(mgr(), &CSignonMgr::reqInitHalvoData);
  QString error;
  ASSERT_EQ(mgr()->userLogin("dave", "pw", error), 0);
  EXPECT_TRUE(mgr()->isUserLogin());
  EXPECT_FALSE(mgr()->getToken().isEmpty());
  EXPECT_EQ(halvoData.count(), 0);
  EXPECT_EQ(ownBlock(), before);
  EXPECT_NE(traceSince().find("FUNC---getUserName Error:1"), std::string::npos);
}

TEST_F(SignonMgrTest, AdoptedTokenOf200BytesIsCutToItsSlot) {
  setPlainMember("alice", "uid-alice");
  // The switch has four distinct bytes so that their order in the block can be checked.
  mgr()->initSignonMgr("", "h:12324", 0x01020304, "");
  std::string token;
  // A 200-byte token of A to Z repeated, longer than the 127 bytes a slot holds.
  for (int i = 0; i < 200; ++i) token += static_cast<char>('A' + i % 26);
  QSignalSpy logined(mgr(), &CSignonMgr::reqInitLogined);
  // The two-string overload takes a token without calling the hub's login, emits no reqInitLogined
  // and leaves isUserLogin false, yet it keeps the whole token and writes the user and the token
  // into the block.
  EXPECT_EQ(mgr()->userLogin(std::string("alice"), token), 0);
  EXPECT_EQ(logined.count(), 0);
  EXPECT_FALSE(mgr()->isUserLogin());
  EXPECT_EQ(mgr()->getToken().toStdString(), token);
  EXPECT_EQ(calls(kLogin), 0u);

  const std::string block = ownBlock();
  EXPECT_EQ(block.substr(384, 127), token.substr(0, 127));
  EXPECT_EQ(block[511], '\0');
  EXPECT_EQ(hex(block.substr(512, 4)), "04030201");
  EXPECT_EQ(hex(block), hex(expectedBlock("", "h:12324", "uid-alice", token, 0x01020304)));
  sessionblock::SessionData data;
  ASSERT_TRUE(sessionblock::readSessionBlock(::getpid(), &data));
  EXPECT_EQ(data.token, token.substr(0, 127));
  EXPECT_EQ(data.autoUpdate, 0x01020304);

  // A token adopted for a member the service does not know: 0, the token
  // is kept, the block is not rewritten.
  EXPECT_EQ(mgr()->userLogin(std::string("ghost"), std::string("tok-ghost")), 0);
  EXPECT_EQ(mgr()->getToken(), "tok-ghost");
  EXPECT_EQ(ownBlock(), block);
}

TEST_F(SignonMgrTest, LogoutWithTheClientStoppedAnswers99AndKeepsTheLoginFlag) {
  setPlainMember("alice", "uid-alice");
  QString error;
  ASSERT_EQ(mgr()->userLogin("alice", "pw", error), 0);
  // With the hub client ended, logout returns 99 and still emits reqLogout1 and clears the token
  // and user, but isUserLogin stays true; TearDown then restarts the client.
  hubclient::EndHubClient();
  QSignalSpy logout1(mgr(), &CSignonMgr::reqLogout1);
  EXPECT_EQ(mgr()->userLogout(), 99);
  EXPECT_EQ(logout1.count(), 1);
  EXPECT_TRUE(mgr()->getToken().isEmpty());
  EXPECT_TRUE(mgr()->getCurUser().id.isEmpty());
  EXPECT_TRUE(mgr()->isUserLogin());
  // The member's companies and the password stay.
  EXPECT_EQ(mgr()->getPassword(), "pw");
  EXPECT_EQ(mgr()->getUserInfo().companies.size(), 1);
}

TEST_F(SignonMgrTest, LogoutWhileTheHubIsDownEndsTheLoginLocally) {
  setPlainMember("alice", "uid-alice");
  QString error;
  ASSERT_EQ(mgr()->userLogin("alice", "pw", error), 0);
  standin().Stop();
  QSignalSpy logout1(mgr(), &CSignonMgr::reqLogout1);
  // The client runs; its logout call fails and the client drops the login
  // all the same (0).
  EXPECT_EQ(mgr()->userLogout(), 0);
  EXPECT_EQ(logout1.count(), 1);
  EXPECT_FALSE(mgr()->isUserLogin());
  EXPECT_TRUE(mgr()->getToken().isEmpty());
  ASSERT_TRUE(standin().Start(standin().port()));
}

TEST_F(SignonMgrTest, AutomaticOrganisationChoice) {
  struct Case {
    const char* name;
    std::vector<Membership> orgs;
    bool found;
    const char* companyId;
    const char* companyName;
  };
  // The order tested: a type 0 membership wins over earlier type 1 ones; else a type 1 that is not
  // RX000000; else the first RX000000 (Root A); only other types, or none, give false.
  const Case cases[] = {
      {"type 0 first",
       {{"RX000000", "Root", 1}, {"C2", "Two", 1}, {"C3", "Three", 0}},
       true,
       "C3",
       "Three"},
      {"type 1 not the root", {{"RX000000", "Root", 1}, {"C2", "Two", 1}}, true, "C2", "Two"},
      {"only the root",
       {{"RX000000", "Root A", 1}, {"RX000000", "Root B", 1}},
       true,
       "RX000000",
       "Root A"},
      {"other types only", {{"C4", "Four", 2}, {"C5", "Five", 7}}, false, "", ""},
      {"no memberships", {}, false, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new member name per case so each case has its own member answer.
    const std::string user = "member" + std::to_string(n++);
    setMember(user, memberAnswer(user, user, "", "", c.orgs));
    // Adopts a token for the member, which fetches its memberships without a hub login.
    ASSERT_EQ(mgr()->userLogin(user, std::string("tok")), 0);
    OrgInfo out;
    out.title = "untouched";
    EXPECT_EQ(mgr()->autoChooseOrg(out), c.found);
    if (c.found) {
      EXPECT_EQ(out.company.id, c.companyId);
      EXPECT_EQ(out.company.name, c.companyName);
      EXPECT_EQ(out.title, "engineer");
      EXPECT_EQ(out.department.id, QString("D-") + c.companyId);
    } else {
      EXPECT_EQ(out.title, "untouched");
      EXPECT_EQ(out.orgType, -1);
    }
  }
}

TEST_F(SignonMgrTest, OrganisationAndApplianceRecords) {
  setMember("erin", memberAnswer("erin", "Erin", "C2", "B",
                                 {{"C1", "A", 1}, {"C2", "B", 1}, {"C1", "A2", 0}}));
  ASSERT_EQ(mgr()->userLogin(std::string("erin"), std::string("tok")), 0);
  // getOrgName gives the first membership with that id and -1 as first field, and an empty name
  // for an unknown id.
  EXPECT_EQ(mgr()->getOrgName("C1"), DvCommonName(-1, "A", "C1"));
  EXPECT_EQ(mgr()->getOrgName("none"), DvCommonName());
  // setCurrentOrg takes the last membership with the id (A2), and an unknown id leaves the current
  // company; the first argument has no effect seen here.
  mgr()->setCurrentOrg("ignored", "C1");
  EXPECT_EQ(mgr()->getUserInfo().curCompany, DvCommonName(-1, "A2", "C1"));  // the last match
  mgr()->setCurrentOrg("ignored", "none");
  EXPECT_EQ(mgr()->getUserInfo().curCompany, DvCommonName(-1, "A2", "C1"));

  QMap<QString, QList<HalvoInfo>> data;
  // Three appliances for C1, two of them under the id H1, to tell first-match lookups from
  // last-match ones.
  data["C1"] = {HalvoInfo{DvCommonName(0, "h", "x"), DvCommonName(-1, "Cluster 1", "H1")},
                HalvoInfo{DvCommonName(1, "h", "y"), DvCommonName(-1, "Cluster 2", "H2")},
                HalvoInfo{DvCommonName(0, "h", "z"), DvCommonName(-1, "Cluster 1 again", "H1")}};
  mgr()->setHalvoData(data);
  mgr()->setHalvoList("C1");
  // A company missing from the data leaves the list set from C1.
  mgr()->setHalvoList("unknown");  // keeps the list
  EXPECT_EQ(mgr()->getHalvoInfoList().size(), 3);
  // getHalvoList gives the second name of each entry in list order, duplicates included.
  EXPECT_EQ(
      mgr()->getHalvoList(),
      (QList<DvCommonName>{DvCommonName(-1, "Cluster 1", "H1"), DvCommonName(-1, "Cluster 2", "H2"),
                           DvCommonName(-1, "Cluster 1 again", "H1")}));
  HalvoInfo out;
  out.halvo.name = "untouched";
  // A miss returns false and leaves out as it was; a hit copies the first entry with that id.
  EXPECT_FALSE(mgr()->getHalvoInfo("H9", out));
  EXPECT_EQ(out.halvo.name, "untouched");
  ASSERT_TRUE(mgr()->getHalvoInfo("H1", out));
  EXPECT_EQ(out.halvo.name, "Cluster 1");  // the first match
  // setCurrHalvo takes the last entry with the id, and an unknown id leaves the current one.
  mgr()->setCurrHalvo("H1");
  EXPECT_EQ(mgr()->getCurrHalvo().halvo.name, "Cluster 1 again");  // the last match
  mgr()->setCurrHalvo("H9");
  EXPECT_EQ(mgr()->getCurrHalvo().halvo.name, "Cluster 1 again");
  // After the data is emptied, C1 is no longer found, so the list from before stays.
  mgr()->setHalvoData({});
  mgr()->setHalvoList("C1");
  EXPECT_EQ(mgr()->getHalvoInfoList().size(), 3);
}

TEST_F(SignonMgrTest, SettingsAndLook) {
  // The values before any UI setting: element flag 3, model 1.
  EXPECT_EQ(mgr()->getElementFlag(), 3);
  EXPECT_EQ(mgr()->getModel(), 1);
  // The arguments are the icon, the title, the skin, automatic choice of organisation and choice
  // of appliance; the background image is not set here and stays empty.
  mgr()->initUISetting("/icons/app.png", "Title", "/skins/blue.png", true, false);
  EXPECT_EQ(mgr()->getLogIcon(), "/icons/app.png");
  EXPECT_EQ(mgr()->getSkin(), "/skins/blue.png");
  EXPECT_EQ(mgr()->getTitle(), "Title");
  EXPECT_TRUE(mgr()->getBackGroundImage().isEmpty());
  EXPECT_TRUE(mgr()->isAutoSetOrg());
  EXPECT_FALSE(mgr()->isChooseHalvo());
  // The kit's windows draw the same look.
  EXPECT_EQ(signonkit::kitLook().skin, "/skins/blue.png");
  EXPECT_EQ(signonkit::kitLook().logIcon, "/icons/app.png");
  mgr()->initSignonMgr("r", "u", 0, "channel-7");
  EXPECT_EQ(mgr()->getChannelCom(), "channel-7");
  QSignalSpy regist(mgr(), &CSignonMgr::reqRegistRequest);
  mgr()->registRequest(true);
  ASSERT_EQ(regist.count(), 1);
  EXPECT_TRUE(regist.at(0).at(0).toBool());
  // Sets the look back to empty strings with the two switches reversed.
  mgr()->initUISetting("", "", "", false, true);
}

TEST_F(SignonMgrTest, GrandchildFindsTheBlockThroughItsParent) {
  setPlainMember("alice", "uid-alice");
  mgr()->initSignonMgr("reserved:1", "10.1.2.3:12324", 1, "ch");
  ASSERT_EQ(mgr()->userLogin(std::string("alice"), std::string("tok-grand-42")), 0);
  const std::string expected =
      expectedBlock("reserved:1", "10.1.2.3:12324", "uid-alice", "tok-grand-42", 1);

  // The probe's child reads: its own process and its parent have no block,
  // the test's process (its grandparent) has.
  Child probe({"sessionblock_probe", "child"});
  ASSERT_GT(probe.pid(), 0);
  const RunResult run = probe.finish();
  // The probe must exit with 0; its output is printed on failure.
  ASSERT_EQ(run.status, 0) << run.out;
  auto f = fields(run.out);
  EXPECT_EQ(f["OWNER"], std::to_string(::getpid()));
  EXPECT_NE(f["SELF"], std::to_string(::getpid()));
  EXPECT_NE(f["PARENT"], std::to_string(::getpid()));
  EXPECT_EQ(f["CHILD"], f["SELF"]);
  EXPECT_EQ(f["RESERVED"], "reserved:1");
  EXPECT_EQ(f["UPDATE"], "10.1.2.3:12324");
  EXPECT_EQ(f["USER"], "uid-alice");
  EXPECT_EQ(f["TOKEN"], "tok-grand-42");
  EXPECT_EQ(f["SWITCH"], "1");
  // RAW is the reader's whole block in hex and must match the hand-built block byte for byte.
  EXPECT_EQ(f["RAW"], hex(expected));

  // A direct child finds it through its parent too.
  Child direct({"sessionblock_probe", "read"});
  auto d = fields(direct.finish().out);
  EXPECT_EQ(d["OWNER"], std::to_string(::getpid()));
  EXPECT_EQ(d["RAW"], hex(expected));
}

TEST_F(SignonMgrTest, BlockGoesWithTheProcessThatCreatedIt) {
  // The owner program creates a block from its arguments (reserved, update address, switch,
  // channel) and reports "READY <pid>".
  Child owner({"sessionblock_owner", "r", "host:12324", "1", "c"});
  const std::string ready = owner.line();
  // rfind at position 0 tests for the "READY " prefix; substr(6) then skips those six characters.
  ASSERT_EQ(ready.rfind("READY ", 0), 0u) << ready;
  const pid_t pid = static_cast<pid_t>(std::stol(ready.substr(6)));
  EXPECT_EQ(pid, owner.pid());
  EXPECT_EQ(fileMode("/dev/shm/" + sessionblock::blockName(pid)), 0600u);
  sessionblock::SessionData data;
  ASSERT_TRUE(sessionblock::readSessionBlock(pid, &data));
  EXPECT_EQ(data.updateAddress, "host:12324");
  EXPECT_EQ(data.reservedAddress, "r");
  // Once the owner has ended, its block can no longer be read, while this process's block is
  // unaffected.
  EXPECT_EQ(owner.finish().status, 0);
  EXPECT_FALSE(sessionblock::readSessionBlock(pid, &data));
  // This process's block stays.
  EXPECT_TRUE(sessionblock::readSessionBlock(::getpid(), &data));
}

}  // namespace
