// scripts/run tried as a new user would, on an X server of its own: the
// run's own start of the demo (scripts/run's start_demo, which starts
// testing/servers/demo/demo-setup with a password made for the run) on the
// desktop's built-in default host, under a recorder of every program
// started on its way, and the desktop in a product folder of its own,
// started with no arguments. Then, with the X server's pointer and keys
// (XTEST) and what the screen shows: the sign-on through the dialog with
// the printed account typed in, the five pages, the discover page's demo
// data saved through the save dialog and the download list to its end, an
// app downloaded from the store and started from its tile in a window of
// its own, whose text is copied out of it, and its help file handed to the
// desktop's default viewer (a recording xdg-open first in the desktop's
// PATH). Screenshots of each step go to $KELMORA_SCREENSHOT_DIR.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "UserManageService.pb.h"
#include "demo_store.h"
#include "demo_web_pages.h"
#include "dvcommon/ProcStat.h"
#include "dvcommon/Spawn.h"
#include "hubserver_service.pb.h"
#include "pbrpc/pbrpc.h"
#include "settings/ServerAddress.h"
#include "standin/control_client.h"
#include "standin/http.h"
#include "testsupport/child_process.h"
#include "testsupport/wait.h"
#include "x11_probe.h"

namespace {

using testsupport::WaitFor;

constexpr auto kSearchUserNo = standin::Method(&authserver::UserService::searchUserNo);
constexpr auto kLogin = standin::Method(&hubserver::HubServerService::Login);
const char kGetLatestVersion[] = "kelmoradesk.KelmoDeskService2.getLatestVersionByAppID";

// Keysyms of the keys the test presses.
constexpr uint32_t kTab = 0xff09;
constexpr uint32_t kReturn = 0xff0d;
constexpr uint32_t kControlL = 0xffe3;

// The demo member; scripts/run prints the account with the password it
// made for the run.
const char kUser[] = "demo";
const char kAccountLine[] = "run: log in with the demo account: user demo, password ";
// The demo data file: small enough to wait for, slow enough to be seen.
const int kDataBytes = 6 * 1024 * 1024;
const int kDataRate = 1024 * 1024;

// The desktop's title bar: page buttons from x 220, 96 wide, in the order
// my desktop, store, solutions, discover, forum; the download-list button
// 80 from the right edge.
enum Page { kMyDesktop = 0, kStore = 1, kSolutions = 2, kDiscover = 3, kForum = 4 };
QPoint pageButton(int page) { return QPoint(220 + 96 * page + 48, 48); }

// The page whose button shows checked (a light veil over the title bar);
// -1 when no button stands out.
int checkedPage(const QImage& picture) {
  if (picture.width() < 220 + 96 * 5) return -1;
  int best = -1, bestLight = -1, secondLight = -1;
  for (int page = 0; page < 5; ++page) {
    int light = 0;
    for (int y = 4; y < 12; ++y)
      for (int x = 220 + 96 * page + 4; x < 220 + 96 * page + 12; ++x) {
        const QRgb pixel = picture.pixel(x, y);
        light += qRed(pixel) + qGreen(pixel) + qBlue(pixel);
      }
    light /= 64;
    if (light > bestLight) {
      secondLight = bestLight;
      bestLight = light;
      best = page;
    } else if (light > secondLight) {
      secondLight = light;
    }
  }
  return bestLight - secondLight > 60 ? best : -1;
}
QPoint downloadListButton(int windowWidth) { return QPoint(windowWidth - 80 + 16, 48 + 16); }
// "登录" 200 from the right edge, 40 by 22; the signed-on member's name left
// of it, centred in 150 pixels from 370 from the right edge.
QPoint loginButton(int windowWidth) { return QPoint(windowWidth - 200 + 20, 3 + 11); }
QRect userLabel(int windowWidth) { return QRect(windowWidth - 370, 3, 150, 22); }
// The sign-on dialog.
const QSize kSignOnDialog(379, 320);
// Below the title bar and the notice banner: the pages.
const int kPagesTop = 96 + 40;

// The buttons of the store and of the tiles: a blue outline on white, the
// store's "下载" 85 by 30, a tile's "打开软件" 66 by 20 and its "帮助" 44 by 20,
// 80 to the right of it.
const QRgb kButtonBlue = qRgb(0x00, 0x99, 0xff);
const QSize kStoreButton(85, 30);
const QSize kOpenButton(66, 20);
const QSize kHelpButton(44, 20);
const int kHelpAfterOpen = 80;

// The first horizontal run of exactly colour from minLength to maxLength
// pixels long, at or below row fromY: the top edge of an outlined box.
QRect findRun(const QImage& image, QRgb colour, int minLength, int maxLength, int fromY) {
  for (int y = std::max(0, fromY); y < image.height(); ++y) {
    int start = -1;
    for (int x = 0; x <= image.width(); ++x) {
      const bool on = x < image.width() && image.pixel(x, y) == colour;
      if (on && start < 0) start = x;
      if (!on && start >= 0) {
        const int length = x - start;
        if (length >= minLength && length <= maxLength) return QRect(start, y, length, 1);
        start = -1;
      }
    }
  }
  return QRect();
}

// The first box outlined in exactly colour, width by height as drawn (its
// outline may take one pixel more), at or below row fromY.
QRect findBox(const QImage& image, QRgb colour, int width, int height, int fromY) {
  for (int y = fromY; y + height < image.height(); ++y) {
    const QRect top = findRun(image, colour, width, width + 1, y);
    if (top.isNull()) return QRect();
    const int bottom = top.y() + height;
    if (bottom < image.height() && image.pixel(top.left(), bottom) == colour &&
        image.pixel(top.right(), bottom) == colour)
      return QRect(top.left(), top.y(), width, height);
    y = top.y();
  }
  return QRect();
}

// The box around every pixel of exactly colour, and how many there are.
QRect findColour(const QImage& image, QRgb colour, int* count = nullptr) {
  int n = 0;
  QRect box;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == colour) {
        ++n;
        box |= QRect(x, y, 1, 1);
      }
  if (count) *count = n;
  return box;
}

// The pixels within area that are (almost) white: text on the title bar.
int whitePixels(const QImage& picture, const QRect& area) {
  int n = 0;
  for (int y = area.top(); y <= area.bottom() && y < picture.height(); ++y)
    for (int x = area.left(); x <= area.right() && x < picture.width(); ++x) {
      const QRgb pixel = picture.pixel(x, y);
      n += qRed(pixel) > 230 && qGreen(pixel) > 230 && qBlue(pixel) > 230;
    }
  return n;
}

// The processes named name whose parent is parent.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const QString& entry :
       QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    const auto stat = dvcommon::readProcStat(pid);
    if (stat && stat->parentPid == parent && stat->comm == name && !stat->ended())
      found.push_back(pid);
  }
  return found;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes,
                                         const std::vector<std::string>& removed = {}) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  for (const std::string& name : removed) entries.push_back(name);
  return testsupport::EnvironmentWith(entries);
}

QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class RunDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_probe.ok() && m_probe.canGiveInput()) << "no X server with XTEST";
    m_work = QDir::currentPath();
    for (const char* old : {"run", "home", "runtime", "opener"})
      QDir(m_work + "/" + old).removeRecursively();
    QFile::remove(execRecord());
    m_run = m_work + "/run";
    m_product = m_run + "/KelmoraNet";
    ASSERT_TRUE(QDir().mkpath(m_product) && QDir().mkpath(m_work + "/home/Downloads") &&
                QDir().mkpath(m_work + "/runtime") && QDir().mkpath(m_work + "/opener"));
    ::chmod((m_work + "/runtime").toLocal8Bit().constData(), 0700);
    // The desktop's product folder as the installation makes it: the
    // program with the updater beside it (they load the build's libraries).
    for (const char* program : {"Kelmora", "update"}) {
      const QString target = m_product + "/" + program;
      ASSERT_TRUE(QFile::copy(bin() + "/" + program, target)) << program;
      QFile(target).setPermissions(QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
    }
    writeOpener();

    // scripts/run's own lines start the demo (sourced, the script only
    // defines them), under the recorder of every program started.
    testsupport::ChildOptions demo;
    demo.argv = {(bin() + "/kelmora-exec-record").toStdString(),
                 execRecord().toStdString(),
                 "bash",
                 "-c",
                 "source \"$1\"; shift; trap 'exit 0' TERM; start_demo \"$@\"; wait \"$DEMO\"",
                 "run-demo",
                 KELMORA_RUN_SCRIPT,
                 desk::kDefaultHost,
                 m_run.toStdString(),
                 bin().toStdString(),
                 "--data-size",
                 std::to_string(kDataBytes),
                 "--data-rate",
                 std::to_string(kDataRate)};
    ASSERT_TRUE(m_demo.Start(demo)) << m_demo.error();
    const auto password = m_demo.ReadTagged(testsupport::Stream::kStdout, kAccountLine, 150000);
    ASSERT_TRUE(password && !password->empty())
        << "the demo did not start (are 127.0.0.1's ports 12321, 12324, 8090, 8091 in use?)";
    m_password = *password;
  }

  void TearDown() override {
    if (m_desktop > 0) {
      // An updater the store started finishes first (it holds the release
      // watcher's rate port for some seconds after the installation).
      EXPECT_TRUE(WaitFor([&] { return childrenNamed(m_desktop, "update").empty(); },
                          testsupport::kEventWaitMs, 200));
      ::kill(m_desktop, SIGTERM);
      const auto status = dvcommon::waitExit(m_desktop, testsupport::kEventWait);
      if (!status) dvcommon::endProcess(m_desktop);
      EXPECT_TRUE(status && status->exited && status->code == 0) << "the desktop did not end well";
    }
    m_demo.End(15000);
  }

  static QString bin() { return qEnvironmentVariable("KELMORA_BIN_DIR"); }
  QString execRecord() const { return m_work + "/execs.txt"; }

  // The desktop's default opener, a viewer that shows nothing: it keeps a
  // copy of the local file it is given in opener/file, and then notes the
  // address in opener/opened.
  void writeOpener() {
    const QString path = m_work + "/opener/xdg-open";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        QStringLiteral(
            "#!/bin/bash\n"
            "# The desktop's default opener in the run's test.\n"
            "case \"$1\" in\n"
            "  file://*)\n"
            "    path=$(printf '%b' \"$(printf '%s' \"${1#file://}\" | sed 's/%/\\\\x/g')\")\n"
            "    cp -- \"$path\" '%1/opener/file' ;;\n"
            "esac\n"
            "printf '%s\\n' \"$1\" >> '%1/opener/opened'\n")
            .arg(m_work)
            .toUtf8());
    file.close();
    file.setPermissions(QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
  }

  void startDesktop() {
    dvcommon::SpawnOptions options;
    options.argv = {(m_product + "/Kelmora").toStdString()};
    options.workingDir = m_product.toStdString();
    options.environment =
        environmentWith({{"QT_QPA_PLATFORM", "xcb"},
                         {"XDG_RUNTIME_DIR", (m_work + "/runtime").toStdString()},
                         {"HOME", (m_work + "/home").toStdString()},
                         {"KELMORA_LOGIN_KEY_FILE", (m_work + "/login.key").toStdString()},
                         {"PATH", (m_work + "/opener:").toStdString() +
                                      qEnvironmentVariable("PATH").toStdString()}},
                        {"KELMORA_HELP_VIEWER", "XDG_CONFIG_HOME", "XDG_DATA_HOME"});
    m_desktop = dvcommon::spawnProcess(options);
    ASSERT_GT(m_desktop, 0);
  }

  QString traceRecords() { return readAll(m_product + "/QtLog.txt"); }

  // The RPC address of one of the demo's stand-ins.
  QString standinAddress(const char* name) {
    const QString port = readAll(m_run + "/" + name + ".port").section(' ', 1).trimmed();
    return QString::fromLatin1(desk::kDefaultHost) + ":" + port;
  }

  // The desktop's main window, once it shows.
  xcb_window_t mainWindow() {
    xcb_window_t found = 0;
    WaitFor(
        [&] {
          for (xcb_window_t w : m_probe.shownWindowsOf(static_cast<uint32_t>(m_desktop)))
            if (m_probe.geometry(w).width() >= 1100) found = w;
          return found != 0;
        },
        testsupport::kEventWaitMs, 50);
    return found;
  }

  QImage grab() { return m_probe.grab(m_window); }
  QPoint onScreen(QPoint inWindow) { return m_probe.geometry(m_window).topLeft() + inWindow; }
  void clickInWindow(QPoint inWindow) {
    const QPoint at = onScreen(inWindow);
    m_probe.click(at.x(), at.y());
  }
  // Presses the page's button; true once the window shows that page.
  bool openPage(int page) {
    clickInWindow(pageButton(page));
    return WaitFor([&] { return checkedPage(grab()) == page; }, testsupport::kEventWaitMs, 100);
  }

  // Saves a picture as name.png into the screenshots folder.
  static void keep(const QImage& picture, const QString& name) {
    const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
    if (folder.isEmpty()) return;
    QDir().mkpath(folder);
    EXPECT_TRUE(picture.save(QDir(folder).filePath(name + ".png"))) << name.toStdString();
  }

  // Waits until the window (the desktop's) shows a picture for which pred
  // holds; the last picture seen.
  QImage waitForPicture(xcb_window_t window, const std::function<bool(const QImage&)>& pred) {
    QImage picture;
    WaitFor([&] { return pred(picture = m_probe.grab(window)); }, testsupport::kEventWaitMs, 200);
    return picture;
  }
  QImage waitForPicture(const std::function<bool(const QImage&)>& pred) {
    return waitForPicture(m_window, pred);
  }

  // A new viewable top-level window (of any process) beside the known ones.
  xcb_window_t waitForNewWindow(const std::set<xcb_window_t>& known,
                                const std::function<bool(xcb_window_t)>& wanted = nullptr) {
    xcb_window_t found = 0;
    WaitFor(
        [&] {
          for (xcb_window_t w : m_probe.stackingOrder())
            if (!known.count(w) && m_probe.viewable(w) && (!wanted || wanted(w))) found = w;
          return found != 0;
        },
        testsupport::kEventWaitMs, 100);
    return found;
  }
  std::set<xcb_window_t> shownNow() {
    std::set<xcb_window_t> shown;
    for (xcb_window_t w : m_probe.stackingOrder())
      if (m_probe.viewable(w)) shown.insert(w);
    return shown;
  }

  // The text of the label at (in window) of a window, as a person copies it:
  // a click into it, Ctrl+A, and what the selection then holds; empty when
  // the selection does not change.
  QString copyText(xcb_window_t window, QPoint at) {
    const QString before = m_probe.selectionText();
    const QPoint onScreen = m_probe.geometry(window).topLeft() + at;
    m_probe.click(onScreen.x(), onScreen.y());
    if (!m_probe.pressKeys({kControlL}, 'a')) return QString();
    QString text;
    WaitFor([&] { return (text = m_probe.selectionText()) != before; }, testsupport::kEventWaitMs,
            100);
    return text == before ? QString() : text;
  }

  // One connection for the whole program: Xvfb starts afresh when its last
  // client leaves, and refuses the next test's connection while it does.
  static desktest::X11Probe& sharedProbe() {
    static desktest::X11Probe probe;
    return probe;
  }

  desktest::X11Probe& m_probe = sharedProbe();
  QString m_work, m_run, m_product;
  // The password scripts/run made for the run, from the account it printed.
  std::string m_password;
  testsupport::ChildProcess m_demo;
  pid_t m_desktop = -1;
  xcb_window_t m_window = 0;
};

// The run's password reaches the demo and the member's registration on no
// command line: every local user reads those (ps) for as long as a program
// runs. Every program started on the run's way to the ready demo is looked
// at as it started (the seeding of the member, for one, has ended by now),
// and so is every program running now.
TEST_F(RunDemoTest, NoCommandLineOfTheRunningDemoHoldsThePassword) {
  const QStringList starts = readAll(execRecord()).split('\n', Qt::SkipEmptyParts);
  std::map<std::string, int> started;
  std::set<pid_t> standinPids;
  for (const QString& start : starts) {
    EXPECT_EQ(start.toStdString().find(m_password), std::string::npos) << start.toStdString();
    // "EXEC <pid> <program> <argument>...": the programs by their names (a
    // script's name follows its interpreter's).
    const QStringList words = start.split(' ');
    for (const QString& word : words.mid(2)) ++started[word.section('/', -1).toStdString()];
    if (words.size() > 2 && words[2].endsWith(QStringLiteral("/kelmora-standin")))
      standinPids.insert(words[1].toInt());
  }
  // The recorder saw the road: the demo, the hub, the update server and
  // the two web servers, and the member's registration.
  EXPECT_GE(started["demo-setup"], 1);
  EXPECT_EQ(started["kelmora-standin"], 4);
  EXPECT_EQ(started["standin_seed_desktop"], 1);

  int standins = 0;
  for (const QString& entry :
       QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray commandLine = file.readAll();
    standins += standinPids.count(pid);
    EXPECT_FALSE(commandLine.contains(m_password.c_str()))
        << pid << ": " << QByteArray(commandLine).replace('\0', ' ').constData();
  }
  // The hub, the update server and the two web servers were looked at.
  EXPECT_EQ(standins, 4);
}

// The stand-ins hold the run's password: the member's registration, each
// sign-on, the appliance's user that the demo answers with. Every local
// user reaches their ports; another user than the run's reads none of it,
// neither from the call records nor from the answers.
TEST_F(RunDemoTest, AnotherUserReadsNoPasswordFromTheStandIns) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another user takes root";
  // A sign-on of the member, as the desktop makes it.
  const std::string hubAddress = standinAddress("standin").toStdString();
  pbrpc::RpcClient client;
  pbrpc::RpcChannel channel(&client, hubAddress);
  hubserver::HubServerService_Stub hubStub(&channel);
  hubserver::LoginReq login;
  login.set_username(kUser);
  login.set_password(m_password);
  hubserver::LoginRsp loggedIn;
  pbrpc::RpcController controller;
  controller.SetTimeout(testsupport::kEventWaitMs);
  hubStub.Login(&controller, &login, &loggedIn, nullptr);
  ASSERT_FALSE(controller.Failed()) << controller.ErrorText();
  ASSERT_EQ(loggedIn.result(), 0) << loggedIn.errormessage();
  // The run's own user reads the records, the password with them.
  standin::ControlClient hub(hubAddress);
  const auto logins = hub.Requests(kLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].password(), m_password);

  // What standin_peek reads from a stand-in as another user (nobody) or as
  // the run's own.
  const auto peek = [&](const char* name, bool otherUser) {
    testsupport::ChildOptions options;
    options.argv = {(bin() + "/standin_peek").toStdString(), standinAddress(name).toStdString()};
    if (otherUser) options.argv = testsupport::AsOtherUser(options.argv);
    testsupport::ChildProcess child;
    if (!child.Start(options)) return "not started: " + child.error();
    const dvcommon::ExitStatus status = child.Finish(testsupport::kEventWaitMs);
    std::string seen = child.ReadRest(testsupport::Stream::kStdout, 0);
    if (!status.exited || status.code != 0) seen += "\n(standin_peek did not end well)";
    return seen;
  };
  std::string theirs;
  for (const char* name : {"standin", "update", "site", "forum"}) {
    const std::string seen = peek(name, true);
    EXPECT_EQ(seen.find(m_password), std::string::npos) << name << ": " << seen;
    EXPECT_NE(seen.find("CALLS refused: "), std::string::npos) << name << ": " << seen;
    if (theirs.empty()) theirs = seen;
  }
  // The hub answered the other user with the appliance's user, without its
  // password; the run's own user reads the password in it and in the records.
  EXPECT_NE(theirs.find("BOXUSER demo\n"), std::string::npos) << theirs;
  const std::string own = peek("standin", false);
  EXPECT_NE(own.find("BOXUSER demo\n"), std::string::npos) << own;
  EXPECT_NE(own.find(m_password), std::string::npos) << own;
}

TEST_F(RunDemoTest, TheDesktopSignsOnShowsItsPagesSavesADownloadAndStartsAnAppFromTheStore) {
  standin::ControlClient hub(standinAddress("standin").toStdString());
  standin::ControlClient site(standinAddress("site").toStdString());
  standin::ControlClient forum(standinAddress("forum").toStdString());
  startDesktop();
  m_window = mainWindow();
  ASSERT_NE(m_window, 0u) << "no main window; the trace:\n" << traceRecords().toStdString();

  // ---- "登录": the sign-on dialog, where the account goes in by the keys
  // as a new user types it: the user name into the field that has the
  // keys, Tab, the password the run printed, Return.
  const int width = m_probe.geometry(m_window).width();
  const int nameBefore =
      whitePixels(waitForPicture([](const QImage& p) { return desktest::drawnPixels(p) > 10000; }),
                  userLabel(width));
  const std::set<xcb_window_t> beforeDialog = shownNow();
  clickInWindow(loginButton(width));
  const xcb_window_t dialog = waitForNewWindow(beforeDialog, [&](xcb_window_t w) {
    return m_probe.processOf(w) == static_cast<uint32_t>(m_desktop) &&
           m_probe.geometry(w).size() == kSignOnDialog;
  });
  ASSERT_NE(dialog, 0u) << "no sign-on dialog";
  ASSERT_TRUE(WaitFor([&] { return m_probe.focus() == dialog; }, testsupport::kEventWaitMs, 50))
      << "the sign-on dialog has no focus";
  const QImage empty = m_probe.grab(dialog);
  ASSERT_TRUE(m_probe.typeText(kUser) && m_probe.pressKey(kTab) && m_probe.typeText(m_password));
  // The password shows as one dot a character: many dark pixels more.
  const auto dark = [](const QImage& p) {
    int n = 0;
    for (int y = 0; y < p.height(); ++y)
      for (int x = 0; x < p.width(); ++x) n += qGray(p.pixel(x, y)) < 60;
    return n;
  };
  QImage typed;
  WaitFor([&] { return dark(typed = m_probe.grab(dialog)) > dark(empty) + 300; },
          testsupport::kEventWaitMs, 100);
  keep(typed, "desktop_run_sign_on");
  ASSERT_TRUE(m_probe.pressKey(kReturn));
  const bool dialogClosed =
      WaitFor([&] { return !m_probe.viewable(dialog); }, testsupport::kEventWaitMs, 100);
  const auto logins = hub.Requests(kLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].username(), kUser);
  EXPECT_EQ(logins[0].password(), m_password);
  ASSERT_TRUE(dialogClosed) << "the sign-on dialog stayed";
  // The sign-on's version check, the desktop's and then the updater's, keeps
  // a modal box up until it ends; the pages take clicks after it.
  standin::ControlClient updates(standinAddress("update").toStdString());
  EXPECT_TRUE(WaitFor([&] { return updates.Calls(kGetLatestVersion).size() >= 2; },
                      testsupport::kEventWaitMs, 100));
  EXPECT_TRUE(WaitFor(
      [&] {
        return m_probe.shownWindowsOf(static_cast<uint32_t>(m_desktop)) ==
               std::vector<xcb_window_t>{m_window};
      },
      testsupport::kEventWaitMs, 100))
      << "the version check's box stayed";
  // The member looked up, and named on the title bar.
  EXPECT_TRUE(
      WaitFor([&] { return !hub.Calls(kSearchUserNo).empty(); }, testsupport::kEventWaitMs, 100));
  const QImage signedOn = waitForPicture([&](const QImage& p) {
    return checkedPage(p) == kMyDesktop && whitePixels(p, userLabel(width)) > nameBefore + 100;
  });
  keep(signedOn, "desktop_run_my_desktop");
  EXPECT_GT(whitePixels(signedOn, userLabel(width)), nameBefore + 100)
      << "no member named on the title bar";

  // ---- the discover page: the work site's page for the member, at port
  // 8090 of the default host, not an error page.
  ASSERT_TRUE(openPage(kDiscover));
  int headerPixels = 0;
  QImage discover = waitForPicture([&](const QImage& p) {
    findColour(p, standin_demo::kDiscoverRgb | 0xff000000u, &headerPixels);
    return headerPixels > 20000 &&
           !findColour(p, standin_demo::kDownloadRgb | 0xff000000u).isNull();
  });
  EXPECT_GT(headerPixels, 20000) << "the discover page did not show";
  keep(discover, "desktop_run_discover");
  const auto pages = site.Requests(standin::kHttpRequest);
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages[0].path(), standin_demo::kDiscoverPath);
  EXPECT_EQ(pages[0].query(), "userName=demo");
  EXPECT_EQ(pages[0].port(), desk::kWebPagePort);

  // ---- the forum page, on the forum's own port.
  ASSERT_TRUE(openPage(kForum));
  int forumPixels = 0;
  keep(waitForPicture([&](const QImage& p) {
         findColour(p, standin_demo::kForumRgb | 0xff000000u, &forumPixels);
         return forumPixels > 20000;
       }),
       "desktop_run_forum");
  EXPECT_GT(forumPixels, 20000) << "the forum page did not show";
  const auto forumPages = forum.Requests(standin::kHttpRequest);
  ASSERT_FALSE(forumPages.empty());
  EXPECT_EQ(forumPages[0].path(), standin_demo::kForumPath);
  EXPECT_EQ(forumPages[0].query(), "myuser=demo");

  // ---- the two store pages with the demo catalogue.
  const auto storeButton = [](const QImage& p) {
    return findBox(p, kButtonBlue, kStoreButton.width(), kStoreButton.height(), kPagesTop);
  };
  ASSERT_TRUE(openPage(kSolutions));
  keep(waitForPicture([&](const QImage& p) { return !storeButton(p).isNull(); }),
       "desktop_run_solutions");
  ASSERT_TRUE(openPage(kStore));
  const QImage store = waitForPicture([&](const QImage& p) { return !storeButton(p).isNull(); });
  keep(store, "desktop_run_store");
  const QRect download = storeButton(store);
  ASSERT_FALSE(download.isNull()) << "no \"下载\" button on the store page";

  // ---- the discover page's demo data: the save dialog proposes the user's
  // download folder; the download list shows the transfer to its end.
  ASSERT_TRUE(openPage(kDiscover));
  discover = waitForPicture([&](const QImage& p) {
    return !findColour(p, standin_demo::kDownloadRgb | 0xff000000u).isNull();
  });
  const QRect link = findColour(discover, standin_demo::kDownloadRgb | 0xff000000u);
  ASSERT_FALSE(link.isNull()) << "no download link on the discover page";
  std::set<xcb_window_t> known = shownNow();
  clickInWindow(link.center());
  const xcb_window_t saveDialog = waitForNewWindow(
      known, [&](xcb_window_t w) { return m_probe.name(w) == QStringLiteral("保存文件"); });
  ASSERT_NE(saveDialog, 0u) << "no save dialog";
  // Return, once the dialog has the keys: save where it proposes.
  ASSERT_TRUE(WaitFor([&] { return m_probe.focus() == saveDialog; }, testsupport::kEventWaitMs, 50))
      << "the save dialog has no focus";
  ASSERT_TRUE(m_probe.pressKey(0xff0d));
  const QString saved = m_work + "/home/Downloads/kelmora-demo-survey.dat";
  ASSERT_TRUE(WaitFor([&] { return QFileInfo(saved).size() > 0; }, testsupport::kEventWaitMs, 50))
      << "nothing was saved";
  known = shownNow();
  clickInWindow(downloadListButton(m_probe.geometry(m_window).width()));
  const xcb_window_t list = waitForNewWindow(known, [&](xcb_window_t w) {
    return m_probe.processOf(w) == static_cast<uint32_t>(m_desktop) &&
           m_probe.geometry(w).width() >= 600;
  });
  ASSERT_NE(list, 0u) << "no download list";
  QImage during;
  WaitFor(
      [&] {
        const qint64 size = QFileInfo(saved).size();
        if (size > kDataBytes / 3 && size < kDataBytes) during = m_probe.grab(list);
        return !during.isNull() || size >= kDataBytes;
      },
      testsupport::kEventWaitMs, 200);
  if (!during.isNull()) keep(during, "desktop_run_download_list");
  ASSERT_TRUE(WaitFor([&] { return QFileInfo(saved).size() == kDataBytes; },
                      testsupport::kEventWaitMs, 200))
      << "the download stopped";
  QFile savedFile(saved), served(m_run + "/site" + standin_demo::kDataFilePath);
  ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly) && served.open(QIODevice::ReadOnly));
  EXPECT_TRUE(savedFile.readAll() == served.readAll())
      << "the saved file differs from the served one";
  m_probe.requestClose(list);
  EXPECT_TRUE(WaitFor([&] { return !m_probe.viewable(list); }, testsupport::kEventWaitMs, 50));

  // ---- "下载" in the store: the updater fetches the demo package and runs
  // it; the app gets its tile on the my-desktop page.
  ASSERT_TRUE(openPage(kStore));
  ASSERT_EQ(
      storeButton(waitForPicture([&](const QImage& p) { return storeButton(p) == download; })),
      download);
  clickInWindow(download.center());
  const standin_demo::DemoApp* app = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const standin_demo::DemoApp& candidate : standin_demo::kDemoApps)
          if (QFileInfo(m_product + "/" + candidate.id + "/" + candidate.id).isExecutable() &&
              QFileInfo::exists(m_product + "/" + candidate.id + "/" +
                                standin_demo::kDemoAppInfoFile))
            app = &candidate;
        return app != nullptr;
      },
      150000, 500))
      << "no app was installed";
  const QString helpFile = m_product + "/help/" + QString::fromUtf8(app->shortname) + ".pdf";
  EXPECT_TRUE(WaitFor([&] { return QFileInfo::exists(helpFile); }, testsupport::kEventWaitMs, 100));

  // The tile: "打开软件" with "帮助" beside it.
  QRect open, help;
  const auto tile = [&](const QImage& p) {
    open = findBox(p, kButtonBlue, kOpenButton.width(), kOpenButton.height(), kPagesTop);
    help = open.isNull()
               ? QRect()
               : findBox(p, kButtonBlue, kHelpButton.width(), kHelpButton.height(), open.y());
    return !open.isNull() && help.topLeft() == open.topLeft() + QPoint(kHelpAfterOpen, 0);
  };
  ASSERT_TRUE(openPage(kMyDesktop));
  const QImage desktop = waitForPicture(tile);
  keep(desktop, "desktop_run_my_desktop_installed");
  ASSERT_TRUE(tile(desktop)) << "no tile with \"打开软件\" and \"帮助\" on the my-desktop page";

  // ---- "打开软件": the installed program starts in its own folder, in a
  // window named after the app and its version, which shows the app's name,
  // version and folder (copied out of it as a person copies text).
  known = shownNow();
  clickInWindow(open.center());
  const QString title = QString::fromUtf8(app->shortname) + " " + app->ver;
  const xcb_window_t appWindow =
      waitForNewWindow(known, [&](xcb_window_t w) { return m_probe.name(w) == title; });
  ASSERT_NE(appWindow, 0u) << "no window \"" << title.toStdString() << "\"";
  const QString ownFolder = m_product + "/" + app->id;
  EXPECT_EQ(
      QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_probe.processOf(appWindow))).symLinkTarget(),
      ownFolder + "/" + app->id);
  EXPECT_EQ(readAll(ownFolder + "/started.marker"), "started in " + ownFolder + "\n");
  // Its header, once drawn: a band of the app's colour across its top.
  const QRgb colour = qRgb(app->r, app->g, app->b);
  const auto headerOf = [&](const QImage& p) {
    int height = 0;
    while (height < p.height() && p.pixel(0, height) == colour &&
           p.pixel(p.width() - 1, height) == colour)
      ++height;
    return QRect(0, 0, p.width(), height);
  };
  const QImage appPicture =
      waitForPicture(appWindow, [&](const QImage& p) { return headerOf(p).height() > 40; });
  keep(appPicture, "desktop_run_demo_app");
  const QRect header = headerOf(appPicture);
  ASSERT_GT(header.height(), 40) << "the app's window shows no header";
  // Another program's window: the keys go to it once it is clicked, as a
  // window manager hands them over.
  m_probe.giveFocus(appWindow);
  ASSERT_TRUE(WaitFor([&] { return m_probe.focus() == appWindow; }, testsupport::kEventWaitMs, 50))
      << "the app's window has no focus";
  const QString headerText = copyText(appWindow, header.center());
  EXPECT_TRUE(headerText.contains(QString::fromUtf8(app->name))) << headerText.toStdString();
  EXPECT_TRUE(headerText.contains(QString::fromUtf8(app->shortname) + " · 版本 " + app->ver))
      << headerText.toStdString();
  const QString bodyText = copyText(appWindow, QPoint(header.left() + 60, header.bottom() + 30));
  EXPECT_TRUE(bodyText.contains("运行目录：" + ownFolder + "\n")) << bodyText.toStdString();
  m_probe.requestClose(appWindow);
  EXPECT_TRUE(WaitFor([&] { return !m_probe.viewable(appWindow); }, testsupport::kEventWaitMs, 50))
      << "the app did not close";

  // ---- "帮助": the help file goes to the desktop's default viewer.
  clickInWindow(help.center());
  ASSERT_TRUE(WaitFor([&] { return !readAll(m_work + "/opener/opened").isEmpty(); },
                      testsupport::kEventWaitMs, 100));
  const QStringList opened = readAll(m_work + "/opener/opened").split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(opened.size(), 1) << opened.join(' ').toStdString();
  EXPECT_EQ(QUrl(opened[0]).toLocalFile(), helpFile);
  QFile pdf(helpFile), given(m_work + "/opener/file");
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly) && given.open(QIODevice::ReadOnly));
  const QByteArray helpBytes = pdf.readAll();
  EXPECT_TRUE(helpBytes.startsWith("%PDF-"));
  EXPECT_TRUE(given.readAll() == helpBytes) << "the viewer was given another file";
}

}  // namespace
