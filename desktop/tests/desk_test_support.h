// What the desktop's tests share: screenshots of windows for a person to look
// at, a clean working folder, the platform's servers as a stand-in process on
// the desktop's fixed hub port at a loopback address of the test's own,
// chosen as config.db's work site (so the shipped code finds it as a user's
// desktop would), the stand-in methods the tests answer, a recorder of the
// addresses handed to the user's programs, and another process on a
// config.db. The library desk_test_support
// (desktop/tests/CMakeLists.txt) holds what is not inline.
#pragma once

#include <sqlite3.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "UserManageService.pb.h"
#include "hubserver_service.pb.h"
#include "kelmoradesk.pb.h"
#include "settings/LocalConfigDb.h"
#include "settings/ServerAddress.h"
#include "standin/method.h"
#include "standin/process.h"
#include "testsupport/child_process.h"
#include "testsupport/screenshots.h"

// QStrings in the tests' failure messages, as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace desktest {

// The stand-in methods that the desktop's tests answer and whose calls they
// read, named through the generated services (a renamed method fails to
// compile, an answer of the wrong type too).
constexpr auto kSearchUserNo = standin::Method(&authserver::UserService::searchUserNo);
constexpr auto kGetBoxUser = standin::Method(&authserver::UserService::getBoxUser);
constexpr auto kSetCurrentOrg = standin::Method(&authserver::UserService::setCurrentOrg);
constexpr auto kLogin = standin::Method(&hubserver::HubServerService::Login);
constexpr auto kLogout = standin::Method(&hubserver::HubServerService::Logout);
constexpr auto kReLogin = standin::Method(&hubserver::HubServerService::ReLogin);
constexpr auto kHeartBeat = standin::Method(&hubserver::HubServerService::HeartBeat);
constexpr auto kGetAllApp = standin::Method(&kelmoradesk::KelmoDeskService1::getAllApp);
constexpr auto kGetCateEx = standin::Method(&kelmoradesk::KelmoDeskService1::getCateEx);
constexpr auto kGetSolution = standin::Method(&kelmoradesk::KelmoDeskService1::getSolution);
constexpr auto kGetNotification = standin::Method(&kelmoradesk::KelmoDeskService1::getNotification);
constexpr auto kAppDnloadsPlus = standin::Method(&kelmoradesk::KelmoDeskService1::appDnloadsPlus);

// The account service's answer to getBoxUser: the appliance's user, with
// the organisation it works for when companyId is given.
authserver::getBoxUserRsp boxUser(const std::string& uid, const std::string& name,
                                  const std::string& password,
                                  const std::string& companyId = std::string(),
                                  const std::string& company = std::string());

// Records the addresses handed to the user's programs (the browser, the
// default viewer): QDesktopServices::setUrlHandler(scheme, &recorder, "open").
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

// Sets (or, with no value, removes) an environment variable of this process
// for the life of the object, and puts back what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<QByteArray>& value)
      : m_name(name), m_was(qEnvironmentVariableIsSet(name)), m_before(qgetenv(name)) {
    if (value)
      qputenv(name, *value);
    else
      qunsetenv(name);
  }
  ~ScopedEnvironment() {
    if (m_was)
      qputenv(m_name, m_before);
    else
      qunsetenv(m_name);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* m_name;
  bool m_was;
  QByteArray m_before;
};

// Shows the widget, lets it paint and saves it as name + ".png" on a light
// ground with a margin into $KELMORA_SCREENSHOT_DIR. False when the folder is
// not set or the file cannot be written.
inline bool saveScreenshot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
  testsupport::ScreenshotWriter writer("desktop tests");
  if (folder.isEmpty() || !writer.open(folder)) return false;
  widget->show();
  widget->raise();
  writer.save(widget, (name + QStringLiteral(".png")).toUtf8().constData());
  return writer.ok();
}

// Another process on a config.db, a second desktop on the same work folder
// or a tool: the program desk_config_peer (config_peer.cpp says what it
// does), its trace file in a folder of its own.
class ConfigPeer {
 public:
  ConfigPeer();
  bool started() const { return m_started; }
  void send(const std::string& command) { m_child.Send(command); }
  // Its next answer without "@ " ("locked", "released", ...), or what came
  // when none did.
  std::string answer();
  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }
  // An answer came that was not taken yet.
  bool answered() { return m_child.Seen("@ "); }
  // Takes the write lock of the file at path (a relative path from the
  // test's working folder): EXCLUSIVE, no reader gets in either, or
  // IMMEDIATE, readers get in; held until release(). "locked", "released".
  std::string lock(const std::string& path, const char* mode = "exclusive");
  std::string release() { return ask("release"); }
  // The records of its trace file that hold text.
  int traceLinesWith(const std::string& text) const;

 private:
  QTemporaryDir m_folder;
  testsupport::CommandChild m_child;
  bool m_started = false;
};

// Removes what an earlier run left in the working folder (config.db, the
// login store, the trace file) before the first test of the binary.
class FreshWorkFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"config.db", "login.ini", "QtLog.txt", "login.key"})
      QFile::remove(name);
  }
};

// The stand-in services a desktop talks to on the hub's port.
inline std::vector<std::string> desktopServices() {
  return {"hub", "account", "permit", "appstore"};
}

// The platform's servers at 127.0.0.<n>:12321. Each test binary takes an n
// of its own, so that binaries running at once never meet.
class StandinSite {
 public:
  explicit StandinSite(int n, std::vector<std::string> args = {})
      : m_host("127.0.0." + std::to_string(n)),
        m_process(desktopServices(), std::move(args), m_host) {}
  bool start() { return m_process.Start(desk::kHubPort); }
  QString host() const { return QString::fromStdString(m_host); }
  standin::StandinProcess& process() { return m_process; }
  standin::ControlClient& control() { return m_process.control(); }

 private:
  std::string m_host;
  standin::StandinProcess m_process;
};

// Runs SQL on a config.db as a file made elsewhere would hold it (the
// program's own in the current folder by default).
inline void exec(const std::string& sql, const std::string& path = "config.db") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// One configtable value as the program's config.db (in the current folder)
// stores it; "" when there is none.
inline std::string storedConfig(const char* key) {
  sqlite3* db = nullptr;
  sqlite3_open("config.db", &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select con from configtable where name = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
  std::string value = sqlite3_step(st) == SQLITE_ROW
                          ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                          : "";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return value;
}

// Makes the program's config.db (in the current folder) choose a work site
// at host; returns its row id.
inline int chooseSite(const QString& host, int kind = desk::kCloudSite) {
  desk::LocalConfigDb& db = desk::LocalConfigDb::instance();
  const int row = db.writeSite(-1, QStringLiteral("测试站"), kind, host);
  db.setChosenSiteId(row);
  return row;
}

// The environment of a test binary whose windows connect to the hub: a clean
// working folder, the stand-in site at 127.0.0.<n> for the whole run, and
// config.db choosing it. Register it with
//   static auto* const env = ::testing::AddGlobalTestEnvironment(new
//   desktest::SiteEnvironment(21));
// A second run of the same binary at the same time (its GBK variant) takes
// another n from DESK_SITE_N.
class SiteEnvironment : public FreshWorkFolder {
 public:
  explicit SiteEnvironment(int n)
      : m_site(qEnvironmentVariableIsSet("DESK_SITE_N")
                   ? qEnvironmentVariableIntValue("DESK_SITE_N")
                   : n) {}
  void SetUp() override {
    FreshWorkFolder::SetUp();
    ASSERT_TRUE(m_site.start()) << "no stand-in at " << m_site.host().toStdString();
    chooseSite(m_site.host());
    instance() = this;
  }
  void TearDown() override { m_site.process().Stop(); }
  static StandinSite& site() { return instance()->m_site; }

 private:
  static SiteEnvironment*& instance() {
    static SiteEnvironment* current = nullptr;
    return current;
  }
  StandinSite m_site;
};

}  // namespace desktest
