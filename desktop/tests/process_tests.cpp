// The desktop program as a real process: a later start against a first
// instance whose window is minimised, visible or hidden in the tray (this
// test process plays the first instance with the desktop's own
// single-instance code and a window of its own), a first instance that has
// not marked its window, and the command line's sign-on arguments in both
// code pages. Runs under Xvfb (run_with_xvfb.sh) with no window manager.
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "app/SingleInstance.h"
#include "desk_test_support.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "gui_test_support.h"
#include "x11_probe.h"

extern char** environ;

using namespace desk;
using namespace guitest;

namespace {

// The current environment with some variables replaced.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!changes.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// Waits for the process to end while this process's events run (the first
// instance answers on this thread). The exit code, or none after the limit.
std::optional<int> waitWithEvents(pid_t pid, int limitMs = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < limitMs) {
    if (auto status = dvcommon::waitExit(pid, std::chrono::milliseconds(0)))
      return status->exited ? status->code : 128 + status->signal;
    QTest::qWait(20);
  }
  return std::nullopt;
}

class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_runtime.isValid() && m_work.isValid());
    ::chmod(m_runtime.path().toLocal8Bit().constData(), 0700);
    // This process and the desktops it starts share the runtime folder.
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
  }
  void TearDown() override {
    if (m_pid > 0) dvcommon::endProcess(m_pid);
  }

  pid_t startDesktop(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    dvcommon::SpawnOptions options;
    options.argv = {qEnvironmentVariable("KELMORA_BIN_DIR").toStdString() + "/Kelmora"};
    for (std::string& a : args) options.argv.push_back(std::move(a));
    env["XDG_RUNTIME_DIR"] = m_runtime.path().toStdString();
    options.environment = environmentWith(env);
    options.workingDir = m_work.path().toStdString();
    m_pid = dvcommon::spawnProcess(options);
    EXPECT_GT(m_pid, 0);
    return m_pid;
  }
  std::optional<int> finish(int limitMs = 30000) {
    const std::optional<int> code = waitWithEvents(m_pid, limitMs);
    if (code) m_pid = -1;
    return code;
  }
  QByteArray traceRecords() {
    QFile log(QDir(m_work.path()).filePath("QtLog.txt"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
  }
  bool waitForRecord(const QByteArray& text, int limitMs = 30000) {
    return waitFor([&] { return traceRecords().contains(text); }, limitMs);
  }

  QTemporaryDir m_runtime;
  QTemporaryDir m_work;
  pid_t m_pid = -1;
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
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
  QWidget cover;
  cover.setWindowTitle(QStringLiteral("cover"));
  cover.setGeometry(m_window.geometry());
  cover.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
  auto above = [&] {
    const auto order = m_probe.stackingOrder();
    const auto at = [&](WId w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    return at(m_window.winId()) > at(cover.winId());
  };
  ASSERT_FALSE(above());
  startDesktop();
  EXPECT_EQ(finish(), 255);
  EXPECT_TRUE(waitFor(above, 5000));
  EXPECT_FALSE(m_window.isMinimized());
}

TEST_F(LaterStartTest, ATrayHiddenFirstInstanceMakesTheLaterStartShowItsNotice) {
  m_window.hide();
  startDesktop();
  xcb_window_t box = 0;
  EXPECT_TRUE(waitFor([&] { return (box = m_probe.findShown(QStringLiteral("操作提示！"))) != 0; }, 30000));
  ASSERT_NE(box, 0u);
  QTest::qWait(300);  // let it paint
  const QImage picture = m_probe.grab(box);
  const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
  if (!folder.isEmpty()) picture.save(QDir(folder).filePath("desktop_in_tray_notice.png"));
  // The box waits for the user; the test closes it as a person would.
  EXPECT_TRUE(waitWithEvents(m_pid, 300) == std::nullopt);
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
      {"UTF-8", {"zhang", "tok-1234567890", "extra"}, "Command-line sign-on of zhang with token tok-...(14)"},
      {"UTF-8", {user.toStdString(), "t0k3n"}, "Command-line sign-on of " + user.toUtf8() + " with token t0...(5)"},
      {"GBK",
       {dvcommon::encode(dvcommon::CodePage::Gbk, user), "t0k3n"},
       "Command-line sign-on of " + QByteArray::fromStdString(dvcommon::encode(dvcommon::CodePage::Gbk, user)) +
           " with token t0...(5)"},
  };
  for (const Case& c : cases) {
    QFile::remove(QDir(m_work.path()).filePath("QtLog.txt"));
    startDesktop(c.args, {{"KELMORA_CODEPAGE", c.page}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(waitForRecord("Main window shown")) << c.page << " " << c.args.size();
    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(finish(), 0);
    const QByteArray records = traceRecords();
    if (c.expected.isEmpty()) {
      EXPECT_FALSE(records.contains("Command-line sign-on")) << records.constData();
    } else {
      EXPECT_TRUE(records.contains(c.expected)) << c.page << ": " << records.constData();
    }
  }
}

}  // namespace
