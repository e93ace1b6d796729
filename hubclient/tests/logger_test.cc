// The library's log: its marker file, line layout, rolling and backups (in
// test peer processes, each with a folder of its own), its options, secrets
// kept out of it, and outside texts kept on their line.
#include <sys/stat.h>

#include <regex>
#include <string>

#include "dvcommon/EscapeForLog.h"
#include "dvcommon/MaskSecret.h"
#include "test_support.h"

namespace {

using namespace hubtest_support;

// A fresh folder for one peer process's log files.
std::string FreshFolder(const std::string& name) {
  ::mkdir(name.c_str(), 0755);
  for (const char* f :
       {"hubclient.log", "showmedebug", "hubclient.log.1", "hubclient.log.2", "hubclient.log.3",
        "hubclient.log.4", "hubclient.log.5", "hubclient.log.6"}) {
    std::remove((name + "/" + f).c_str());
  }
  return name;
}

// Logs from its destructor when asked to. Being a static of this file, it is
// built before log4cpp's own statics and so torn down after them at exit, as
// a library's singleton that ends its threads at unload is.
struct LogsAtExit {
  bool armed = false;
  ~LogsAtExit() {
    if (armed) hubclient::Logger::Instance(true).log(400, "torn down at exit");
  }
};
LogsAtExit g_logsAtExit;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The permission bits of a file, -1 when it does not exist.
int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Logger, MarkerFileAtCreationTurnsOnDebug) {
  const std::string with = FreshFolder("log_with_marker");
  std::ofstream(with + "/showmedebug") << "";
  PeerProcess debug_peer({"logopts", with});
  ASSERT_TRUE(debug_peer.started()) << PeerProcess::Executable();
  EXPECT_EQ(debug_peer.NextReport(), "debug=1 max=5");
  debug_peer.Finish();
  std::string log = ReadFile(with + "/hubclient.log");
  EXPECT_NE(log.find("[DEBUG] - test peer debug line\n"), std::string::npos) << log;

  const std::string without = FreshFolder("log_without_marker");
  PeerProcess info_peer({"logopts", without});
  EXPECT_EQ(info_peer.NextReport(), "debug=0 max=5");
  info_peer.Finish();
  log = ReadFile(without + "/hubclient.log");
  EXPECT_EQ(log.find("test peer debug line"), std::string::npos);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] - test peer info line\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
}

// The log holds user ids and phone numbers: the logger creates it, and the
// file it rolls over into, readable by its owner only; the file it writes
// after a roll-over is close-on-exec, as the first one is, so that no
// program the process starts gets a handle to it.
TEST(Logger, RollsOverAt5MiBAndKeepsFiveBackupsReadableByTheOwnerOnly) {
  const std::string dir = FreshFolder("log_rolling");
  PeerProcess once({"roll", dir, "5200"});  // about 5.3 MB of lines
  EXPECT_EQ(once.NextReport(), "inherited log handles=0");
  ASSERT_EQ(once.Finish(), 0);
  ASSERT_TRUE(Exists(dir + "/hubclient.log.1")) << "rolled over";
  EXPECT_EQ(ModeOf(dir + "/hubclient.log"), 0600);
  EXPECT_EQ(ModeOf(dir + "/hubclient.log.1"), 0600);
  EXPECT_GE(SizeOf(dir + "/hubclient.log.1"), 5242880);
  EXPECT_LT(SizeOf(dir + "/hubclient.log.1"), 5242880 + 2048);
  EXPECT_LT(SizeOf(dir + "/hubclient.log"), 5242880);
  EXPECT_FALSE(Exists(dir + "/hubclient.log.2"));

  PeerProcess many({"roll", dir, "36000"});  // about seven more roll-overs
  ASSERT_EQ(many.Finish(), 0);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(Exists(dir + "/hubclient.log." + std::to_string(i))) << i;
  }
  EXPECT_FALSE(Exists(dir + "/hubclient.log.6")) << "five backups at most";
}

// A log that an older version left readable by others is closed to them
// when the logger opens it; its lines stay.
TEST(Logger, ALogLeftReadableByOthersIsClosedToThem) {
  const std::string dir = FreshFolder("log_left_open");
  std::ofstream(dir + "/hubclient.log") << "an older line\n";
  ASSERT_EQ(::chmod((dir + "/hubclient.log").c_str(), 0644), 0);
  PeerProcess peer({"logopts", dir});
  EXPECT_EQ(peer.NextReport(), "debug=0 max=5");
  peer.Finish();
  EXPECT_EQ(ModeOf(dir + "/hubclient.log"), 0600);
  const std::string log = ReadFile(dir + "/hubclient.log");
  EXPECT_EQ(log.rfind("an older line\n", 0), 0u) << log;
  EXPECT_NE(log.find("test peer info line"), std::string::npos) << log;
}

TEST(Logger, ALineLoggedWhileTheProcessEndsIsDroppedWithoutACrash) {
  EXPECT_EXIT(
      {
        hubclient::Logger::Instance(true).log(400, "before the end");
        g_logsAtExit.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Logger, OptionsTakeBackupCountsFrom5To200) {
  hubclient::Logger& logger = hubclient::Logger::Instance(true);
  bool was_debug = false;
  int was_max = 0;
  logger.getLogOptions(was_debug, was_max);

  const struct {
    bool debug;
    int max_index;
    bool expect_debug;
    int expect_max;
  } steps[] = {{false, 4, false, was_max}, {true, 200, true, 200}, {false, 201, false, 200},
               {true, 5, true, 5},         {false, 0, false, 5},   {true, -1, true, 5}};
  for (const auto& s : steps) {
    logger.setLogOptions(s.debug, s.max_index);
    bool is_debug = !s.expect_debug;
    int max_index = -7;
    logger.getLogOptions(is_debug, max_index);
    EXPECT_EQ(is_debug, s.expect_debug) << s.max_index;
    EXPECT_EQ(max_index, s.expect_max) << s.max_index;
  }
  logger.setLogOptions(was_debug, was_max);
}

class Secrets : public HubTest {};

TEST_F(Secrets, TokensAndPasswordsNeverReachTheLogInTheClear) {
  hubclient::Logger& logger = hubclient::Logger::Instance(true);
  bool was_debug = false;
  int was_max = 0;
  logger.getLogOptions(was_debug, was_max);
  logger.setLogOptions(true, was_max);  // debug lines carry tokens too
  size_t log_from = LogSize();

  ASSERT_TRUE(StartFull());
  std::string token;
  ASSERT_EQ(hubclient::Login("alice", "pw-Secret-91", token), 0);
  ASSERT_GT(token.size(), 8u);
  int err = -1;
  hubclient::NewChannel(hub(), token, err);
  EXPECT_EQ(err, hubclient::kChannelIsHubServer);
  hubclient::NewChannel("127.0.0.1:1", token, err);
  EXPECT_EQ(err, hubclient::kChannelLoginFailed);
  EXPECT_EQ(hubclient::LoginChannel("127.0.0.1:1", token), nullptr);
  EXPECT_EQ(hubclient::LogoutChannel(token), 99);
  EXPECT_EQ(hubclient::LogoutMap(token, "viewer"), 97);
  EXPECT_EQ(hubclient::Logout(token), 0);

  const std::string app_token = "app-Token-7f3a9c";
  EXPECT_EQ(hubclient::LoginMap(app_token, "viewer", "p1", "r1"), 0);
  EXPECT_EQ(hubclient::Logout(app_token), 97);
  EXPECT_EQ(hubclient::LogoutMap(app_token, "viewer"), 0);

  logger.setLogOptions(was_debug, was_max);
  const std::string log = LogSince(log_from);
  EXPECT_EQ(log.find(token), std::string::npos) << "hub token in the clear";
  EXPECT_EQ(log.find(app_token), std::string::npos) << "application token in the clear";
  EXPECT_EQ(log.find("pw-Secret-91"), std::string::npos) << "password in the clear";
  EXPECT_NE(log.find("get Token {" + dvcommon::maskSecret(token) + "}"), std::string::npos);
  EXPECT_NE(log.find("LoginMap token [" + dvcommon::maskSecret(app_token) + "], appId [viewer]"),
            std::string::npos);
}

// A hub's failure text reaches the log inside the client's own line: a line
// feed or a line separator in it shows escaped, never as a line of its own,
// and a huge one is cut.
class OutsideTexts : public HubTest {};

TEST_F(OutsideTexts, AHubsFailureTextStaysOnItsLineAndAHugeOneIsCut) {
  const std::string prefix = "[Login] user {alice} failed [timeout], reason : ";
  const std::string forged = "2030-01-01 00:00:00 [INFO] - [Login] user {mallory} logged in";
  const std::string huge(3 * dvcommon::kLogTextMaxBytes, 'x');
  const struct {
    const char* what;
    std::string failure;  // the text the hub fails the login with
    std::string logged;   // what the client's line holds after the prefix
  } cases[] = {
      {"line feed", "denied\n" + forged, "denied\\x0a" + forged},
      {"line separator", "denied\xE2\x80\xA8" + forged, "denied\\u2028" + forged},
      {"huge", huge + "\n" + forged,
       std::string(dvcommon::kLogTextMaxBytes - prefix.size(), 'x') + "...[cut " +
           std::to_string(huge.size() + 1 + forged.size() -
                          (dvcommon::kLogTextMaxBytes - prefix.size())) +
           " bytes]"},
  };
  ASSERT_TRUE(StartFull());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t log_from = LogSize();
    ASSERT_GT(control().Fail(kLogin, c.failure, {{"username", "alice"}}, 1), 0);
    std::string token;
    EXPECT_EQ(hubclient::Login("alice", "pw", token), 99);
    const std::string log = LogSince(log_from);
    EXPECT_NE(log.find("[ERROR] - " + prefix + c.logged + "\n"), std::string::npos)
        << log.substr(0, 400);
    // No line of its own, and no line separator that a viewer breaks at.
    EXPECT_NE(log.rfind(forged, 0), 0u);
    EXPECT_EQ(log.find("\n" + forged), std::string::npos);
    EXPECT_EQ(log.find("\xE2\x80\xA8"), std::string::npos);
  }
}

}  // namespace
