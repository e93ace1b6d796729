// User, application and appliance logins and logouts against the hub
// stand-in, the results they pass through and what they log.
#include <cstdlib>
#include <fstream>

#include "test_support.h"

namespace {

using namespace hubtest_support;

class Logins : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ASSERT_TRUE(StartFull());
  }
};

TEST_F(Logins, ServerResultsPassThroughUnchanged) {
  const struct {
    const char* user;
    int result;
  } refusals[] = {{"bob", 1}, {"carol", 2}, {"dave", 3}, {"erin", 5}, {"frank", 42}};
  for (const auto& r : refusals) {
    // Each scripted answer is matched on the request's username field, so every user gets its own
    // code.
    ASSERT_GT(control().Respond(kLogin, LoginAnswer(r.result, ""), {{"username", r.user}}), 0);
  }
  for (const auto& r : refusals) {
    std::string token = "unchanged";
    EXPECT_EQ(hubclient::Login(r.user, "pw", token), r.result) << r.user;
    EXPECT_EQ(token, "unchanged") << r.user;
  }

  std::string token;
  EXPECT_EQ(hubclient::Login("alice", "s3cret", token), 0);
  // rfind with position 0 only matches at the start, so this checks that the token begins with
  // "hubtok-".
  EXPECT_EQ(token.rfind("hubtok-", 0), 0u) << "the stand-in's token: " << token;
  auto reqs = control().Requests<hubserver::LoginReq>(kLogin);
  // There are six requests: the five refusals and alice's. A refused login leaves the client free
  // to try the next user.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs.back().username(), "alice");
  EXPECT_EQ(reqs.back().password(), "s3cret");
}

// Once alice is in, logging her in again answers 0 without a call and leaves the token as it was.
// A different user gets 97, and so do application logins and logouts, with no call made.
TEST_F(Logins, SameUserTwiceAnswersWithoutACallAndOthersGet97) {
  std::string token;
  ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
  std::string again = "unchanged";
  EXPECT_EQ(hubclient::Login("alice", "pw", again), 0);
  EXPECT_EQ(again, "unchanged");
  EXPECT_EQ(hubclient::Login("bob", "pw", again), 97);
  EXPECT_EQ(hubclient::LoginMap("t", "app"), 97);
  EXPECT_EQ(hubclient::LogoutMap(token, "app"), 97);
  EXPECT_EQ(control().Calls(kLogin).size(), 1u);
  EXPECT_TRUE(control().Calls(kLoginMap).empty());
  EXPECT_TRUE(control().Calls(kLogoutMap).empty());
}

// Logout sends whatever token it is given, not the one Login returned, and that single call clears
// the login. The second Logout then finds nobody logged in and answers 0 without calling.
TEST_F(Logins, LogoutSendsTheGivenTokenAndClearsTheLogin) {
  std::string token;
  ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
  EXPECT_EQ(hubclient::Logout("some-other-token"), 0);
  auto reqs = control().Requests<hubserver::LogoutReq>(kLogout);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].token(), "some-other-token");

  EXPECT_EQ(hubclient::Logout(token), 0) << "logged out already: no call";
  EXPECT_EQ(control().Calls(kLogout).size(), 1u);
  EXPECT_EQ(hubclient::Login("bob", "pw", token), 0) << "the first login is gone";
}

TEST_F(Logins, LogoutClearsTheLoginWhenItsCallFails) {
  std::string token;
  ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
  ASSERT_GT(control().Fail(kLogout, "refused for the test"), 0);
  EXPECT_EQ(hubclient::Logout(token), 0);
  EXPECT_EQ(hubclient::Login("bob", "pw", token), 0);
}

TEST_F(Logins, FailedCallAnswers99AndLeavesTheStateAlone) {
  // Only alice's next login call is dropped. The client reports that as 99 and stays logged out.
  ASSERT_GT(control().Drop(kLogin, {{"username", "alice"}}, 1), 0);
  std::string token = "unchanged";
  EXPECT_EQ(hubclient::Login("alice", "pw", token), 99);
  EXPECT_EQ(token, "unchanged");
  EXPECT_EQ(hubclient::Login("bob", "pw", token), 0) << "not logged in after the failure";
}

TEST_F(Logins, AnAnswerWithoutItsResultIsAFailedCall) {
  // A default LoginRsp carries no result field, and the client treats such an answer like a failed
  // call.
  ASSERT_GT(control().Respond(kLogin, hubserver::LoginRsp(), {{"username", "alice"}}), 0);
  std::string token;
  EXPECT_EQ(hubclient::Login("alice", "pw", token), 99);
}

TEST_F(Logins, NotRunningAndChannelOnlyAnswer99WithoutACall) {
  hubclient::EndHubClient();
  // This clears the calls recorded so far, so the final check sees only what the two rounds did.
  control().Calls("", true);
  std::string token = "unchanged";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "stopped" : "channel-only start");
    EXPECT_EQ(hubclient::Login("alice", "pw", token), 99);
    EXPECT_EQ(hubclient::LoginMap("t", "app"), 99);
    EXPECT_EQ(hubclient::LoginMap("t", "app", "p", "r"), 99);
    EXPECT_EQ(hubclient::LoginBox(), 99);
    EXPECT_EQ(hubclient::Logout("t"), 99);
    EXPECT_EQ(hubclient::LogoutMap("t", "app"), 99);
    EXPECT_EQ(hubclient::SendUserMessage("bob", hubserver::HeartBeatRequest()), 99);
    EXPECT_EQ(hubclient::DispatchMapMessage("b", hubserver::HeartBeatRequest()), 99);
    EXPECT_EQ(token, "unchanged");
    ASSERT_TRUE(hubclient::StartHubClient4Dll());
  }
  hubclient::EndHubClient();
  EXPECT_TRUE(control().Calls().empty());
}

// The interval from the login answer is used only when it lies in 10..300 seconds inclusive.
// Anything else falls back to 60: for example 9 gives 60, 10 gives 10, 301 gives 60, and an answer
// with no interval (-1) also gives 60.
TEST_F(Logins, HeartbeatIntervalIsTakenFrom10To300Seconds) {
  const struct {
    int given;  // -1: the answer has none
    int used;
  } cases[] = {{9, 60}, {10, 10}, {300, 300}, {301, 60}, {-1, 60}, {0, 60}};
  for (const auto& c : cases) {
    // The given value goes into the user name, for example "user-1", so each case has its own
    // scripted answer.
    std::string user = "user" + std::to_string(c.given);
    ASSERT_GT(
        control().Respond(kLogin, LoginAnswer(0, "tok-" + user, c.given), {{"username", user}}), 0);
    size_t log_from = LogSize();
    std::string token;
    ASSERT_EQ(hubclient::Login(user, "pw", token), 0);
    EXPECT_EQ(token, "tok-" + user);
    EXPECT_NE(LogSince(log_from).find("[INFO] - [Login] start Heartbeat timer, interval = " +
                                      std::to_string(c.used) + "s"),
              std::string::npos)
        << "given " << c.given;
    // Logging out between cases keeps the next user from being refused with 97.
    ASSERT_EQ(hubclient::Logout(token), 0);
  }
}

// An answer with result 0 but an empty token still counts as a login. The token argument is left
// alone, the log says so, the same user then answers 0 and bob gets 97.
TEST_F(Logins, AnswerWithoutTokenLogsInWithoutOne) {
  ASSERT_GT(control().Respond(kLogin, LoginAnswer(0, ""), {{"username", "alice"}}), 0);
  size_t log_from = LogSize();
  std::string token = "unchanged";
  EXPECT_EQ(hubclient::Login("alice", "pw", token), 0);
  EXPECT_EQ(token, "unchanged");
  EXPECT_NE(LogSince(log_from).find("[Login] user {alice} succeeded, get Token is NULL"),
            std::string::npos);
  EXPECT_EQ(hubclient::Login("alice", "pw", token), 0) << "logged in";
  EXPECT_EQ(hubclient::Login("bob", "pw", token), 97);
}

TEST_F(Logins, ClientAddressIsLoggedAlsoWithARefusal) {
  size_t log_from = LogSize();
  std::string token;
  ASSERT_EQ(hubclient::Login("alice", "pw", token), 0);
  auto calls = control().Calls(kLogin);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(LogSince(log_from).find("[INFO] - My Address : " + calls[0].peer()), std::string::npos)
      << "the stand-in reports the client's address as it sees it";
  ASSERT_EQ(hubclient::Logout(token), 0);

  hubserver::LoginRsp refusal = LoginAnswer(2, "");
  refusal.set_clientaddress("10.1.2.3:4567");
  ASSERT_GT(control().Respond(kLogin, refusal, {{"username", "carol"}}), 0);
  log_from = LogSize();
  EXPECT_EQ(hubclient::Login("carol", "bad", token), 2);
  EXPECT_NE(LogSince(log_from).find("My Address : 10.1.2.3:4567"), std::string::npos);
}

// The two-argument LoginMap leaves the project and room fields unset; the four-argument form sets
// both, even an empty room. While "viewer" is logged in, the same app id answers 0 without a call
// whatever its token. A different app id, a user login and a user logout all answer 97.
TEST_F(Logins, ApplicationLoginSendsProjectAndRoomOnlyInItsLongForm) {
  EXPECT_EQ(hubclient::LoginMap("app-token", "viewer"), 0);
  EXPECT_EQ(hubclient::LoginMap("other", "viewer"), 0) << "same app id: no call";
  EXPECT_EQ(hubclient::LoginMap("app-token", "editor"), 97);
  std::string token;
  EXPECT_EQ(hubclient::Login("alice", "pw", token), 97);
  EXPECT_EQ(hubclient::Logout("app-token"), 97);
  EXPECT_EQ(hubclient::LogoutMap("app-token", "viewer"), 0);

  EXPECT_EQ(hubclient::LoginMap("tok2", "editor", "proj-1", ""), 0);
  EXPECT_EQ(hubclient::LogoutMap("tok2", "editor"), 0);

  auto logins = control().Requests<hubserver::LoginMapReq>(kLoginMap);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].token(), "app-token");
  EXPECT_EQ(logins[0].appid(), "viewer");
  EXPECT_FALSE(logins[0].has_projectid());
  EXPECT_FALSE(logins[0].has_roomid());
  EXPECT_EQ(logins[1].projectid(), "proj-1");
  EXPECT_TRUE(logins[1].has_roomid()) << "sent though empty";
  auto logouts = control().Requests<hubserver::LogoutMapReq>(kLogoutMap);
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[0].token(), "app-token");
  EXPECT_EQ(logouts[0].appid(), "viewer");
}

// SetUp points the token-file variable at a file in the working directory. TearDown unsets the
// variable and deletes the file, so later tests, including DefaultsToTheSystemPath, find neither.
class ApplianceLogin : public Logins {
 protected:
  void SetUp() override {
    Logins::SetUp();
    ::setenv(hubclient::kHubTokenFileEnv, path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(hubclient::kHubTokenFileEnv);
    std::remove(path_.c_str());
    Logins::TearDown();
  }
  // Binary mode writes the CR LF and the NUL byte exactly as given.
  void WriteTokenFile(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  const std::string path_ = "hub_token_for_test";
};

// LoginBox sends the whole file, byte for byte, as the token with the app id HALVO. The form that
// takes an argument also hands that token back.
TEST_F(ApplianceLogin, TokenFileIsSentWholeAsHalvo) {
  EXPECT_EQ(hubclient::HubTokenFilePath(), path_);
  // The explicit length of 16 is needed because the literal contains \0. Without it the string
  // would end at the NUL and lose "tail".
  const std::string raw("box token\r\n\0tail", 16);
  WriteTokenFile(raw);
  std::string token;
  EXPECT_EQ(hubclient::LoginBox(token), 0);
  EXPECT_EQ(token, raw) << "no trimming";
  auto reqs = control().Requests<hubserver::LoginMapReq>(kLoginMap);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].token(), raw);
  EXPECT_EQ(reqs[0].appid(), "HALVO");
  // The second LoginBox makes no call, since HALVO already holds the login.
  EXPECT_EQ(hubclient::LoginBox(), 0) << "HALVO is logged in already";
  EXPECT_EQ(control().Calls(kLoginMap).size(), 1u);
}

TEST_F(ApplianceLogin, EmptyFileSendsAnEmptyTokenAndMissingFileAnswers99) {
  WriteTokenFile("");
  EXPECT_EQ(hubclient::LoginBox(), 1) << "the stand-in refuses an empty token";
  auto reqs = control().Requests<hubserver::LoginMapReq>(kLoginMap);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].token(), "");

  std::remove(path_.c_str());
  size_t log_from = LogSize();
  std::string token = "unchanged";
  EXPECT_EQ(hubclient::LoginBox(token), 99);
  EXPECT_EQ(token, "unchanged");
  EXPECT_NE(LogSince(log_from).find("[ERROR] - LoginBox: ifstream open file failed"),
            std::string::npos);
  EXPECT_EQ(control().Calls(kLoginMap).size(), 1u);
}

// An unset variable and an empty one both fall back to the same system path.
TEST(HubTokenFile, DefaultsToTheSystemPath) {
  ::unsetenv(hubclient::kHubTokenFileEnv);
  EXPECT_EQ(hubclient::HubTokenFilePath(), "/etc/kelmora/hub_token");
  ::setenv(hubclient::kHubTokenFileEnv, "", 1);
  EXPECT_EQ(hubclient::HubTokenFilePath(), "/etc/kelmora/hub_token");
  ::unsetenv(hubclient::kHubTokenFileEnv);
}

}  // namespace
