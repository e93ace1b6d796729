// config.db through LocalConfigDb on real SQLite files in temporary folders:
// the tables it creates, the file's rights, damaged files, the choice of the
// hub host, work sites, apps and remembered users. Run once with each local
// code page.
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/DeskTrace.h"
#include "core/ProgramObjects.h"
#include "desk_test_support.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "settings/LocalConfigDb.h"
#include "settings/ServerAddress.h"
#include "settings/TextConversions.h"
#include "testsupport/mounts.h"

using namespace desk;

namespace {

// Before any thread starts: the small disks of the full-disk rows stay in a
// mount namespace of this process's own (root only).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

// A second, plain SQLite connection to the same file, to see what is stored.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &m_db); }
  ~RawDb() { sqlite3_close(m_db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << error;
  }
  // The first column of every row; "NULL" for a null value.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(stmt, 0);
      out.push_back(
          sqlite3_column_type(stmt, 0) == SQLITE_NULL
              ? std::string("NULL")
              : std::string(static_cast<const char*>(data), sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string value(const std::string& sql) {
    const auto rows = column(sql);
    return rows.empty() ? std::string("<no row>") : rows.front();
  }

 private:
  sqlite3* m_db = nullptr;
};

class ConfigDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_path = QDir(m_dir.path()).filePath("config.db").toStdString();
  }
  std::string m_path;
  QTemporaryDir m_dir;
};

const char* kAppTableCreate =
    "create table apptable (needp int, cate int, shortname text, name text, \t\t\t\t\t\t\t\t\tver "
    "text, des text, "
    "path text, appid blob, resv1 text, resv2 text, resv3 text)";

TEST_F(ConfigDbTest, AFileWithoutTablesGetsAllFiveOnceWithTheirCreateStatements) {
  { LocalConfigDb db(m_path); }
  RawDb raw(m_path);
  // SQLite keeps the statement as given, with its first two words in capitals.
  auto statements = [&raw] {
    std::vector<std::string> sql =
        raw.column("select sql from sqlite_master where type = 'table' order by rowid");
    for (std::string& s : sql)
      if (s.compare(0, 12, "CREATE TABLE") == 0) s.replace(0, 12, "create table");
    return sql;
  };
  const std::vector<std::string> expected = {
      "create table menutable (name text)",
      kAppTableCreate,
      "create table usertable (name text unique, pswd text, autologin int)",
      "create table configtable (name text unique, con text)",
      "create table worktable (name text, cate int, ip text, resv1 text, resv2 text)",
  };
  EXPECT_EQ(statements(), expected);
  { LocalConfigDb again(m_path); }
  EXPECT_EQ(statements(), expected);
}

TEST_F(ConfigDbTest, TheFirstStartRecordsAndChoosesTheDefaultSite) {
  {
    LocalConfigDb db(m_path);
    EXPECT_EQ(db.configInt("autoupdate"), -1);
    EXPECT_EQ(db.autoOrgFetch(), -1);
    EXPECT_EQ(db.chosenSiteId(), -1);
    EXPECT_EQ(db.serverHost(), kDefaultHost);
    const QVector<WorkSite> sites = db.readSites();
    ASSERT_EQ(sites.size(), 1);
    EXPECT_EQ(sites[0].name, QStringLiteral("云岚森"));
    EXPECT_EQ(sites[0].cate, kCloudSite);
    EXPECT_EQ(sites[0].ip, QString::fromLatin1(kDefaultHost));
    EXPECT_EQ(db.chosenSiteId(), sites[0].rowId);
    EXPECT_EQ(db.chosenSiteKind(), kCloudSite);
  }
  // The next start takes the chosen site and records nothing more.
  LocalConfigDb next(m_path);
  EXPECT_EQ(next.serverHost(), kDefaultHost);
  EXPECT_EQ(next.readSites().size(), 1);
}

TEST_F(ConfigDbTest, AStoredHostWithAPortIsUsedAloneOnceAndTheDefaultSiteStillChosen) {
  {
    RawDb(m_path).exec(
        "create table configtable (name text unique, con text); "
        "insert into configtable values('ip', '10.20.30.40:9000');");
  }
  LocalConfigDb db(m_path);
  EXPECT_EQ(db.serverHost(), "10.20.30.40");
  EXPECT_EQ(db.host(), "10.20.30.40");
  ASSERT_EQ(db.readSites().size(), 1);
  EXPECT_EQ(db.readSites()[0].ip, QString::fromLatin1(kDefaultHost));
  EXPECT_EQ(db.serverHost(), kDefaultHost);
}

TEST_F(ConfigDbTest, AChosenSiteThatWasDeletedGivesNoHostAndNoKind) {
  LocalConfigDb db(m_path);
  const int appliance =
      db.writeSite(-1, QStringLiteral("本地站"), kApplianceSite, QStringLiteral("192.168.7.2"));
  db.setChosenSiteId(appliance);
  EXPECT_EQ(db.serverHost(), "192.168.7.2");
  EXPECT_EQ(db.chosenSiteKind(), kApplianceSite);
  db.deleteSite(appliance);
  EXPECT_EQ(db.serverHost(), "");
  EXPECT_EQ(db.chosenSiteKind(), -1);
  const WorkSite missing = db.readSite(appliance);
  EXPECT_EQ(missing.rowId, -1);
  EXPECT_TRUE(missing.name.isEmpty());
}

TEST_F(ConfigDbTest, SitesKeepQuotesAndChineseAndAreStoredInTheLocalCodePage) {
  LocalConfigDb db(m_path);
  const QString name = QStringLiteral("O'Brien's \"测区\"; drop table worktable; --");
  const int row = db.writeSite(0, name, kCloudSite, QStringLiteral("hub.example"));
  ASSERT_GT(row, 0);
  EXPECT_EQ(db.readSite(row).name, name);
  EXPECT_EQ(db.writeSite(row, QStringLiteral("第二站"), kApplianceSite, QStringLiteral("10.0.0.9")),
            row);
  const WorkSite updated = db.readSite(row);
  EXPECT_EQ(updated.name, QStringLiteral("第二站"));
  EXPECT_EQ(updated.cate, kApplianceSite);
  EXPECT_EQ(updated.ip, QStringLiteral("10.0.0.9"));
  EXPECT_EQ(RawDb(m_path).value("select name from worktable"),
            dvcommon::toLocalString(QStringLiteral("第二站")));
  EXPECT_EQ(db.writeSite(row + 100, QStringLiteral("无"), 1, QString()),
            row + 100);  // an update of no row
  EXPECT_EQ(db.readSites().size(), 1);
}

TEST_F(ConfigDbTest, SettingsRoundTripAndTextSettingsAreReadInTheLocalCodePage) {
  LocalConfigDb db(m_path);
  EXPECT_EQ(db.setConfigInt("autoupdate", 0), SQLITE_OK);
  EXPECT_EQ(db.configInt("autoupdate"), 0);
  EXPECT_EQ(db.setConfigInt("autoupdate", 2), SQLITE_OK);
  EXPECT_EQ(db.configInt("autoupdate"), 2);
  EXPECT_EQ(db.setAutoOrgFetch(0), SQLITE_OK);
  EXPECT_EQ(db.autoOrgFetch(), 0);
  EXPECT_EQ(RawDb(m_path).value("select con from configtable where name = 'autoupdate'"), "2");
  EXPECT_EQ(db.rememberedUser(), "");
  EXPECT_EQ(db.channel(), "");
  RawDb(m_path).exec("insert into configtable values('recname', '张三'), ('channel', 'k''lm');");
  EXPECT_EQ(db.rememberedUser(), dvcommon::toLocalString(QStringLiteral("张三")));
  EXPECT_EQ(db.channel(), "k'lm");
}

// A scratch program folder for the relative-path rule.
class AppTableTest : public ConfigDbTest {
 protected:
  void SetUp() override {
    ConfigDbTest::SetUp();
    m_savedFolder = programFolder();
    setProgramFolder("/opt/KelmoraNet/");
  }
  void TearDown() override { setProgramFolder(m_savedFolder); }
  std::string m_savedFolder;
};

AppRecord sampleApp(const std::string& path) {
  AppRecord app;
  app.needp = 5;
  app.cate = 3;
  app.shortname = dvcommon::toLocalString(QStringLiteral("空三"));
  app.name = dvcommon::toLocalString(QStringLiteral("空中三角测量 'Pro'"));
  app.ver = "1.0.2";
  app.des = dvcommon::toLocalString(QStringLiteral("说明"));
  app.path = path;
  app.appid = "a1b2c3";
  return app;
}

TEST_F(AppTableTest, PathsInsideTheProgramFolderAreStoredRelativeWithTheirCase) {
  LocalConfigDb db(m_path);
  struct Case {
    std::string path;
    std::string stored;
  } cases[] = {
      {"/opt/KelmoraNet/Bin/Tool.exe", "Bin/Tool.exe"},
      {"/opt/KelmoraNet/aero", "aero"},
      // Another folder on Linux: relative to the program folder the path
      // would name another file.
      {"/OPT/kelmoranet/Bin/Tool.exe", "/OPT/kelmoranet/Bin/Tool.exe"},
      {"/opt/kelmoranet/aero", "/opt/kelmoranet/aero"},
      {"/home/user/Tools/Viewer", "/home/user/Tools/Viewer"},
      // The folder's text elsewhere in the path is no reason to cut it.
      {"/data/opt/KelmoraNet/tool", "/data/opt/KelmoraNet/tool"},
      {"/opt/KelmoraNetOld/tool", "/opt/KelmoraNetOld/tool"},
  };
  for (const Case& c : cases) {
    AppRecord app = sampleApp(c.path);
    app.localId = -1;
    const int row = db.writeApp(app);
    ASSERT_GT(row, 0) << c.path;
    EXPECT_EQ(RawDb(m_path).value("select path from apptable where rowid = " + std::to_string(row)),
              c.stored);
  }
}

TEST_F(AppTableTest, InsertsReadBackAndVersionUpdatesKeepTheirEncoding) {
  LocalConfigDb db(m_path);
  AppRecord app = sampleApp("/opt/KelmoraNet/aero/Aero");
  const int row = db.writeApp(app);
  ASSERT_GT(row, 0);
  RawDb raw(m_path);
  const std::string where = " from apptable where rowid = " + std::to_string(row);
  EXPECT_EQ(raw.value("select resv1" + where), " ");
  EXPECT_EQ(raw.value("select resv2" + where), " ");
  EXPECT_EQ(raw.value("select resv3" + where), "NULL");
  EXPECT_EQ(raw.value("select name" + where), "空中三角测量 'Pro'");  // UTF-8 in the file

  // A version update of a stored app touches only ver, in UTF-8 as readApps
  // decodes it.
  AppRecord upgrade;
  upgrade.localId = row;
  upgrade.appid = app.appid;
  upgrade.ver = dvcommon::toLocalString(QStringLiteral("2.0 测试版"));
  EXPECT_EQ(db.writeApp(upgrade), row);
  EXPECT_EQ(raw.value("select ver" + where), "2.0 测试版");
  const std::vector<AppRecord> apps = db.readApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].localId, row);
  EXPECT_EQ(apps[0].needp, 5);
  EXPECT_EQ(apps[0].cate, 3);
  EXPECT_EQ(apps[0].shortname, app.shortname);
  EXPECT_EQ(apps[0].name, app.name);
  EXPECT_EQ(apps[0].ver, upgrade.ver);
  EXPECT_EQ(apps[0].des, app.des);
  EXPECT_EQ(apps[0].path, "aero/Aero");
  EXPECT_EQ(apps[0].appid, "a1b2c3");

  // localId 7 with an app id updates row 7 even when it does not exist; no
  // localId, or no app id, always inserts.
  AppRecord seven = sampleApp("x");
  seven.localId = 7;
  EXPECT_EQ(db.writeApp(seven), 7);
  EXPECT_EQ(db.readApps().size(), 1u);
  AppRecord noId = sampleApp("y");
  noId.localId = row;
  noId.appid.clear();
  EXPECT_GT(db.writeApp(noId), row);
  EXPECT_EQ(db.readApps().size(), 2u);
  db.deleteApp(row);
  EXPECT_EQ(db.readApps().size(), 1u);
}

TEST_F(AppTableTest, ATenColumnAppTableOfAFileMadeElsewhereTakesTheInsert) {
  RawDb(m_path).exec(
      "create table apptable (needp int, cate int, shortname text, name text, ver text, des text, "
      "path text, "
      "appid blob, resv1 text, resv2 text)");
  LocalConfigDb db(m_path);
  const int row = db.writeApp(sampleApp("/opt/KelmoraNet/t"));
  EXPECT_GT(row, 0);
  const std::vector<AppRecord> apps = db.readApps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].path, "t");
  EXPECT_EQ(apps[0].appid, "a1b2c3");
}

TEST_F(ConfigDbTest, RememberedUsersAreReadOnceAndUnknownNamesAreEmpty) {
  RawDb(m_path).exec(
      "create table usertable (name text unique, pswd text, autologin int);"
      "insert into usertable values('李四', 'p''w 密', 1), ('wang', 'x', 0);");
  LocalConfigDb db(m_path);
  std::map<std::string, UserRecord>& users = db.users();
  const std::string li = dvcommon::toLocalString(QStringLiteral("李四"));
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[li].pswd, dvcommon::toLocalString(QStringLiteral("p'w 密")));
  EXPECT_EQ(users[li].autologin, 1);
  EXPECT_EQ(users["nobody"].pswd, "");
  EXPECT_EQ(users["nobody"].autologin, 0);
  RawDb(m_path).exec("delete from usertable;");
  EXPECT_EQ(db.users().count(li), 1u);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The file holds usertable's passwords: only its owner may read it, however
// it came to be.
TEST_F(ConfigDbTest, TheFileIsOwnerOnlyWhenMadeAndWhenOpenedAgain) {
  const mode_t before = ::umask(022);
  { LocalConfigDb db(m_path); }
  EXPECT_EQ(modeOf(m_path), 0600u);
  // A file and a journal left readable by everyone (an earlier version's).
  ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
  const std::string journal = m_path + "-journal";
  { std::ofstream(journal) << ""; }
  ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
  {
    LocalConfigDb db(m_path);
    // Closed to others once the file is open (a write, which ends with the
    // journal deleted, has not happened yet).
    EXPECT_EQ(modeOf(journal), 0600u);
    EXPECT_GT(db.writeSite(-1, QStringLiteral("站"), kCloudSite, QStringLiteral("h")), 0);
  }
  ::umask(before);
  EXPECT_EQ(modeOf(m_path), 0600u);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int traceLinesWith(const std::string& text) {
  std::istringstream lines(fileText("QtLog.txt"));
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A damaged file is kept aside under a name of its own, traced once, and a
// fresh file takes its place; the next start finds nothing wrong.
TEST_F(ConfigDbTest, ADamagedFileIsKeptAsideWithATraceAndAFreshOneTakesItsPlace) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    bool keepsBytes;  // a file whose bytes are kept as they were
  } cases[] = {
      {"truncated",
       [](const std::string& path) {
         {
           RawDb raw(path);
           raw.exec(
               "create table configtable (name text unique, con text);"
               "create table apptable (needp int, cate int, shortname text, name text, ver text, "
               "des text,"
               " path text, appid blob, resv1 text, resv2 text, resv3 text);");
           for (int i = 0; i < 100; ++i)
             raw.exec("insert into apptable(des) values('" + std::string(500, 'd') + "');");
         }
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fileText(path).size() / 2)), 0);
       },
       true},
      {"garbage",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary) << std::string(3000, '\x5a');
       },
       true},
      {"folder",
       [](const std::string& path) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         // A journal beside it must not be played into the fresh file.
         std::ofstream(path + "-journal", std::ios::binary) << std::string(600, '\x17');
       },
       false},
      // Unreadable, also for root: a link that leads to itself.
      {"unreadable",
       [](const std::string& path) { ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("config.db").toStdString();
    c.damage(path);
    const std::string bytes = c.keepsBytes ? fileText(path) : std::string();
    {
      LocalConfigDb db(path);
      ASSERT_TRUE(db.damage().has_value());
      const ConfigDamage& damage = *db.damage();
      EXPECT_FALSE(damage.reason.empty());
      ASSERT_EQ(damage.keptAs.rfind(path + ".damaged-", 0), 0u) << damage.keptAs;
      if (c.keepsBytes) {
        EXPECT_EQ(fileText(damage.keptAs), bytes);
      } else {
        EXPECT_NE(modeOf(damage.keptAs), 0u);
      }
      if (std::string(c.name) == "folder") {
        EXPECT_EQ(fileText(damage.keptAs + "-journal"), std::string(600, '\x17'));
      }
      EXPECT_EQ(traceLinesWith(path + " is damaged"), 1);
      EXPECT_EQ(traceLinesWith("kept aside as " + damage.keptAs), 1);
      // A fresh file, owner-only, that works.
      EXPECT_EQ(modeOf(path), 0600u);
      EXPECT_EQ(db.serverHost(), kDefaultHost);
      EXPECT_EQ(db.readSites().size(), 1);
    }
    LocalConfigDb next(path);
    EXPECT_FALSE(next.damage().has_value());
    EXPECT_EQ(next.readSites().size(), 1);
    EXPECT_EQ(traceLinesWith(path + " is damaged"), 1);
  }
}

// While it lives, the calling thread has none of root's rights over other
// users' files (DAC_OVERRIDE, DAC_READ_SEARCH and FOWNER leave its effective
// capabilities), so that a file closed to it is closed when the test runs as
// root too. Nothing changes for an ordinary user.
class WithoutRootsRights {
 public:
  WithoutRootsRights() : m_dropped(::geteuid() == 0 && setRights(false)) {}
  ~WithoutRootsRights() {
    if (m_dropped) setRights(true);
  }
  bool ok() const { return m_dropped || ::geteuid() != 0; }

 private:
  static bool setRights(bool on) {
    constexpr uint32_t rights =
        1u << CAP_DAC_OVERRIDE | 1u << CAP_DAC_READ_SEARCH | 1u << CAP_FOWNER;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective =
        on ? data[0].effective | (data[0].permitted & rights) : data[0].effective & ~rights;
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  const bool m_dropped;
};

// Closes a file to this test (see WithoutRootsRights) as another user's
// file of that mode is closed to it: as root, the file becomes nobody's with
// that mode; as an ordinary user, the user's own with others' rights only.
void closeToThisTest(const std::string& path, mode_t mode) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  } else {
    ASSERT_EQ(::chmod(path.c_str(), (mode & 07) << 6 | (mode & 077)), 0);
  }
}

// What a folder holds: each entry's name, owner, rights, size and a hash of
// its bytes.
std::map<std::string, std::string> folderState(const QString& folder) {
  std::map<std::string, std::string> state;
  for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
    const std::string path = QDir(folder).filePath(name).toStdString();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    const std::string bytes = S_ISREG(st.st_mode) ? fileText(path) : std::string();
    state[name.toStdString()] = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
                                std::to_string(bytes.size()) + " " +
                                std::to_string(std::hash<std::string>()(bytes));
  }
  return state;
}

// A config.db this user may not open, for its rights or its owner (as a run
// with sudo leaves it), is no damage: the file and its folder stay as they
// were, and the refusal names the file and the reason, with a trace record.
TEST_F(ConfigDbTest, AFileThisUserMayNotOpenIsLeftAsItWasAndNamedWithTheReason) {
  struct Case {
    const char* name;
    const char* closedFile;
    mode_t mode;
  } cases[] = {
      {"another user's database", "config.db", 0600},
      {"another user's database that others may read", "config.db", 0644},
      {"another user's journal beside it", "config.db-journal", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("config.db").toStdString();
    const std::string closed = QDir(dir.path()).filePath(c.closedFile).toStdString();
    {
      LocalConfigDb made(path);
      ASSERT_GT(made.writeSite(-1, QStringLiteral("站"), kCloudSite, QStringLiteral("h")), 0);
    }
    if (closed != path) std::ofstream(closed, std::ios::binary) << std::string(600, '\x17');
    closeToThisTest(closed, c.mode);
    const auto before = folderState(dir.path());
    std::optional<ConfigRefusal> refusal;
    {
      WithoutRootsRights guard;
      ASSERT_TRUE(guard.ok());
      LocalConfigDb db(path);
      refusal = db.refusal();
      EXPECT_FALSE(db.damage().has_value());
      EXPECT_TRUE(db.readSites().isEmpty()) << "nothing is read";
    }
    EXPECT_EQ(folderState(dir.path()), before);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->file, closed);
    struct stat st {};
    ASSERT_EQ(::stat(closed.c_str(), &st), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    EXPECT_EQ(refusal->reason, std::string(std::strerror(EACCES)) + "; owner " +
                                   ::getpwuid(st.st_uid)->pw_name + ", mode " + mode);
    EXPECT_EQ(traceLinesWith(closed + " cannot be opened by this user"), 1);
  }
}

// What a LocalConfigDb made in a child process found, or why the child
// could not make the situation it was to meet.
struct ChildFinding {
  std::string notMade;
  bool refused = false;
  ConfigRefusal refusal;
  bool damaged = false;
};

// Runs `situation` and then a LocalConfigDb of path in a child process, so
// that what the situation changes (a mount namespace, the limit of open
// files, root's rights) ends with it. situation returns why it could not be
// made, or an empty text.
ChildFinding openInChild(const std::string& path, const std::function<std::string()>& situation,
                         bool withoutRootsRights) {
  ChildFinding found;
  // The time zone is read before any descriptor is taken away.
  dvcommon::formatLogTime();
  const testsupport::ChildAnswer answer = testsupport::AnswerOfChild([&]() -> std::string {
    std::string report = situation();
    if (!report.empty()) return report;
    std::optional<WithoutRootsRights> guard;
    if (withoutRootsRights) guard.emplace();
    if (guard && !guard->ok()) return "root's rights could not be dropped";
    LocalConfigDb db(path);
    const std::optional<ConfigRefusal>& refusal = db.refusal();
    return std::string(1, '\0') + (refusal ? "1" : "0") + '\0' + (refusal ? refusal->file : "") +
           '\0' + (refusal ? refusal->reason : "") + '\0' +
           (refusal && refusal->forNow ? "1" : "0") + '\0' + (db.damage() ? "1" : "0");
  });
  const std::string& report = answer.text;
  if (!answer.ok) {
    found.notMade = "the child failed: " + report;
    return found;
  }
  if (report.empty() || report[0] != '\0') {
    found.notMade = report;
    return found;
  }
  std::vector<std::string> fields;
  std::istringstream in(report.substr(1));
  for (std::string field; std::getline(in, field, '\0');) fields.push_back(field);
  if (fields.size() != 5) {
    found.notMade = "a report of " + std::to_string(fields.size()) + " fields";
    return found;
  }
  found.refused = fields[0] == "1";
  found.refusal = ConfigRefusal{fields[1], fields[2], fields[3] == "1"};
  found.damaged = fields[4] == "1";
  return found;
}

// In a mount namespace of this process's own, folder becomes a read-only
// mount of itself. Root's right alone; nothing outside the process sees it.
std::string mountReadOnly(const std::string& folder) {
  if (std::string why = testsupport::EnterOwnMountNamespace(); !why.empty()) return why;
  const char* step = nullptr;
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    step = "mount --bind";
  } else if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
             0) {
    step = "mount -o remount,bind,ro";
  }
  return step ? std::string(step) + ": " + std::strerror(errno) : std::string();
}

// Takes every descriptor this process may still open but `left` of them,
// below a limit of open files lowered to 256.
std::string leaveDescriptors(int left) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::string("getrlimit: ") + std::strerror(errno);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::string("setrlimit: ") + std::strerror(errno);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE || static_cast<int>(taken.size()) < left)
    return std::string("filling the descriptors: ") + std::strerror(errno);
  for (int i = 0; i < left; ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  return std::string();
}

// A sound file as a crash leaves it: a transaction not yet committed, its
// journal beside it for SQLite to play back at the next open.
void leaveAJournalToPlayBack(const std::string& path) {
  RawDb raw(path);
  raw.exec("pragma cache_size = 1; begin;");
  for (int i = 0; i < 200; ++i)
    raw.exec("insert into apptable(des) values('" + std::string(1000, 'j') + "');");
  const std::string db = fileText(path);
  const std::string journal = fileText(path + "-journal");
  raw.exec("rollback");
  ASSERT_GT(journal.size(), 0u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << db;
  std::ofstream(path + "-journal", std::ios::binary | std::ios::trunc) << journal;
  // As SQLite makes it: with the database's rights.
  ASSERT_EQ(::chmod((path + "-journal").c_str(), 0600), 0);
}

// A config.db that SQLite could not keep up to date in this run (on a
// read-only file system, in a folder this user may not write) or cannot open
// now (no descriptor left) is no damage either: nothing is moved or changed,
// the refusal names the file and the real reason, with a trace record, and
// the file is as sound as before once the cause is gone.
TEST_F(ConfigDbTest, AFileThatCannotBeWrittenOrOpenedNowIsLeftAsItWasAndNamedWithTheReason) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool fileBefore;  // a file with one site
    std::function<void(const std::string& folder, const std::string& path)> prepare;
    std::function<std::string(const std::string& folder)> situation;
    bool withoutRootsRights;
    // The start of the refusal's reason, "<folder>" standing for the folder.
    std::string reason;
    bool forNow;
    // A descriptor is left for the trace record.
    bool traced;
  } cases[] = {
      {"a read-only file system", true, nullptr, mountReadOnly, false, std::strerror(EROFS), false,
       true},
      {"a read-only file system, the file not yet made", false, nullptr, mountReadOnly, false,
       "folder <folder> not writable: " + std::string(std::strerror(EROFS)), false, true},
      // As root, the folder is nobody's and the child opens without root's
      // rights over other users' files; as an ordinary user, the folder is
      // the user's own without the right to write.
      {"a folder this user may not write", true,
       [root](const std::string& folder, const std::string&) {
         if (root) {
           ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         }
         ASSERT_EQ(::chmod(folder.c_str(), root ? 0755 : 0555), 0);
       },
       nullptr, true, "folder <folder> not writable: " + std::string(std::strerror(EACCES)), false,
       true},
      {"no descriptor left", true, nullptr, [](const std::string&) { return leaveDescriptors(0); },
       false, std::strerror(EMFILE), true, false},
      // SQLite opens the file with the one descriptor, and cannot open the
      // journal that it must play back.
      {"one descriptor left, a journal to play back", true,
       [](const std::string&, const std::string& path) { leaveAJournalToPlayBack(path); },
       [](const std::string&) { return leaveDescriptors(1); }, false, "unable to open", true, true},
  };
  std::vector<std::string> notMade;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    const std::string path = folder + "/config.db";
    if (c.fileBefore) {
      LocalConfigDb made(path);
      ASSERT_GT(made.writeSite(-1, QStringLiteral("站"), kCloudSite, QStringLiteral("h")), 0);
    }
    if (c.prepare) c.prepare(folder, path);
    const auto before = folderState(dir.path());
    const ChildFinding found = openInChild(
        path, [&] { return c.situation ? c.situation(folder) : std::string(); },
        c.withoutRootsRights);
    ::chmod(folder.c_str(), 0700);
    if (!found.notMade.empty()) {
      notMade.push_back(std::string(c.name) + " (" + found.notMade + ")");
      continue;
    }
    EXPECT_EQ(folderState(dir.path()), before);
    EXPECT_FALSE(found.damaged);
    EXPECT_TRUE(found.refused);
    EXPECT_EQ(found.refusal.file, path);
    std::string reason = c.reason;
    const std::size_t mark = reason.find("<folder>");
    if (mark != std::string::npos) reason.replace(mark, 8, folder);
    EXPECT_EQ(found.refusal.reason.rfind(reason, 0), 0u) << found.refusal.reason;
    if (c.forNow) {
      EXPECT_NE(found.refusal.reason.find(std::strerror(EMFILE)), std::string::npos)
          << found.refusal.reason;
    }
    EXPECT_EQ(found.refusal.forNow, c.forNow);
    if (c.traced) {
      EXPECT_EQ(traceLinesWith(path + (c.forNow ? " cannot be opened now ("
                                                : " cannot be opened by this user (")),
                1);
    }
    // The cause gone, the file is opened as it was, its site in it.
    LocalConfigDb after(path);
    EXPECT_FALSE(after.damage().has_value());
    EXPECT_FALSE(after.refusal().has_value());
    EXPECT_EQ(after.readSites().size(), c.fileBefore ? 1 : 0);
  }
  if (!notMade.empty()) {
    std::string list;
    for (const std::string& name : notMade) list += "\n  " + name;
    GTEST_SKIP() << "situations this process cannot make:" << list;
  }
}

TEST_F(ConfigDbTest, AFileThatCannotOpenGivesTheNoRowResults) {
  LocalConfigDb db(m_dir.path().toStdString() + "/missing/folder/config.db");
  EXPECT_EQ(db.chosenSiteId(), -1);
  EXPECT_EQ(db.configInt("autoupdate"), -1);
  EXPECT_NE(db.setConfigInt("autoupdate", 1), SQLITE_OK);
  EXPECT_EQ(db.writeSite(-1, QStringLiteral("a"), 1, QStringLiteral("b")), -1);
  EXPECT_TRUE(db.readSites().isEmpty());
  EXPECT_EQ(db.writeApp(sampleApp("p")), -1);
  EXPECT_TRUE(db.readApps().empty());
  EXPECT_TRUE(db.users().empty());
  // Without a file there is nothing to read: no row, and no failure.
  bool ok = false;
  EXPECT_EQ(db.configInt("autoupdate", &ok), -1);
  EXPECT_TRUE(ok);
  // The default site cannot be recorded: the next start comes this way again.
  ok = false;
  EXPECT_EQ(db.serverHost(&ok), kDefaultHost);
  EXPECT_TRUE(ok);
  // Nothing there was damaged.
  EXPECT_FALSE(db.damage().has_value());
}

// ---- a full disk -------------------------------------------------------------

// Each write of config.db on a full disk (a small disk over the file's
// folder): reported as failed, with one trace record in SQLite's words, and
// the file holds what it held, sound; with room again the same write goes
// in. The room left is none.
TEST_F(ConfigDbTest, AWriteOnAFullDiskIsReportedAndTheFileKeepsWhatItHeld) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  testsupport::SmallDisk disk(m_dir.path().toStdString(), 256 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.why();
  LocalConfigDb db(m_path);
  const int first = db.writeSite(-1, QStringLiteral("站一"), kCloudSite, QStringLiteral("h1"));
  const int second = db.writeSite(-1, QStringLiteral("站二"), kCloudSite, QStringLiteral("h2"));
  ASSERT_GT(second, first);
  ASSERT_EQ(db.setChosenSiteId(first), SQLITE_OK);
  ASSERT_EQ(db.setConfigInt("autoupdate", 2), SQLITE_OK);
  ASSERT_EQ(db.setAutoOrgFetch(2), SQLITE_OK);
  AppRecord app = sampleApp("/opt/a");
  app.localId = db.writeApp(app);
  ASSERT_GT(app.localId, 0);
  const int other = db.writeApp(sampleApp("/opt/b"));
  ASSERT_GT(other, app.localId);

  const auto value = [this](const std::string& sql) { return RawDb(m_path).value(sql); };
  const auto failedCode = [](int rc) { return rc == SQLITE_FULL; };
  const auto failedRow = [](int id) { return id == -1; };
  struct Row {
    const char* operation;
    std::function<int()> write;
    std::function<bool(int)> reportsFailure;
    std::string query;  // what the file holds
    std::string before;
    std::string after;  // once the write went in with room
  } rows[] = {
      {"setConfigInt autoupdate 0", [&] { return db.setConfigInt("autoupdate", 0); }, failedCode,
       "select con from configtable where name = 'autoupdate'", "2", "0"},
      {"setAutoOrgFetch 0", [&] { return db.setAutoOrgFetch(0); }, failedCode,
       "select con from configtable where name = 'autorgfetch'", "2", "0"},
      {"setChosenSiteId", [&] { return db.setChosenSiteId(second); }, failedCode,
       "select con from configtable where name = 'addridx'", std::to_string(first),
       std::to_string(second)},
      {"writeSite, a new site",
       [&] { return db.writeSite(-1, QStringLiteral("站三"), kCloudSite, QStringLiteral("h3")); },
       failedRow, "select count(*) from worktable", "2", "3"},
      {"writeSite, a site renamed",
       [&] {
         return db.writeSite(first, QStringLiteral("站一改"), kCloudSite, QStringLiteral("h1"));
       },
       failedRow, "select name from worktable where rowid = " + std::to_string(first),
       dvcommon::toLocalString(QStringLiteral("站一")),
       dvcommon::toLocalString(QStringLiteral("站一改"))},
      {"deleteSite", [&] { return db.deleteSite(second); }, failedCode,
       "select count(*) from worktable where rowid = " + std::to_string(second), "1", "0"},
      {"writeApp, a new app", [&] { return db.writeApp(sampleApp("/opt/c")); }, failedRow,
       "select count(*) from apptable", "2", "3"},
      {"writeApp, a version",
       [&] {
         AppRecord upgrade = app;
         upgrade.ver = "2.0";
         return db.writeApp(upgrade);
       },
       failedRow, "select ver from apptable where rowid = " + std::to_string(app.localId), "1.0.2",
       "2.0"},
      {"deleteApp", [&] { return db.deleteApp(other); }, failedCode,
       "select count(*) from apptable where rowid = " + std::to_string(other), "1", "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    ASSERT_TRUE(disk.LeaveRoom(0));
    const std::string full = "(" + std::string(sqlite3_errstr(SQLITE_FULL)) + ")";
    const int traced = traceLinesWith("[Error] config.db: ");
    const int fullTraced = traceLinesWith(full);
    EXPECT_TRUE(row.reportsFailure(row.write()));
    EXPECT_EQ(traceLinesWith("[Error] config.db: "), traced + 1);
    EXPECT_EQ(traceLinesWith(full), fullTraced + 1);
    EXPECT_EQ(value(row.query), row.before);
    EXPECT_EQ(value("pragma integrity_check"), "ok");
    ASSERT_TRUE(disk.Resize(256 * 1024));
    EXPECT_FALSE(row.reportsFailure(row.write()));
    EXPECT_EQ(value(row.query), row.after);
  }
}

// A file first made on a full disk cannot get its tables, and every write of
// the run fails while the disk is full; once room comes back the next write
// makes them, in the same run, and goes in for every connection to see.
TEST_F(ConfigDbTest, AFileFirstMadeOnAFullDiskGetsItsTablesOnceRoomComesBack) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  testsupport::SmallDisk disk(m_dir.path().toStdString(), 256 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.why();
  ASSERT_TRUE(disk.LeaveRoom(0));
  LocalConfigDb db(m_path);
  EXPECT_EQ(db.setConfigInt("autoupdate", 2), SQLITE_FULL);
  EXPECT_EQ(db.writeSite(-1, QStringLiteral("站"), kCloudSite, QStringLiteral("h")), -1);
  EXPECT_EQ(RawDb(m_path).value("select count(*) from sqlite_master"), "0");
  // A file without tables holds no row: the first start's host, read
  // without a failure.
  bool ok = false;
  EXPECT_EQ(db.serverHost(&ok), kDefaultHost);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(db.readSites(&ok).isEmpty());
  EXPECT_TRUE(ok);
  ASSERT_TRUE(disk.Resize(256 * 1024));
  EXPECT_EQ(db.setConfigInt("autoupdate", 2), SQLITE_OK);
  EXPECT_GT(db.writeSite(-1, QStringLiteral("站"), kCloudSite, QStringLiteral("h")), 0);
  RawDb raw(m_path);
  EXPECT_EQ(raw.value("select count(*) from sqlite_master where type = 'table'"), "5");
  EXPECT_EQ(raw.value("select con from configtable where name = 'autoupdate'"), "2");
  EXPECT_EQ(raw.value("select count(*) from worktable"), "1");
}

// ---- another process on the file -----------------------------------------

// What the tables hold, as one text.
std::string fileState(const std::string& path) {
  RawDb raw(path);
  std::string state;
  for (const std::string& row :
       raw.column("select name || '=' || con from configtable order by name"))
    state += row + "; ";
  for (const std::string& row : raw.column(
           "select rowid || ',' || name || ',' || cate || ',' || ip from worktable order by rowid"))
    state += row + "; ";
  state += "apps " + raw.value("select count(*) from apptable");
  state += ", users " + raw.value("select count(*) from usertable");
  return state;
}

// Another process holds config.db's lock while the desktop reads and writes
// it: EXCLUSIVE (a writer that commits, no reader gets in) or IMMEDIATE (a
// writer at work, readers get in, writers do not). A lock released within
// the wait is waited for, and the read or write goes through. Past the wait
// a read is a failure: it yields "no row" with ok false and one trace record,
// serverHost keeps the host in use, and nothing is written because of it;
// a write fails and changes nothing.
TEST_F(ConfigDbTest, ALockOfAnotherProcessIsWaitedForAndAReadThatFailsWritesNothing) {
  using std::chrono::milliseconds;
  const milliseconds shortWait{100};
  const milliseconds longWait = testsupport::kEventWait;
  struct Row {
    const char* what;
    // The file has a chosen site ("h1"); else none, as before a first start.
    bool chosen;
    // The peer's command, without the path: "hold" releases by itself after
    // a moment, "lock" holds until the action has returned.
    const char* peer;
    milliseconds wait;
    std::function<void(LocalConfigDb&)> act;
    // The trace records of failures that the action leaves.
    int failures;
    // What the file holds after it: as before, or (not empty) these changes.
    std::function<std::string(const std::string& before)> after;
    // After the lock is gone.
    std::function<void(LocalConfigDb&)> then;
  };
  const auto unchanged = [](const std::string& before) { return before; };
  int first = -1;
  int second = -1;
  const auto lookup = [](const std::string& host, bool read) {
    return [host, read](LocalConfigDb& db) {
      bool ok = !read;
      EXPECT_EQ(db.serverHost(&ok), host);
      EXPECT_EQ(ok, read);
    };
  };
  const Row rows[] = {
      {"the chosen site looked up, another writer committing", true, "hold exclusive 300", longWait,
       lookup("h1", true), 0, unchanged, nullptr},
      {"a first start's lookup, another writer committing", false, "hold exclusive 300", longWait,
       lookup(kDefaultHost, true), 0,
       [&](const std::string& before) {
         const std::string site = std::to_string(second + 1);
         return "addridx=" + site + "; " + before.substr(0, before.find("apps")) + site + "," +
                dvcommon::toLocalString(QStringLiteral("云岚森")) + ",1," + kDefaultHost + "; " +
                before.substr(before.find("apps"));
       },
       nullptr},
      {"a choice stored, another writer at work", true, "hold immediate 300", longWait,
       [&](LocalConfigDb& db) { EXPECT_EQ(db.setChosenSiteId(second), SQLITE_OK); }, 0,
       [&](const std::string& before) {
         std::string changed = before;
         changed.replace(changed.find("addridx=" + std::to_string(first)),
                         8 + std::to_string(first).size(), "addridx=" + std::to_string(second));
         return changed;
       },
       nullptr},
      // The product's own wait: the lookup waits it out, then keeps the host
      // in use.
      {"the chosen site looked up, the file held past the wait", true, "lock exclusive",
       LocalConfigDb::kLockWait,
       [&](LocalConfigDb& db) {
         const auto start = testsupport::SteadyClock::now();
         lookup("h1", false)(db);
         EXPECT_GE(testsupport::MillisSince(start), LocalConfigDb::kLockWait.count());
       },
       1, unchanged, [&](LocalConfigDb& db) { lookup("h1", true)(db); }},
      // Neither the default site recorded nor the choice replaced: no host
      // was in use yet.
      {"a first start's lookup, the file held past the wait", false, "lock exclusive", shortWait,
       lookup("", false), 1, unchanged, nullptr},
      {"every read, the file held past the wait", true, "lock exclusive", shortWait,
       [&](LocalConfigDb& db) {
         bool ok = true;
         const auto failed = [&ok] {
           const bool was = ok;
           ok = true;
           return !was;
         };
         EXPECT_EQ(db.chosenSiteId(&ok), -1);
         EXPECT_TRUE(failed());
         EXPECT_EQ(db.configInt("autoupdate", &ok), -1);
         EXPECT_TRUE(failed());
         EXPECT_EQ(db.autoOrgFetch(&ok), -1);
         EXPECT_TRUE(failed());
         EXPECT_EQ(db.chosenSiteKind(&ok), -1);
         EXPECT_TRUE(failed());
         EXPECT_EQ(db.readSite(first, &ok).rowId, -1);
         EXPECT_TRUE(failed());
         EXPECT_TRUE(db.readSites(&ok).isEmpty());
         EXPECT_TRUE(failed());
         EXPECT_TRUE(db.readApps(&ok).empty());
         EXPECT_TRUE(failed());
         EXPECT_TRUE(db.users(&ok).empty());
         EXPECT_TRUE(failed());
         EXPECT_EQ(db.rememberedUser(&ok), "");
         EXPECT_TRUE(failed());
         EXPECT_EQ(db.channel(&ok), "");
         EXPECT_TRUE(failed());
         EXPECT_EQ(db.forumHost(&ok), "");
         EXPECT_TRUE(failed());
       },
       11, unchanged,
       // The users that could not be read are read at the next call.
       [&](LocalConfigDb& db) {
         bool ok = false;
         EXPECT_EQ(db.users(&ok).size(), 1u);
         EXPECT_TRUE(ok);
         EXPECT_EQ(db.readSites(&ok).size(), 2);
         EXPECT_TRUE(ok);
         EXPECT_EQ(db.rememberedUser(&ok), "u1");
       }},
      // Readers get in beside a writer at work.
      {"the chosen site looked up beside a writer at work", true, "lock immediate", shortWait,
       lookup("h1", true), 0, unchanged, nullptr},
      // The host is known; the default site waits for the next start.
      {"a first start's lookup beside a writer at work past the wait", false, "lock immediate",
       shortWait, lookup(kDefaultHost, true), 1, unchanged, nullptr},
      {"a choice stored beside a writer at work past the wait", true, "lock immediate", shortWait,
       [&](LocalConfigDb& db) { EXPECT_EQ(db.setChosenSiteId(second), SQLITE_BUSY); }, 1, unchanged,
       nullptr},
  };
  // Each failure in SQLite's words.
  const std::string locked = "(" + std::string(sqlite3_errstr(SQLITE_BUSY)) + ")";
  desktest::ConfigPeer peer;
  ASSERT_TRUE(peer.started());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("config.db").toStdString();
    {
      LocalConfigDb made(path);
      first = made.writeSite(-1, QStringLiteral("站一"), kCloudSite, QStringLiteral("h1"));
      second = made.writeSite(-1, QStringLiteral("站二"), kApplianceSite, QStringLiteral("h2"));
      ASSERT_GT(second, first);
      if (row.chosen) {
        ASSERT_EQ(made.setChosenSiteId(first), SQLITE_OK);
      }
      ASSERT_EQ(made.setConfigInt("autoupdate", 2), SQLITE_OK);
      ASSERT_GT(made.writeApp(sampleApp("/opt/a")), 0);
    }
    RawDb(path).exec(
        "insert into usertable values('u1', 'p', 1); insert into configtable values('recname', "
        "'u1'), ('channel', 'c'), ('forumhost', 'f');");
    LocalConfigDb db(path, row.wait);
    if (row.chosen) {
      ASSERT_EQ(db.serverHost(), "h1");
    }
    const std::string before = fileState(path);
    const int failures = traceLinesWith("[Error] config.db: ");
    const int lockedBefore = traceLinesWith(locked);
    const std::string command = row.peer;
    ASSERT_EQ(peer.ask(command + " " + path), "locked");
    row.act(db);
    if (command.compare(0, 4, "lock") == 0) {
      EXPECT_EQ(peer.ask("release"), "released");
    } else {
      EXPECT_EQ(peer.answer(), "released");
    }
    EXPECT_EQ(traceLinesWith("[Error] config.db: "), failures + row.failures);
    EXPECT_EQ(traceLinesWith(locked), lockedBefore + row.failures);
    EXPECT_EQ(fileState(path), row.after(before));
    if (row.then) row.then(db);
  }
}

// The lookups of a desktop beside a process that writes the file again and
// again (each write a short transaction): every lookup waits for its turn
// and finds the chosen site, and the file keeps it.
TEST_F(ConfigDbTest, LookupsBesideAWriterAlwaysFindTheChosenSite) {
  int first = -1;
  {
    LocalConfigDb made(m_path);
    first = made.writeSite(-1, QStringLiteral("站一"), kCloudSite, QStringLiteral("h1"));
    ASSERT_EQ(made.setChosenSiteId(first), SQLITE_OK);
  }
  LocalConfigDb db(m_path, testsupport::kEventWait);
  desktest::ConfigPeer peer;
  ASSERT_TRUE(peer.started());
  peer.send("writes 1500 " + m_path);
  int lookups = 0;
  int wrong = 0;
  do {
    bool ok = false;
    const std::string host = db.serverHost(&ok);
    wrong += ok && host == "h1" ? 0 : 1;
    ++lookups;
  } while (!peer.answered());
  const std::string written = peer.answer();
  ASSERT_EQ(written.rfind("written ", 0), 0u) << written;
  EXPECT_GT(std::stoi(written.substr(8)), 0);
  EXPECT_EQ(wrong, 0) << "of " << lookups << " lookups";
  RawDb raw(m_path);
  EXPECT_EQ(raw.value("select con from configtable where name = 'addridx'"), std::to_string(first));
  EXPECT_EQ(raw.value("select count(*) from worktable"), "1");
}

// Desktops started at once on one work folder, each its own process, open a
// config.db that is not there yet, or that has its tables and no site chosen
// yet (a first start that ended before its lookup): none is refused, the
// tables are made once, the default site is recorded once and chosen, and
// all take its host.
TEST_F(ConfigDbTest, DesktopsStartedAtOnceOnAFreshFileMakeItOnce) {
  constexpr int kDesktops = 3;
  constexpr int kRounds = 20;
  std::vector<std::unique_ptr<desktest::ConfigPeer>> desktops;
  for (int i = 0; i < kDesktops; ++i) {
    desktops.push_back(std::make_unique<desktest::ConfigPeer>());
    ASSERT_TRUE(desktops.back()->started());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    QTemporaryDir dir;
    const std::string path = QDir(dir.path()).filePath("config.db").toStdString();
    if (round % 2 == 1) {
      LocalConfigDb made(path);
    }
    for (auto& desktop : desktops) desktop->send("open " + path);
    for (auto& desktop : desktops)
      EXPECT_EQ(desktop->answer(), std::string("opened 0 1 ") + kDefaultHost);
    RawDb raw(path);
    EXPECT_EQ(raw.value("select count(*) from sqlite_master where type = 'table'"), "5");
    EXPECT_EQ(raw.value("select count(*) from worktable"), "1");
    EXPECT_EQ(raw.value("select con from configtable where name = 'addridx'"),
              raw.value("select rowid from worktable"));
  }
  for (auto& desktop : desktops) EXPECT_EQ(desktop->traceLinesWith("[Error]"), 0);
}

// config.db is the GUI thread's alone, without a lock: a worker's call is
// caught at the entry, logged, and stops debug and sanitizer builds.
using ConfigDbDeathTest = ConfigDbTest;
TEST_F(ConfigDbDeathTest, AWorkersCallIsCaughtAtTheEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int argc = 1;
  char name[] = "desktop_settings_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  LocalConfigDb db(m_path);
  EXPECT_EQ(db.setConfigInt("autoupdate", 1), SQLITE_OK);  // the GUI thread
  auto fromWorker = [&db] { std::thread([&db] { db.configInt("autoupdate"); }).join(); };
  const char* caught = "LocalConfigDb::configInt called off the GUI thread";
  if (dvcommon::guiThreadCheckStops()) {
    EXPECT_DEATH(fromWorker(), caught);
  } else {
    const int traced = traceLinesWith(caught);
    testing::internal::CaptureStderr();
    fromWorker();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(caught), std::string::npos);
    EXPECT_EQ(traceLinesWith(caught), traced + 1);
  }
}

TEST(TextConversions, RoundTripsAndCharactersTheCodePageLacks) {
  std::string local;
  std::wstring wide;
  EXPECT_TRUE(utf8ToAnsi(local, std::string()));
  EXPECT_TRUE(local.empty());
  EXPECT_TRUE(utf8ToAnsi(local, "测绘 data"));
  EXPECT_EQ(local, dvcommon::toLocalString(QStringLiteral("测绘 data")));
  EXPECT_TRUE(ansiToWide(wide, local));
  EXPECT_EQ(wide, L"测绘 data");
  std::string utf8;
  EXPECT_TRUE(wideToUtf8(utf8, wide));
  EXPECT_EQ(utf8, "测绘 data");
  // U+1F5FA (a world map) has no GBK form.
  const bool gbk = dvcommon::localCodePage() == dvcommon::CodePage::Gbk;
  EXPECT_EQ(wideToAnsi(local, L"map \U0001F5FA"), !gbk);
  if (gbk) {
    EXPECT_EQ(local, "map ?");
  }
}

// The desktop's trace records: the time padded with blanks, the tag, the
// module, the operation and the line, and the cut at 4096 bytes.
TEST(Trace, RecordsCarryTheDesktopsFormAndAreCutAt4096Bytes) {
  std::tm time{};
  time.tm_year = 2019 - 1900;
  time.tm_mon = 6;
  time.tm_mday = 5;
  time.tm_hour = 8;
  time.tm_min = 4;
  time.tm_sec = 9;
  EXPECT_EQ(dvcommon::formatLogTime(time), "2019- 7- 5  8: 4: 9");

  QTemporaryDir dir;
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(dir.path().toLocal8Bit().constData()), 0);
  const int line = __LINE__ + 1;
  KM_TRACE("[In] Start app: %s", "/opt/KelmoraNet/tool");
  KM_TRACE("%s", std::string(5000, 'x').c_str());
  std::ifstream file("QtLog.txt", std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  ASSERT_EQ(::chdir(before), 0);

  const std::string text = content.str();
  const std::size_t firstEnd = text.find(" \n") + 2;
  const std::string first = text.substr(0, firstEnd);
  const std::regex shape(
      "\\[\\d{4}-[ 1]\\d-[ 0-3]\\d [ 12]\\d:[ 0-5]\\d:[ 0-5]\\d-\\[KmPortavo\\]\\] \\[In\\] Start "
      "app: "
      "/opt/KelmoraNet/tool!\n File : settings_tests, FUNC : .*TestBody, Line: " +
      std::to_string(line) + " \n");
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_EQ(text.size() - firstEnd, 4096u);
}

}  // namespace
