// The login store on real SQLite files in the test's folder: rows by user,
// the last user, reopening, texts with quotes, the file's mode, and
// passwords that never reach the file in the clear, a store on a full disk.
// The binary runs a second time with the local code page set to GBK.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "dvcommon/LocalCodePage.h"
#include "signon/CLoginConfigMgr.h"
#include "signon_files.h"
#include "testsupport/mounts.h"

namespace {

using signontest::execSql;
using signontest::fileMode;
using signontest::querySql;
using signontest::readFile;

// Before any thread starts: the small disk of the full-disk rows stays in a
// mount namespace of this process's own (root only).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

// How many lines of the trace file hold text.
int traceLinesWith(const std::string& text) {
  std::istringstream lines(readFile("QtLog.txt"));
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class LoginStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = "store_" + name + ".ini";
    key_ = "key_" + name + ".key";
    for (const std::string& p : {path_, key_, path_ + "-journal"}) std::remove(p.c_str());
  }

  std::unique_ptr<LoginStore> open(const std::string& key = std::string()) {
    return std::unique_ptr<LoginStore>(
        new LoginStore(QString::fromStdString(path_), key.empty() ? key_ : key));
  }

  std::string path_;
  std::string key_;
};

TEST_F(LoginStoreTest, CodePageOfThisRun) {
  const char* setting = std::getenv("KELMORA_CODEPAGE");
  const bool gbk = setting && QString::fromLatin1(setting).compare("GBK", Qt::CaseInsensitive) == 0;
  EXPECT_EQ(dvcommon::localCodePage(), gbk ? dvcommon::CodePage::Gbk : dvcommon::CodePage::Utf8);
}

TEST_F(LoginStoreTest, FreshStoreIsPrivateAndEmpty) {
  auto store = open();
  ASSERT_TRUE(store->isOpen());
  EXPECT_EQ(fileMode(path_), 0600u);
  QStringList users;
  store->getUserList(users);
  EXPECT_TRUE(users.isEmpty());
  EXPECT_TRUE(store->getRecUser().isEmpty());
  EXPECT_FALSE(store->isUserExist("nobody"));

  // A user without a row reads as the bare name.
  const LoginRecord none = store->loadUser("nobody");
  EXPECT_EQ(none.user_id, "nobody");
  EXPECT_TRUE(none.pass_word.isEmpty());
  EXPECT_EQ(none.login_type, 0);
  EXPECT_FALSE(none.login_state);
  EXPECT_TRUE(none.tb_skin.isEmpty() && none.cur_org.isEmpty() && none.cur_halvo.isEmpty());
}

TEST_F(LoginStoreTest, ExistingStoreFileLosesGroupAndOtherRights) {
  { std::ofstream(path_.c_str()); }
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  auto store = open();
  ASSERT_TRUE(store->isOpen());
  EXPECT_EQ(fileMode(path_), 0600u);
}

TEST_F(LoginStoreTest, QuotesAndNonAsciiTextsRoundTrip) {
  auto store = open();
  const QString user = QString::fromUtf8("o'brien \"王\" ; drop table tb_user; --");
  const QString password = QString::fromUtf8("pa'ss\"wo;rd 密码");
  store->saveUser(user, password, LOGIN_TYPE_REMEMBER, true, "skin'1", QString::fromUtf8("组织'A"),
                  "h'1");
  ASSERT_TRUE(store->isUserExist(user));
  const LoginRecord r = store->loadUser(user);
  EXPECT_EQ(r.user_id, user);
  EXPECT_EQ(r.pass_word, password);
  EXPECT_EQ(r.login_type, LOGIN_TYPE_REMEMBER);
  EXPECT_TRUE(r.login_state);
  EXPECT_EQ(r.tb_skin, "skin'1");
  EXPECT_EQ(r.cur_org, QString::fromUtf8("组织'A"));
  EXPECT_EQ(r.cur_halvo, "h'1");
  ASSERT_TRUE(store->setRecUser(user));
  EXPECT_EQ(store->getRecUser(), user);
  QStringList users;
  store->getUserList(users);
  EXPECT_EQ(users, QStringList{user});
  // The table is still there, and the text is stored as the local bytes.
  EXPECT_EQ(querySql(path_, "select count(*) from tb_user;"), std::vector<std::string>{"1"});
  EXPECT_EQ(querySql(path_, "select user_id from tb_user;"),
            std::vector<std::string>{dvcommon::toLocalString(user)});
}

TEST_F(LoginStoreTest, OneRowPerUserWithTheLastValues) {
  auto store = open();
  store->saveUser("alice", "first", LOGIN_TYPE_REMEMBER, true, "", "C1", "H1");
  store->saveUser("bob", "bobpw", 0, true, "", "", "");
  store->saveUser("alice", "second", LOGIN_TYPE_REMEMBER | LOGIN_TYPE_AUTO, true, "s", "C2", "");
  EXPECT_EQ(querySql(path_, "select count(*) from tb_user where user_id = 'alice';"),
            std::vector<std::string>{"1"});
  const LoginRecord r = store->loadUser("alice");
  EXPECT_EQ(r.pass_word, "second");
  EXPECT_EQ(r.login_type, 3);
  EXPECT_EQ(r.tb_skin, "s");
  EXPECT_EQ(r.cur_org, "C2");
  EXPECT_TRUE(r.cur_halvo.isEmpty());
  QStringList users("earlier");
  store->getUserList(users);  // appended, not replaced
  users.sort();
  EXPECT_EQ(users, (QStringList{"alice", "bob", "earlier"}));
}

TEST_F(LoginStoreTest, LastUserTableKeepsOneRow) {
  auto store = open();
  ASSERT_TRUE(store->setRecUser("a"));
  ASSERT_TRUE(store->setRecUser("b"));
  EXPECT_EQ(store->getRecUser(), "b");
  EXPECT_EQ(querySql(path_, "select user_id from tb_rec_user;"), std::vector<std::string>{"b"});
  // Rows added behind the store's back: the last one read wins.
  ASSERT_TRUE(execSql(path_, "insert into tb_rec_user values ('c');"));
  EXPECT_EQ(store->getRecUser(), "c");
}

TEST_F(LoginStoreTest, ReopeningKeepsRowsAndTheIndex) {
  {
    auto store = open();
    store->saveUser("alice", "pw-a", LOGIN_TYPE_REMEMBER, true, "", "C1", "");
    store->setRecUser("alice");
  }
  auto again = open();
  ASSERT_TRUE(again->isOpen());
  EXPECT_TRUE(again->isUserExist("alice"));
  EXPECT_EQ(again->loadUser("alice").pass_word, "pw-a");
  EXPECT_EQ(again->getRecUser(), "alice");
  // The unique index still holds: a second save replaces the row.
  again->saveUser("alice", "pw-b", LOGIN_TYPE_REMEMBER, true, "", "C1", "");
  EXPECT_EQ(querySql(path_, "select count(*) from tb_user;"), std::vector<std::string>{"1"});
  EXPECT_EQ(
      querySql(path_,
               "select name from sqlite_master where type = 'index' and name = 'userId_user';"),
      std::vector<std::string>{"userId_user"});
}

TEST_F(LoginStoreTest, PasswordNeverReachesTheFileInTheClear) {
  const std::string secret = "Tr0ub4dor&3-unique";
  {
    auto store = open();
    store->saveUser("remembered", QString::fromStdString(secret), LOGIN_TYPE_REMEMBER, true, "", "",
                    "");
    store->saveUser("automatic", QString::fromStdString(secret), LOGIN_TYPE_AUTO, true, "", "", "");
    store->saveUser("forgotten", QString::fromStdString(secret), 0, true, "", "", "");
    EXPECT_EQ(store->loadUser("remembered").pass_word, QString::fromStdString(secret));
    EXPECT_EQ(store->loadUser("automatic").pass_word, QString::fromStdString(secret));
    // Not asked to remember it: not kept at all.
    EXPECT_TRUE(store->loadUser("forgotten").pass_word.isEmpty());
  }
  const std::string bytes = readFile(path_);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  EXPECT_EQ(bytes.find("Tr0ub4dor"), std::string::npos);
  EXPECT_EQ(querySql(path_, "select pass_word from tb_user where user_id = 'forgotten';"),
            std::vector<std::string>{""});
  for (const std::string& sealed :
       querySql(path_, "select pass_word from tb_user where user_id != 'forgotten';"))
    EXPECT_EQ(sealed.rfind("xc1:", 0), 0u) << sealed;
  // The key lies apart, readable by its owner only.
  EXPECT_EQ(fileMode(key_), 0600u);
  EXPECT_EQ(readFile(key_).size(), 32u);
}

// The store on a full disk (a small disk over its folder, no room left): a
// login that cannot be kept leaves the earlier row as it was, and one trace
// record names the user and the cause, never the password. With room the
// same save goes in.
TEST_F(LoginStoreTest, ALoginThatCannotBeKeptLeavesTheEarlierRowAndSaysWhyOnce) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  const std::string folder = "full_" + path_;
  ASSERT_TRUE(::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
  testsupport::SmallDisk disk(folder, 64 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.why();
  LoginStore store(QString::fromStdString(folder + "/login.ini"), key_);
  ASSERT_TRUE(store.isOpen());
  store.saveUser("alice", "first-Secret-1", LOGIN_TYPE_REMEMBER, true, "", "C1", "");
  struct Row {
    const char* what;
    const char* user;
    std::string password;
    // What the store held before: the password, the organisation; no row
    // at all when empty.
    std::string heldPassword, heldOrg;
  } rows[] = {
      {"a remembered user's new password", "alice", "second-Secret-2", "first-Secret-1", "C1"},
      {"a new user", "bob", "bob-Secret-3", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const QString user = QString::fromLatin1(row.user);
    ASSERT_TRUE(disk.LeaveRoom(0));
    const std::string cause = "LoginStore: the login of " + std::string(row.user) +
                              " could not be kept: " + sqlite3_errstr(SQLITE_FULL);
    const int traced = traceLinesWith("LoginStore: ");
    const int withCause = traceLinesWith(cause);
    store.saveUser(user, QString::fromStdString(row.password), LOGIN_TYPE_REMEMBER, true, "", "C2",
                   "H2");
    EXPECT_EQ(traceLinesWith("LoginStore: "), traced + 1);
    EXPECT_EQ(traceLinesWith(cause), withCause + 1);
    EXPECT_EQ(readFile("QtLog.txt").find("Secret"), std::string::npos) << "a password in the log";
    EXPECT_EQ(store.isUserExist(user), !row.heldOrg.empty());
    EXPECT_EQ(store.loadUser(user).pass_word.toStdString(), row.heldPassword);
    EXPECT_EQ(store.loadUser(user).cur_org.toStdString(), row.heldOrg);

    ASSERT_TRUE(disk.Resize(64 * 1024));
    store.saveUser(user, QString::fromStdString(row.password), LOGIN_TYPE_REMEMBER, true, "", "C2",
                   "H2");
    EXPECT_EQ(traceLinesWith("LoginStore: "), traced + 1);
    EXPECT_EQ(store.loadUser(user).pass_word.toStdString(), row.password);
    EXPECT_EQ(store.loadUser(user).cur_org, "C2");
  }
}

TEST_F(LoginStoreTest, SealedPasswordsOpenOnlyForTheirUserAndKey) {
  auto store = open();
  store->saveUser("alice", "alice-secret", LOGIN_TYPE_REMEMBER, true, "", "", "");
  store->saveUser("mallory", "", LOGIN_TYPE_REMEMBER, true, "", "", "");
  // alice's sealed value moved to another row does not open there.
  ASSERT_TRUE(execSql(
      path_,
      "update tb_user set pass_word = (select pass_word from tb_user where user_id = 'alice') "
      "where user_id = 'mallory';"));
  EXPECT_TRUE(store->loadUser("mallory").pass_word.isEmpty());
  // Another key (another machine user) opens nothing; the row stays.
  auto other = open(key_ + ".other");
  const LoginRecord r = other->loadUser("alice");
  EXPECT_TRUE(r.pass_word.isEmpty());
  EXPECT_EQ(r.login_type, LOGIN_TYPE_REMEMBER);
  // A clear text found in the column (not sealed) is not taken as a password.
  ASSERT_TRUE(execSql(path_, "update tb_user set pass_word = 'plain' where user_id = 'alice';"));
  EXPECT_TRUE(store->loadUser("alice").pass_word.isEmpty());
}

TEST_F(LoginStoreTest, NoKeyLocationKeepsNoPassword) {
  LoginStore store(QString::fromStdString(path_), std::string());
  store.saveUser("alice", "pw", LOGIN_TYPE_REMEMBER, true, "", "", "");
  EXPECT_TRUE(store.isUserExist("alice"));
  EXPECT_TRUE(store.loadUser("alice").pass_word.isEmpty());
}

TEST_F(LoginStoreTest, StoreWithoutOrganisationColumnsGetsThem) {
  ASSERT_TRUE(
      execSql(path_,
              "create table tb_user (id integer primary key AutoIncrement, user_id text not null, "
              "pass_word text not null, login_type integer, login_state integer, tb_skin text);"
              "insert into tb_user (user_id, pass_word, login_type, login_state, tb_skin) "
              "values ('old', '', 0, 1, 'skin');"));
  auto store = open();
  const LoginRecord r = store->loadUser("old");
  EXPECT_TRUE(r.login_state);
  EXPECT_EQ(r.tb_skin, "skin");
  store->saveUser("old", "", 0, true, "skin", "C9", "H9");
  EXPECT_EQ(store->loadUser("old").cur_org, "C9");
}

TEST_F(LoginStoreTest, UnopenableFileAnswersAsEmpty) {
  LoginStore store("no-such-folder/sub/login.ini", key_);
  EXPECT_FALSE(store.isOpen());
  store.saveUser("alice", "pw", LOGIN_TYPE_REMEMBER, true, "", "", "");
  EXPECT_FALSE(store.isUserExist("alice"));
  EXPECT_EQ(store.loadUser("alice").user_id, "alice");
  EXPECT_FALSE(store.setRecUser("alice"));
  EXPECT_TRUE(store.getRecUser().isEmpty());
  QStringList users;
  store.getUserList(users);
  EXPECT_TRUE(users.isEmpty());
}

TEST_F(LoginStoreTest, KeyFileOfOthersIsRefused) {
  // A key file that is not exactly one key is not used; nothing is kept.
  { std::ofstream(key_.c_str()) << "short"; }
  auto store = open();
  store->saveUser("alice", "pw", LOGIN_TYPE_REMEMBER, true, "", "", "");
  EXPECT_EQ(querySql(path_, "select pass_word from tb_user;"), std::vector<std::string>{""});
  EXPECT_EQ(readFile(key_), "short");
}

TEST_F(LoginStoreTest, KeyFileOpenToOthersIsMadePrivate) {
  { std::ofstream(key_.c_str()) << std::string(32, 'k'); }
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  auto store = open();
  store->saveUser("alice", "pw", LOGIN_TYPE_REMEMBER, true, "", "", "");
  EXPECT_EQ(fileMode(key_), 0600u);
  EXPECT_EQ(store->loadUser("alice").pass_word, "pw");
}

}  // namespace
