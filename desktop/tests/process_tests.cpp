// The desktop program as a real process: a later start against a first
// instance whose window is minimised, visible or hidden in the tray (this
// test process plays the first instance with the desktop's own
// single-instance code and a window of its own), a first instance that has
// not marked its window, a stop signal while the sign-on dialog is open, the
// command line's sign-on arguments in both code pages, and what the programs
// the desktop starts inherit of it (the updater; the browser of "个人信息",
// with this process as the desktop). Runs on an X server of its own (Xvfb)
// with no window manager.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "UserManageService.pb.h"
#include "app/KelmoraNet.h"
#include "app/SingleInstance.h"
#include "app/TitleBar.h"
#include "desk_test_support.h"
#include "dvcommon/LinkSafePath.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/ProcStat.h"
#include "dvcommon/QtNetworkThread.h"
#include "dvcommon/Spawn.h"
#include "kelmoradesk/DesktopAppId.h"
#include "kelmoradeskversion.pb.h"
#include "releasewatch/releasewatch.h"
#include "service/AppStoreService.h"
#include "sessionblock/SessionBlock.h"
#include "testsupport/child_process.h"
#include "testsupport/descriptors.h"
#include "testsupport/gui.h"
#include "testsupport/mounts.h"
#include "testsupport/qt_network_hold.h"
#include "x11_probe.h"

using namespace desk;
using kelmoradesk::DesktopAppId;
using namespace testsupport::gui;

namespace {

constexpr auto kGetLatest =
    standin::Method(&kelmoradesk::KelmoDeskService2::getLatestVersionByAppID);

auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(22));

// The descriptors this process was handed by its parent without
// close-on-exec, before any code of the desktop ran: all that a program it
// starts may inherit from it.
const std::vector<testsupport::Descriptor> kGivenAtStart = testsupport::InheritableDescriptors();

// Before any thread starts: a small disk that a test mounts (over /dev/shm)
// stays in a mount namespace of this process's own, which the desktops it
// starts share.
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

// The current environment with some variables replaced.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  return testsupport::EnvironmentWith(entries);
}

// Waits for the process to end while this process's events run (the first
// instance answers on this thread). The exit code, or none after the limit.
std::optional<int> waitWithEvents(pid_t pid, int limitMs = testsupport::kEventWaitMs) {
  std::optional<dvcommon::ExitStatus> status;
  waitFor(
      [&] { return (status = dvcommon::waitExit(pid, std::chrono::milliseconds(0))).has_value(); },
      limitMs);
  if (!status) return std::nullopt;
  return status->exited ? status->code : 128 + status->signal;
}

class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_runtime.isValid() && m_work.isValid());
    ::chmod(m_runtime.path().toLocal8Bit().constData(), 0700);
    // This process and the desktops it starts share the runtime folder.
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    // The desktops' config.db chooses the stand-in site.
    desk::LocalConfigDb config(QDir(m_work.path()).filePath("config.db").toStdString());
    config.setChosenSiteId(config.writeSite(-1, QStringLiteral("测试站"), desk::kCloudSite,
                                            desktest::SiteEnvironment::site().host()));
  }
  void TearDown() override { endDesktop(); }

  // Ends the desktop started last when it still runs (a test that failed
  // before it ended), so that no test leaves one behind.
  void endDesktop() {
    if (m_pid > 0) dvcommon::endProcess(m_pid);
    m_pid = -1;
  }

  pid_t startDesktop(std::vector<std::string> args = {},
                     std::map<std::string, std::string> env = {}) {
    endDesktop();
    dvcommon::SpawnOptions options;
    options.argv = m_launcher;
    options.argv.push_back(qEnvironmentVariable("KELMORA_BIN_DIR").toStdString() + "/Kelmora");
    for (std::string& a : args) options.argv.push_back(std::move(a));
    env.emplace("XDG_RUNTIME_DIR", m_runtime.path().toStdString());
    env["KELMORA_LOGIN_KEY_FILE"] = QDir(m_work.path()).filePath("login.key").toStdString();
    options.environment = environmentWith(env);
    options.workingDir = m_work.path().toStdString();
    m_pid = dvcommon::spawnProcess(options);
    EXPECT_GT(m_pid, 0);
    return m_pid;
  }
  std::optional<int> finish(int limitMs = testsupport::kEventWaitMs) {
    const std::optional<int> code = waitWithEvents(m_pid, limitMs);
    if (code) m_pid = -1;
    return code;
  }
  QByteArray traceRecords() {
    QFile log(QDir(m_work.path()).filePath("QtLog.txt"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
  }
  bool waitForRecord(const QByteArray& text, int limitMs = testsupport::kEventWaitMs) {
    return waitFor([&] { return traceRecords().contains(text); }, limitMs);
  }

  QTemporaryDir m_runtime;
  QTemporaryDir m_work;
  pid_t m_pid = -1;
  // Words before the program on its command line (a program that starts it).
  std::vector<std::string> m_launcher;
};

// This process as the first instance, its window marked.
class LaterStartTest : public DesktopProcessTest {
 protected:
  void SetUp() override {
    DesktopProcessTest::SetUp();
    ASSERT_TRUE(m_probe.ok());
    ASSERT_EQ(m_first.acquire(), SingleInstance::Lock::Acquired);
    m_window.setWindowTitle(QStringLiteral("first desktop"));
    m_window.resize(500, 400);
    ASSERT_TRUE(m_first.mark([this] { return bringForward(&m_window); }));
  }
  SingleInstance m_first;
  QWidget m_window;
  desktest::X11Probe m_probe;
};

TEST_F(LaterStartTest, AMinimisedFirstInstanceIsRestoredAndTheLaterStartEndsWithMinusOne) {
  m_window.showMinimized();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window) || m_window.isMinimized());
  ASSERT_TRUE(m_window.isMinimized());
  startDesktop();
  EXPECT_EQ(finish(), 255);
  EXPECT_FALSE(m_window.isMinimized());
  EXPECT_TRUE(m_window.isVisible());
}

TEST_F(LaterStartTest, AVisibleFirstInstanceComesToTheFront) {
  m_window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window, testsupport::kEventWaitMs));
  QWidget cover;
  cover.setWindowTitle(QStringLiteral("cover"));
  cover.setGeometry(m_window.geometry());
  cover.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover, testsupport::kEventWaitMs));
  auto above = [&] {
    const auto order = m_probe.stackingOrder();
    const auto at = [&](WId w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    return at(m_window.winId()) > at(cover.winId());
  };
  ASSERT_FALSE(above());
  startDesktop();
  EXPECT_EQ(finish(), 255);
  EXPECT_TRUE(waitFor(above));
  EXPECT_FALSE(m_window.isMinimized());
}

TEST_F(LaterStartTest, ATrayHiddenFirstInstanceMakesTheLaterStartShowItsNotice) {
  m_window.hide();
  startDesktop();
  xcb_window_t box = 0;
  EXPECT_TRUE(
      waitFor([&] { return (box = m_probe.findShown(QStringLiteral("操作提示！"))) != 0; }));
  ASSERT_NE(box, 0u);
  QTest::qWait(300);  // let it paint
  const QImage picture = m_probe.grab(box);
  const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
  if (!folder.isEmpty()) picture.save(QDir(folder).filePath("desktop_in_tray_notice.png"));
  // The box waits for the user; the test closes it as a person would.
  EXPECT_EQ(finish(300), std::nullopt);
  m_probe.requestClose(box);
  EXPECT_EQ(finish(), 255);
  EXPECT_FALSE(m_window.isVisible());
}

TEST_F(DesktopProcessTest, AFirstInstanceThatHasNotMarkedItsWindowLetsTheLaterStartRunInFull) {
  SingleInstance first;
  ASSERT_EQ(first.acquire(), SingleInstance::Lock::Acquired);
  startDesktop();
  EXPECT_TRUE(waitForRecord("Main window shown"));
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(traceRecords().contains("Desktop end"));
}

// Below a home folder of 80 characters, without a runtime folder, the mark's
// path ($HOME/.cache/kelmora/kelmoranet.desktop) is too long for a socket
// address: a later start still reaches the first desktop (its window comes
// to the front) and ends. Where it cannot reach it at all (here with /proc
// hidden from it in a mount namespace, where one can be made), it says so
// in a box and ends: no second desktop starts either way.
TEST_F(DesktopProcessTest, BelowALongHomeFolderALaterStartEndsInsteadOfStartingASecondDesktop) {
  desktest::X11Probe probe;
  ASSERT_TRUE(probe.ok());
  QTemporaryDir base;
  ASSERT_TRUE(base.isValid());
  QString home = base.path() + QStringLiteral("/home-");
  ASSERT_LT(home.size(), 80);
  home += QString(80 - home.size(), QLatin1Char('h'));
  ASSERT_EQ(::mkdir(QFile::encodeName(home).constData(), 0700), 0);
  const std::string mark =
      (home + QStringLiteral("/.cache/kelmora/kelmoranet.desktop")).toStdString();
  ASSERT_GT(mark.size(), sizeof(sockaddr_un::sun_path));
  const std::map<std::string, std::string> belowHome = {{"XDG_RUNTIME_DIR", ""},
                                                        {"HOME", home.toStdString()}};
  std::map<std::string, std::string> offscreen = belowHome;
  offscreen["QT_QPA_PLATFORM"] = "offscreen";
  startDesktop({}, offscreen);
  ASSERT_TRUE(waitForRecord("Main window shown"));
  pid_t first = m_pid;
  m_pid = -1;
  struct EndFirst {
    pid_t& pid;
    ~EndFirst() { dvcommon::endProcess(pid); }
  } endFirst{first};
  struct stat st {};
  EXPECT_EQ(::lstat(mark.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  const struct {
    const char* what;
    std::vector<std::string> launcher;
    bool box;
  } laterStarts[] = {
      {"a later start", {}, false},
      {"a later start without /proc",
       {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
        "mount -t tmpfs no-proc /proc && exec \"$0\" \"$@\""},
       true},
  };
  // Whether the launcher runs a program here (a mount namespace needs root
  // and a system that allows it).
  const auto launches = [](std::vector<std::string> launcher) {
    dvcommon::SpawnOptions options;
    options.argv = std::move(launcher);
    options.argv.push_back("/bin/true");
    const pid_t pid = dvcommon::spawnProcess(options);
    if (pid <= 0) return false;
    const auto status = dvcommon::waitExit(pid, std::chrono::milliseconds(-1));
    return status && status->exited && status->code == 0;
  };
  for (const auto& l : laterStarts) {
    if (!l.launcher.empty() && !launches(l.launcher)) {
      std::printf("left out without a mount namespace of its own: %s\n", l.what);
      continue;
    }
    SCOPED_TRACE(l.what);
    m_launcher = l.launcher;
    startDesktop({}, belowHome);
    if (l.box) {
      xcb_window_t box = 0;
      EXPECT_TRUE(
          waitFor([&] { return (box = probe.findShown(QStringLiteral("操作提示！"))) != 0; }));
      ASSERT_NE(box, 0u) << traceRecords().constData();
      QTest::qWait(300);  // let it paint
      const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
      if (!folder.isEmpty())
        probe.grab(box).save(QDir(folder).filePath("desktop_already_running_notice.png"));
      probe.requestClose(box);
    }
    EXPECT_EQ(finish(), 255);
    EXPECT_EQ(traceRecords().count("Main window shown"), 1) << traceRecords().constData();
  }
  m_launcher.clear();
  ::kill(first, SIGTERM);
  EXPECT_EQ(waitWithEvents(first), 0);
  first = -1;
}

// A member page that a killed desktop left holds the password: the next
// desktop that holds the single-instance lock removes it at its start (the
// folder's other files stay), while a desktop that runs beside a first one,
// without the lock, leaves the first one's pages alone.
TEST_F(DesktopProcessTest, MemberPagesThatAKilledDesktopLeftGoAtTheNextStart) {
  const QString folder = QString::fromStdString(instanceFolder());
  ASSERT_FALSE(folder.isEmpty());
  const QString page = folder + "/member-info-Ab12Cd.html";
  const QString other = folder + "/notes.html";
  for (const QString& path : {page, other}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("password=pw");
  }
  {
    SingleInstance first;
    ASSERT_EQ(first.acquire(), SingleInstance::Lock::Acquired);
    startDesktop({}, {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(waitForRecord("Main window shown"));
    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(QFile::exists(page));
  }
  startDesktop({}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(waitFor([&] { return traceRecords().count("Main window shown") == 2; }));
  EXPECT_FALSE(QFile::exists(page));
  EXPECT_TRUE(QFile::exists(other));
  EXPECT_TRUE(traceRecords().contains("Removed 1 member-information pages left by an earlier run"));
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
}

// Without a folder that only this user can change (a runtime folder that
// others may enter, a home folder that others may write to) the desktop runs
// without the single-instance lock and says so, naming the folder.
TEST_F(DesktopProcessTest, WithoutAPrivateFolderTheDesktopRunsAndSaysItHasNoLock) {
  QTemporaryDir looseRuntime;
  QTemporaryDir openHome;
  ASSERT_TRUE(looseRuntime.isValid() && openHome.isValid());
  ::chmod(QFile::encodeName(looseRuntime.path()).constData(), 0755);
  ::chmod(QFile::encodeName(openHome.path()).constData(), 0777);
  startDesktop({}, {{"QT_QPA_PLATFORM", "offscreen"},
                    {"XDG_RUNTIME_DIR", looseRuntime.path().toStdString()},
                    {"HOME", openHome.path().toStdString()}});
  ASSERT_TRUE(waitForRecord("Main window shown"));
  EXPECT_TRUE(traceRecords().contains("No single-instance lock (" +
                                      QFile::encodeName(openHome.path()) + ": "))
      << traceRecords().constData();
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
}

// A damaged config.db (here bytes that are no database): the desktop keeps it
// aside under a name of its own, says so once with a box and a trace record,
// and runs on a fresh file that only its user may read.
TEST_F(DesktopProcessTest, ADamagedConfigDbIsKeptAsideTheUserIsToldOnceAndAFreshOneIsUsed) {
  desktest::X11Probe probe;
  ASSERT_TRUE(probe.ok());
  const QString config = QDir(m_work.path()).filePath("config.db");
  const QByteArray garbage(4096, 'Z');
  {
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(garbage);
  }
  startDesktop();
  xcb_window_t box = 0;
  EXPECT_TRUE(
      waitFor([&] { return (box = probe.findShown(QStringLiteral("配置文件损坏"))) != 0; }));
  ASSERT_NE(box, 0u);
  QTest::qWait(300);  // let it paint
  const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
  if (!folder.isEmpty())
    probe.grab(box).save(QDir(folder).filePath("desktop_damaged_config_box.png"));

  const QStringList kept =
      QDir(m_work.path()).entryList({QStringLiteral("config.db.damaged-*")}, QDir::Files);
  ASSERT_EQ(kept.size(), 1);
  QFile keptFile(QDir(m_work.path()).filePath(kept[0]));
  ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(keptFile.readAll(), garbage);
  EXPECT_TRUE(traceRecords().contains(
      "config.db is damaged (file is not a database): kept aside as " + kept[0].toUtf8()))
      << traceRecords().constData();

  // The box waits for the user; the desktop goes on once it is closed, with
  // the fresh file's default site (which no hub serves here: its network
  // box, small and named after the program, is closed too).
  probe.requestClose(box);
  xcb_window_t networkBox = 0;
  ASSERT_TRUE(waitFor([&] {
    for (xcb_window_t w : probe.stackingOrder()) {
      if (probe.viewable(w) && probe.name(w) == QStringLiteral("Kelmora") &&
          probe.geometry(w).height() <= 200)
        networkBox = w;
    }
    return networkBox != 0 || traceRecords().contains("Main window shown");
  }));
  if (networkBox != 0) probe.requestClose(networkBox);
  ASSERT_TRUE(waitForRecord("Main window shown"));
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(traceRecords().count("is damaged"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(config.toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fresh file took the first start's default site; it is sound.
  desk::LocalConfigDb fresh(config.toStdString());
  EXPECT_FALSE(fresh.damage().has_value());
  EXPECT_EQ(fresh.readSites().size(), 1);
}

// A config.db that this user may not open (another user's, closed to
// others, as a run with sudo leaves it) is no damage: the desktop names the
// file and the reason in a box and a trace record, and ends once the box is
// answered, before its window shows, with the file and its folder as they
// were.
TEST_F(DesktopProcessTest,
       AConfigDbThisUserMayNotOpenIsNamedInABoxAndTheProgramEndsTouchingNothing) {
  desktest::X11Probe probe;
  ASSERT_TRUE(probe.ok());
  const QString config = QDir(m_work.path()).filePath("config.db");
  const QByteArray path = config.toLocal8Bit();
  // Root may open any file: as root, the file is nobody's and the desktop
  // runs without root's rights over other users' files; as an ordinary
  // user, the file is the user's own, without rights.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
    m_launcher = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner",
                  "--"};
  }
  ASSERT_EQ(::chmod(path.constData(), root ? 0600 : 0), 0);
  auto fileState = [&] {
    struct stat st {};
    ::stat(path.constData(), &st);
    return std::vector<long long>{static_cast<long long>(st.st_ino),
                                  st.st_size,
                                  st.st_uid,
                                  st.st_mode,
                                  st.st_mtim.tv_sec,
                                  st.st_mtim.tv_nsec};
  };
  const auto before = fileState();
  auto entries = [&] {
    return QDir(m_work.path())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  };
  ASSERT_EQ(entries(), QStringList{QStringLiteral("config.db")});

  startDesktop();
  xcb_window_t box = 0;
  EXPECT_TRUE(
      waitFor([&] { return (box = probe.findShown(QStringLiteral("配置文件无法打开"))) != 0; }));
  ASSERT_NE(box, 0u);
  QTest::qWait(300);  // let it paint
  const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
  if (!folder.isEmpty() && QDir().mkpath(folder))
    probe.grab(box).save(QDir(folder).filePath("desktop_config_refused_box.png"));
  EXPECT_TRUE(traceRecords().contains(path + " cannot be opened by this user ("))
      << traceRecords().constData();

  // The box waits for the user; once it is closed, the program ends.
  probe.requestClose(box);
  EXPECT_EQ(finish(), 1);
  const QByteArray records = traceRecords();
  EXPECT_TRUE(records.contains("Desktop end: config.db cannot be opened by this user"));
  EXPECT_FALSE(records.contains("Main window shown"));
  EXPECT_FALSE(records.contains("is damaged"));
  EXPECT_EQ(fileState(), before);
  EXPECT_EQ(entries(), (QStringList{QStringLiteral("QtLog.txt"), QStringLiteral("config.db")}));
}

// A remembered user signs on at start; when the program ends, the user is
// logged out at the hub before the hub client ends (a logout afterwards
// could not reach the hub).
TEST_F(DesktopProcessTest, TheEndLogsTheUserOutBeforeTheHubClientEnds) {
  standin::ControlClient& hub = desktest::SiteEnvironment::site().control();
  hub.Clear();
  hub.Calls(std::string(), true);
  desktest::exec(
      "create table if not exists usertable (name text unique, pswd text, autologin int);"
      "insert into usertable values('rem', 'pw', 1);"
      "insert or replace into configtable values('recname', 'rem');",
      QDir(m_work.path()).filePath("config.db").toStdString());
  startDesktop({}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(waitForRecord("Main window shown"));
  ASSERT_EQ(hub.Calls(desktest::kLogin).size(), 1u);
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
  const auto logouts = hub.Calls(desktest::kLogout);
  EXPECT_EQ(logouts.size(), 1u);
  const QByteArray records = traceRecords();
  EXPECT_LT(records.indexOf("Main window shown"), records.indexOf("Desktop end"));
}

// At its end the desktop waits for Qt's network thread, which its web pages
// started, beyond Qt's own wait of 5 s (dvcommon/QtNetworkThread.h): here a
// library preloaded into it holds that thread 8 s past Qt's wait, and the
// desktop still ends with 0 and its end record once the thread went on. A
// desktop that did not wait would tear down under the thread still held,
// which the library lets go then: it would end by SIGSEGV. A run of its own
// (the hold takes 8 s), without the sanitizer builds.
TEST_F(DesktopProcessTest, TheEndWaitsForQtsNetworkThreadHeldPastQtsOwnWait) {
  namespace hold = testsupport::qtnetworkhold;
  const QString record = QDir(m_work.path()).filePath("network-hold.txt");
  startDesktop({}, {{"QT_QPA_PLATFORM", "offscreen"},
                    {"LD_PRELOAD", KELMORA_QT_NETWORK_HOLD},
                    {hold::kRecordVariable, record.toStdString()}});
  ASSERT_TRUE(waitForRecord("Main window shown"));
  // The web pages made their network access managers.
  ASSERT_TRUE(waitFor([&] {
    for (const dvcommon::ProcStat& thread : dvcommon::readProcThreads(m_pid))
      if (thread.comm == dvcommon::kQtNetworkThreadName) return true;
    return false;
  })) << "Qt's network thread does not run in the desktop";
  ::kill(m_pid, SIGTERM);
  // Qt's wait and the hold come before the end; the desktop's own wait for
  // the thread has a bound of 60 s.
  EXPECT_EQ(finish(), 0) << "139: SIGSEGV, a teardown under Qt's network thread";
  QFile lines(record);
  ASSERT_TRUE(lines.open(QIODevice::ReadOnly)) << "the thread was never held";
  // A hold within Qt's own wait would let a desktop that does not wait end
  // well.
  const std::string text = lines.readAll().toStdString();
  EXPECT_GE(hold::MeasuredHoldMs(text), hold::kHoldMs) << text;
  EXPECT_TRUE(traceRecords().contains("[Out] Desktop end")) << traceRecords().constData();
  EXPECT_FALSE(traceRecords().contains("Qt's network thread")) << traceRecords().constData();
}

// A stop signal ends the program while the sign-on dialog ("登录" on the
// title bar) is open, while a box shows over it, and after it was closed:
// the program logs out and ends with its end record. The end's logout turns
// the dialog back to its login page, which tells of a member without
// organisation in a box: no box that the end shows waits for a user.
TEST_F(DesktopProcessTest, AStopSignalEndsTheProgramFromTheSignOnDialogItsBoxAndAfterIt) {
  desktest::X11Probe probe;
  ASSERT_TRUE(probe.ok() && probe.canGiveInput());
  constexpr uint32_t kTab = 0xff09;
  constexpr uint32_t kReturn = 0xff0d;
  enum class Before { DialogOpen, BoxOverDialog, DialogClosed };
  const struct {
    const char* name;
    Before state;
  } cases[] = {{"dialog open", Before::DialogOpen},
               {"box over the dialog", Before::BoxOverDialog},
               {"dialog closed", Before::DialogClosed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(QDir(m_work.path()).filePath("QtLog.txt"));
    startDesktop();
    const auto shown = [&] { return probe.shownWindowsOf(static_cast<uint32_t>(m_pid)); };
    // The main window, once it is drawn (it takes clicks then).
    xcb_window_t window = 0;
    ASSERT_TRUE(waitFor([&] {
      for (xcb_window_t w : shown())
        if (probe.geometry(w).width() >= KelmoraNet::kMinimumWidth) window = w;
      return window != 0 && desktest::drawnPixels(probe.grab(window)) > 10000;
    }));
    // "登录": 200 from the right edge, 40 by 22.
    const QRect frame = probe.geometry(window);
    probe.click(frame.x() + frame.width() - 180, frame.y() + 14);
    xcb_window_t dialog = 0;
    ASSERT_TRUE(waitFor([&] {
      for (xcb_window_t w : shown())
        if (probe.geometry(w).size() == QSize(379, 320)) dialog = w;
      return dialog != 0 && probe.focus() == dialog;
    }));
    if (c.state == Before::BoxOverDialog) {
      // Return in the password field with nothing typed: a box asks for the
      // user name.
      ASSERT_TRUE(probe.pressKey(kTab) && probe.pressKey(kReturn));
      QImage box;
      ASSERT_TRUE(waitFor([&] {
        const std::vector<xcb_window_t> windows = shown();
        return windows.size() == 3 && desktest::drawnPixels(box = probe.grab(windows.back())) > 200;
      }));
      const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
      if (!folder.isEmpty() && QDir().mkpath(folder))
        box.save(QDir(folder).filePath("desktop_sign_on_box.png"));
    } else if (c.state == Before::DialogClosed) {
      probe.requestClose(dialog);
      ASSERT_TRUE(waitFor([&] { return !probe.viewable(dialog); }));
    }
    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(finish(), 0);
    const QByteArray records = traceRecords();
    const int logout = records.indexOf("Logout Token");
    EXPECT_GE(logout, 0) << records.constData();
    EXPECT_GT(records.indexOf("[Out] Desktop end"), logout) << records.constData();
  }
}

// The command line's sign-on: the arguments reach it through the local code
// page; none without arguments.
TEST_F(DesktopProcessTest, CommandLineArgumentsReachTheSignOnInBothCodePages) {
  const QString user = QStringLiteral("张三");
  struct Case {
    const char* page;
    std::vector<std::string> args;
    QByteArray expected;  // the record's text; empty: no sign-on
  } cases[] = {
      {"UTF-8", {}, QByteArray()},
      {"UTF-8", {"zhang"}, "Command-line sign-on of zhang with token ...(0)"},
      {"UTF-8",
       {"zhang", "tok-1234567890", "extra"},
       "Command-line sign-on of zhang with token tok-...(14)"},
      {"UTF-8",
       {user.toStdString(), "t0k3n"},
       "Command-line sign-on of " + user.toUtf8() + " with token t0...(5)"},
      {"GBK",
       {dvcommon::encode(dvcommon::CodePage::Gbk, user), "t0k3n"},
       "Command-line sign-on of " +
           QByteArray::fromStdString(dvcommon::encode(dvcommon::CodePage::Gbk, user)) +
           " with token t0...(5)"},
  };
  standin::ControlClient& hub = desktest::SiteEnvironment::site().control();
  for (const Case& c : cases) {
    QFile::remove(QDir(m_work.path()).filePath("QtLog.txt"));
    hub.Calls(std::string(), true);
    startDesktop(c.args, {{"KELMORA_CODEPAGE", c.page}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(waitForRecord("Main window shown")) << c.page << " " << c.args.size();
    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(finish(), 0);
    const QByteArray records = traceRecords();
    // The sign-on looks the member up by the user name (UTF-8 on the wire);
    // the desktop itself asks the account service nothing more.
    const auto lookups = hub.Requests(desktest::kSearchUserNo);
    if (c.expected.isEmpty()) {
      EXPECT_FALSE(records.contains("Command-line sign-on")) << records.constData();
      EXPECT_TRUE(lookups.empty());
    } else {
      EXPECT_TRUE(records.contains(c.expected)) << c.page << ": " << records.constData();
      ASSERT_EQ(lookups.size(), 1u) << c.page;
      EXPECT_EQ(QString::fromStdString(lookups[0].no()),
                c.args[0] == "zhang" ? QStringLiteral("zhang") : user);
    }
  }
}

// A full /dev/shm (a small disk over it in this process's own mount
// namespace, which the desktop inherits): the sign-on manager cannot make
// the desktop's SessionBlock. The desktop runs and signs on from its command
// line without one, one trace record says why, and nothing is left in
// /dev/shm.
TEST_F(DesktopProcessTest, OnAFullShmTheDesktopRunsAndSignsOnWithoutASessionBlock) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  testsupport::SmallDisk shm("/dev/shm", 64 * 1024);
  ASSERT_TRUE(shm.ok()) << shm.why();
  ASSERT_TRUE(shm.LeaveRoom(0));
  const auto blocks = [] {
    return QDir("/dev/shm")
        .entryList({QString::fromLatin1(sessionblock::kNamePrefix) + "*"},
                   QDir::AllEntries | QDir::System | QDir::Hidden);
  };
  const pid_t desktop =
      startDesktop({"zhang", "tok-1234567890"}, {{"QT_QPA_PLATFORM", "offscreen"}});
  // A desktop that crashes is seen at once, not after the wait.
  std::optional<int> ended;
  waitFor([&] {
    return traceRecords().contains("Main window shown") || (ended = finish(0)).has_value();
  });
  ASSERT_FALSE(ended) << "the desktop ended with " << *ended << "\n" << traceRecords().constData();
  ASSERT_TRUE(waitForRecord("Main window shown")) << traceRecords().constData();
  const QByteArray records = traceRecords();
  EXPECT_TRUE(records.contains("Command-line sign-on of zhang with token tok-...(14)"))
      << records.constData();
  EXPECT_EQ(records.count("initSessionBlock: "), 1) << records.constData();
  const std::string cause = "initSessionBlock: cannot size " + sessionblock::shmName(desktop) +
                            ": " + std::strerror(ENOSPC);
  EXPECT_TRUE(records.contains(cause.c_str())) << records.constData();
  EXPECT_TRUE(blocks().isEmpty()) << blocks().join(' ').toStdString();
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(traceRecords().contains("Desktop end"));
  EXPECT_TRUE(blocks().isEmpty()) << blocks().join(' ').toStdString();
}

// "个人信息" hands the member's page to the browser, which Qt starts as it
// is (xdg-open here) with every descriptor of the desktop that is not
// close-on-exec: the browser must get none of the desktop's own, its hub
// connection and its logs above all. This process plays the desktop, signed
// on to an appliance site; the browser is a recording xdg-open first on the
// PATH.
TEST_F(DesktopProcessTest, TheBrowserOfTheMemberPageInheritsNothingOfTheDesktop) {
  const QString opener = QDir(m_work.path()).filePath("opener");
  const QString record = QDir(m_work.path()).filePath("browser.fds");
  ASSERT_TRUE(QDir().mkpath(opener));
  {
    QFile script(opener + "/xdg-open");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nexec '" + QByteArray(KELMORA_FD_RECORD) + "' '" + record.toUtf8() +
                 "' \"$@\"\n");
    script.close();
    script.setPermissions(QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
  }
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", opener.toUtf8() + ":" + path);
  standin::ControlClient& hub = desktest::SiteEnvironment::site().control();
  ASSERT_GE(hub.Respond(desktest::kGetBoxUser, desktest::boxUser("box-user", "设备用户", "box-pw")),
            0);
  authserver::searchUserNoRsp member;  // the member whose page it is
  member.set_result(0);
  member.mutable_user()->set_uid("u-100");
  member.mutable_user()->set_name("设备用户");
  ASSERT_GE(hub.Respond(desktest::kSearchUserNo, member), 0);
  desktest::chooseSite(desktest::SiteEnvironment::site().host(), kApplianceSite);
  {
    KelmoraNet window(nullptr);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kEventWaitMs));
    QTest::mouseClick(&window.titleBar()->loginButton(), Qt::LeftButton);
    ASSERT_TRUE(window.titleBar()->isLoggedIn());
    window.titleBar()->menu()->actions().at(0)->trigger();  // "个人信息"
    EXPECT_TRUE(waitFor([&] { return QFile::exists(record); })) << "no browser started";
  }
  AppStoreService::instance().end();
  qputenv("PATH", path);

  const std::vector<testsupport::Descriptor> notGiven = testsupport::Beyond(
      testsupport::AboveStandardStreams(testsupport::ReadDescriptorRecord(record.toStdString())),
      kGivenAtStart);
  EXPECT_TRUE(notGiven.empty()) << "the browser inherited\n" << testsupport::Describe(notGiven);
}

// ---- the version check after a start-up sign-on, with the real release
// watcher: the desktop installed with a recording updater in its product
// folder, an update server (channel login and version service) at
// 127.0.0.22:12324.
class VersionCheckTest : public DesktopProcessTest {
 protected:
  void SetUp() override {
    DesktopProcessTest::SetUp();
    ASSERT_TRUE(m_tree.isValid());
    m_product = m_tree.filePath("KelmoraNet");
    m_records = m_tree.filePath("records");
    QDir().mkpath(m_product);
    QDir().mkpath(m_records);
    ASSERT_TRUE(
        QFile::copy(qEnvironmentVariable("KELMORA_BIN_DIR") + "/Kelmora", m_product + "/Kelmora"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KELMORA_RECORDING_UPDATER), m_product + "/update"));
    for (const QString& program : {m_product + "/Kelmora", m_product + "/update"})
      QFile(program).setPermissions(QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(m_updateServer.Start(desk::kUpdateServerPort));
    hub().Clear();
    hub().Calls(std::string(), true);
    authserver::searchUserNoRsp member;
    member.set_result(0);
    member.mutable_user()->set_uid("rem");
    member.mutable_user()->set_name("记住的用户");
    ASSERT_GE(hub().Respond(desktest::kSearchUserNo, member), 0);
  }

  static standin::ControlClient& hub() { return desktest::SiteEnvironment::site().control(); }

  // The product folder's config.db: the stand-in site, a remembered user
  // marked for automatic login (unless not wanted) and the auto-update
  // switch (none when < -1).
  void writeConfig(int autoUpdate, bool remembered = true) {
    const std::string path = (m_product + "/config.db").toStdString();
    desk::LocalConfigDb config(path);
    config.setChosenSiteId(config.writeSite(-1, QStringLiteral("测试站"), desk::kCloudSite,
                                            desktest::SiteEnvironment::site().host()));
    if (autoUpdate >= -1) config.setConfigInt("autoupdate", autoUpdate);
    if (remembered)
      desktest::exec(
          "insert into usertable values('rem', 'pw', 1);"
          "insert or replace into configtable values('recname', 'rem');",
          path);
  }
  // The version service's answer for the desktop (after delayMs), with the
  // notes given or notes of its own.
  void publish(const std::string& minVersion, const std::string& versionNo,
               const std::string& packagePath = "/packages/KelmoraSetup", int delayMs = 0,
               const std::string& notes = std::string()) {
    kelmoradesk::GetVersionRsp answer;
    kelmoradesk::VersionInfo* info = answer.mutable_versioninfo();
    info->set_logversion(notes.empty() ? "修正了若干问题" : notes);
    info->set_minversion(minVersion);
    info->set_updatedate("2026-12-01");
    info->set_versionname("KelmoraSetup");
    info->set_versionno(versionNo);
    info->set_versionpath(packagePath);
    info->set_fileexist(1);
    answer.mutable_commonrsp()->set_result(0);
    ASSERT_GE(m_updateServer.control().Respond(kGetLatest, answer, {{"appId", DesktopAppId}}, -1,
                                               delayMs),
              0);
  }
  pid_t startInstalled(std::vector<std::string> args = {},
                       const std::string& platform = "offscreen") {
    endDesktop();
    dvcommon::SpawnOptions options;
    options.argv = {(m_product + "/Kelmora").toStdString()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment =
        environmentWith({{"XDG_RUNTIME_DIR", m_runtime.path().toStdString()},
                         {"KELMORA_LOGIN_KEY_FILE", (m_tree.filePath("login.key")).toStdString()},
                         {"KELMORA_UPDATER_RECORDS", m_records.toStdString()},
                         {"QT_QPA_PLATFORM", platform}});
    options.workingDir = m_product.toStdString();
    m_pid = dvcommon::spawnProcess(options);
    return m_pid;
  }
  QByteArray installedRecords() {
    QFile log(m_product + "/QtLog.txt");
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
  }
  // The app ids that the version service was asked for.
  std::vector<std::string> versionQueries() {
    std::vector<std::string> ids;
    for (const auto& q : m_updateServer.control().Requests(kGetLatest)) ids.push_back(q.appid());
    return ids;
  }
  QStringList updaterRecords() { return QDir(m_records).entryList({"*.rec"}, QDir::Files); }

  QTemporaryDir m_tree;
  QString m_product;
  QString m_records;
  // The packages that the update server serves.
  QTemporaryDir m_packages;
  standin::StandinProcess m_updateServer{
      {"hub", "update"},
      {"--set", "update.packages=" + m_packages.path().toStdString()},
      "127.0.0.22"};
};

TEST_F(VersionCheckTest, UpToDateTheBoxClosesAndTheWindowShows) {
  writeConfig(-2);  // the switch absent: -1 reaches the sign-on manager, which counts as on
  publish("1.0.0.0", KELMORA_PROJECT_FILE_VERSION);
  startInstalled();
  ASSERT_TRUE(waitFor([&] { return installedRecords().contains("Main window shown"); }));
  // The desktop's check, then, with the member signed on, the updater's own
  // update, both before the box closed.
  EXPECT_EQ(versionQueries(),
            (std::vector<std::string>{DesktopAppId, release_watch::UpdaterAppId}));
  EXPECT_TRUE(updaterRecords().isEmpty());
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
}

TEST_F(VersionCheckTest, TheUpdaterStartedInTheDesktopsPlaceEndsTheDesktopBeforeItsWindowShows) {
  writeConfig(2);
  publish("9.0.0.0", "9.0.0.1");  // below the minimum: no question
  startInstalled();
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(installedRecords().contains("Main window shown"));
  EXPECT_TRUE(installedRecords().contains("Desktop end"));
  const QStringList records = updaterRecords();
  ASSERT_EQ(records.size(), 1);
  QFile record(QDir(m_records).filePath(records[0]));
  ASSERT_TRUE(record.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(record.readAll());
  for (const QString& line :
       {QStringLiteral("ARGC 8"), QStringLiteral("ARG1 desktop"),
        QStringLiteral("ARG2 ") + desktest::SiteEnvironment::site().host() + ":12324",
        QStringLiteral("ARG4 /packages/KelmoraSetup"),
        QStringLiteral("ARG5 ") + m_tree.path() + "/KelmoraSetup.exe",
        QStringLiteral("ARG6 9.0.0.0"), QStringLiteral("ARG7 9.0.0.1")})
    EXPECT_TRUE(text.contains(line + "\n")) << line.toStdString() << " in\n" << text.toStdString();
  // Nothing of the desktop (its logs, its hub connection) reached the
  // updater.
  EXPECT_FALSE(text.contains("\nFD ")) << text.toStdString();
  EXPECT_EQ(versionQueries(), std::vector<std::string>{DesktopAppId});
}

// SIGTERM while the check waits for the version service, whose answer then
// makes it ask the update question: the program ends within a bounded time
// and logs the user out; nothing is asked and no updater starts. The answer
// comes either after the hub client has ended (the check fails) or while
// the logout still runs (the question waits for the GUI thread, which then
// leaves it unanswered). A check held up beyond the end's wait for it (here
// writing the notes into a file whose reader does not read) is left behind:
// the program ends without it. Either way the session block, which holds
// the token, goes with the program.
TEST_F(VersionCheckTest, AQuitDuringTheCheckEndsTheProgramAndLogsTheUserOut) {
  writeConfig(2);
  const struct {
    int answerMs;
    int logoutMs;
    bool notesHeldUp;  // the check outlives the end's wait
  } cases[] = {{3000, 0, false}, {1000, 3000, false}, {0, 0, true}};
  const auto blockExists = [](pid_t pid) {
    const int fd = ::shm_open(sessionblock::shmName(pid).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answerMs) + " " + std::to_string(c.logoutMs));
    QFile::remove(m_product + "/QtLog.txt");
    m_updateServer.control().Clear();
    m_updateServer.control().Calls(std::string(), true);
    hub().Calls(std::string(), true);
    hub().Clear(desktest::kLogout);
    if (c.logoutMs > 0) {
      ASSERT_GE(hub().Delay(desktest::kLogout, c.logoutMs), 0);
    }
    // The notes file as a small FIFO whose reader never reads: the check's
    // write of longer notes fills it and waits.
    const QByteArray notes = m_tree.filePath("updateinfo").toLocal8Bit();
    dvcommon::UniqueFd reader;
    int capacity = 0;
    if (c.notesHeldUp) {
      ::unlink(notes.constData());
      ASSERT_EQ(::mkfifo(notes.constData(), 0600), 0);
      reader.reset(::open(notes.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid());
      capacity = ::fcntl(reader.get(), F_SETPIPE_SZ, 4096);
      ASSERT_GT(capacity, 0);
    }
    publish("0.0.0.1", "99.0.0.0", "/packages/KelmoraSetup", c.answerMs,
            std::string(4 * capacity, 'n'));  // newer, above the minimum: a question
    const pid_t desktop = startInstalled();
    ASSERT_TRUE(waitFor([&] { return !versionQueries().empty(); }));
    if (c.notesHeldUp) {
      ASSERT_TRUE(waitFor([&] {
        int held = 0;
        return ::ioctl(reader.get(), FIONREAD, &held) == 0 && held >= capacity;
      }));
    }
    EXPECT_TRUE(blockExists(desktop));
    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(finish(), 0) << installedRecords().constData();
    EXPECT_EQ(hub().Calls(desktest::kLogout).size(), 1u);
    const QByteArray records = installedRecords();
    EXPECT_FALSE(records.contains("Main window shown"));
    EXPECT_EQ(records.contains("version check still runs"), c.notesHeldUp) << records.constData();
    EXPECT_TRUE(records.contains("Desktop end"));
    EXPECT_TRUE(updaterRecords().isEmpty());
    EXPECT_FALSE(blockExists(desktop));
  }
}

TEST_F(VersionCheckTest, TheCommandLineSignOnRunsNoCheck) {
  writeConfig(2, false);
  publish("9.0.0.0", "9.0.0.1");
  startInstalled({"rem", "token-from-elsewhere"});
  ASSERT_TRUE(waitFor([&] { return installedRecords().contains("Main window shown"); }));
  EXPECT_TRUE(installedRecords().contains("Command-line sign-on of rem"));
  EXPECT_TRUE(versionQueries().empty());
  EXPECT_TRUE(updaterRecords().isEmpty());
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
}

TEST_F(VersionCheckTest, TheSwitchOffAsksNothing) {
  writeConfig(0);
  publish("1.0.0.0", "9.9.9.9");
  startInstalled();
  ASSERT_TRUE(waitFor([&] { return installedRecords().contains("Main window shown"); }));
  EXPECT_TRUE(versionQueries().empty());
  ::kill(m_pid, SIGTERM);
  EXPECT_EQ(finish(), 0);
}

// ---- the real updater in the desktop's place, on the real clock (about
// 30 s a run: the transfer, 5 s before the package starts, 10 s while it
// runs, 10 s after): its windows on the X server, the desktop on it too.
class RealUpdaterTest : public VersionCheckTest {
 protected:
  void SetUp() override {
    VersionCheckTest::SetUp();
    ASSERT_TRUE(m_probe.ok());
    QFile::remove(m_product + "/update");
    ASSERT_TRUE(QFile::copy(QStringLiteral(KELMORA_UPDATER), m_product + "/update"));
    QFile(m_product + "/update")
        .setPermissions(QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
  }
  void TearDown() override {
    // An updater still running (a failed run) is ended with the test.
    for (pid_t pid : updaters()) dvcommon::endProcess(pid, std::chrono::milliseconds(3000));
    VersionCheckTest::TearDown();
  }

  // The running updaters of this test's product folder.
  std::vector<pid_t> updaters() {
    std::vector<pid_t> out;
    const std::string program = (m_product + "/update").toStdString();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
      bool number = false;
      const pid_t pid = entry.toInt(&number);
      if (!number) continue;
      QFile cmdline("/proc/" + entry + "/cmdline");
      if (!cmdline.open(QIODevice::ReadOnly)) continue;
      const QByteArray arg0 = cmdline.readAll().split('\0').value(0);
      const auto stat = dvcommon::readProcStat(pid);
      if (arg0.toStdString() == program && stat && stat->state != 'Z') out.push_back(pid);
    }
    return out;
  }
  xcb_window_t waitShown(const QString& name) {
    xcb_window_t w = 0;
    waitFor([&] { return (w = m_probe.findShown(name)) != 0; });
    return w;
  }
  void saveShot(xcb_window_t w, const QString& file) {
    const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    EXPECT_TRUE(m_probe.grab(w).save(QDir(folder).filePath(file)));
  }

  desktest::X11Probe m_probe;
};

TEST_F(RealUpdaterTest,
       ANewerDesktopIsFetchedAndRunWhileTheUpdatersDialogsShowTheNewVersionAndItsNotes) {
  writeConfig(2);
  // The package notes its start and its folder, and ends.
  QDir().mkpath(m_packages.filePath("packages"));
  QFile package(m_packages.filePath("packages/KelmoraSetup"));
  ASSERT_TRUE(package.open(QIODevice::WriteOnly));
  package.write("#!/bin/sh\necho \"cwd=$(pwd) argc=$#\" > setup.marker\n");
  package.close();
  publish("9.0.0.0", "9.0.0.1", "packages/KelmoraSetup");
  startInstalled({}, "xcb");

  // The desktop ends before its window shows; the updater shows its
  // progress, having read and removed the notes that the check wrote.
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(installedRecords().contains("Main window shown"));
  const xcb_window_t progress = waitShown(QStringLiteral("UpdateDialog"));
  ASSERT_NE(progress, 0u);
  EXPECT_EQ(m_probe.geometry(progress).size(), QSize(316, 430));
  EXPECT_FALSE(QFile::exists(m_tree.filePath("updateinfo")))
      << "the notes file is read and removed at the start";
  saveShot(progress, "desktop_update_progress.png");

  const xcb_window_t finished = waitShown(QStringLiteral("FinishDialog"));
  ASSERT_NE(finished, 0u);
  // The progress goes as the download thread ends, just after the finish
  // dialog was asked to show.
  EXPECT_TRUE(waitFor([&] { return m_probe.findShown(QStringLiteral("UpdateDialog")) == 0; }));
  EXPECT_EQ(m_probe.findShown(QStringLiteral("FailedDialog")), 0u);
  QFile marker(m_tree.filePath("setup.marker"));
  ASSERT_TRUE(marker.open(QIODevice::ReadOnly))
      << "the package did not run in the desktop's parent folder";
  EXPECT_EQ(marker.readAll(), "cwd=" + m_tree.path().toUtf8() + " argc=0\n");
  EXPECT_FALSE(QFile::exists(m_tree.filePath("KelmoraSetup.exe")))
      << "the package that ended is removed";
  QTest::qWait(500);  // the picture and the notes painted
  saveShot(finished, "desktop_update_finish.png");

  // The finish dialog keeps the updater until it is closed.
  ASSERT_EQ(updaters().size(), 1u);
  m_probe.requestClose(finished);
  EXPECT_TRUE(waitFor([&] { return updaters().empty(); }));
}

TEST_F(RealUpdaterTest, AMissingPackageShowsTheFailureDialog) {
  writeConfig(2);
  publish("9.0.0.0", "9.0.0.1", "packages/none");
  startInstalled({}, "xcb");
  EXPECT_EQ(finish(), 0);
  const xcb_window_t failed = waitShown(QStringLiteral("FailedDialog"));
  ASSERT_NE(failed, 0u);
  EXPECT_TRUE(waitFor([&] { return m_probe.findShown(QStringLiteral("UpdateDialog")) == 0; }));
  EXPECT_EQ(m_probe.findShown(QStringLiteral("FinishDialog")), 0u);
  EXPECT_FALSE(QFile::exists(m_tree.filePath("KelmoraSetup.exe.tmp")));
  QTest::qWait(500);
  saveShot(failed, "desktop_update_failed.png");
  m_probe.requestClose(failed);
  EXPECT_TRUE(waitFor([&] { return updaters().empty(); }));
}

}  // namespace
