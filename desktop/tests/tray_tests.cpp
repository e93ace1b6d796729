// The main window with a system tray, on an X server of its own (Xvfb) on
// which this process also keeps the tray (a panel's selection), each step
// run inside the application's event loop as in the program: the title
// bar's close button hides the window to the tray and a click on the tray
// icon shows it again; the tray menu's exit ends the program, through the
// exit test of child programs; and closing a secondary window (the system
// configuration, the download list, a message box) while the main window is
// in the tray leaves the program running.
#include <signal.h>

#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "app/ChildPrograms.h"
#include "app/KelmoraNet.h"
#include "app/SysTray.h"
#include "app/TitleBar.h"
#include "core/GuiMessage.h"
#include "desk_test_support.h"
#include "downloads/DownloadWgt.h"
#include "dvcommon/Spawn.h"
#include "siteconfig/HalvoConfigWgt.h"
#include "testsupport/gui.h"
#include "ui/FramelessDlg.h"
#include "x11_probe.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

// The tray, and a work site where no server listens: the window comes up
// offline, after the connection's failure box.
class TraySite : public desktest::FreshWorkFolder {
 public:
  void SetUp() override {
    FreshWorkFolder::SetUp();
    m_tray = std::make_unique<desktest::TrayOwner>();
    ASSERT_TRUE(m_tray->owns()) << "no tray on " << qgetenv("DISPLAY").constData();
    desktest::chooseSite(QStringLiteral("127.0.0.29"));
  }
  void TearDown() override { m_tray.reset(); }

 private:
  std::unique_ptr<desktest::TrayOwner> m_tray;
};
auto* const kSite = ::testing::AddGlobalTestEnvironment(new TraySite);

// Runs steps inside the application's event loop, as everything runs in the
// program; true when the application was asked to quit meanwhile (what
// closing the program's last window does).
class ProgramLoop : public QObject {
 public:
  bool quitAsked(const std::function<void()>& steps) {
    m_quit = false;
    qApp->installEventFilter(this);
    QTimer::singleShot(0, [&] {
      steps();
      // A quit asked for by the last step arrives before the loop ends.
      QCoreApplication::sendPostedEvents();
      QCoreApplication::exit(0);
    });
    QApplication::exec();
    qApp->removeEventFilter(this);
    return m_quit;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::Quit) m_quit = true;
    return false;
  }

 private:
  bool m_quit = false;
};

const QString kRefused =
    QStringLiteral("检测到有工具软件正在运行，程序无法退出, 请关闭相关软件再做尝试！");

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_probe.ok());
    ModalAnswerer offline([](QWidget* box) { qobject_cast<QDialog*>(box)->accept(); });
    window = std::make_unique<KelmoraNet>(nullptr);
    ASSERT_TRUE(offline.answered());
    ASSERT_TRUE(window->tray()->isPresent());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kEventWaitMs));
  }
  void TearDown() override {
    for (pid_t pid : m_children) dvcommon::endProcess(pid, std::chrono::milliseconds(500));
  }

  // The title bar's close button, as the user presses it.
  void pressClose() {
    QTest::mousePress(&window->titleBar()->closeButton(), Qt::LeftButton);
    QTest::mouseRelease(&window->titleBar()->closeButton(), Qt::LeftButton);
  }
  // The exit entry of the tray icon's menu, chosen as the user chooses it;
  // the text of a refusal box (answered by its close button), empty when
  // none showed.
  QString chooseExit() {
    QMenu* menu = window->tray()->contextMenu();
    menu->popup(QPoint(40, 40));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(menu, testsupport::kEventWaitMs));
    QString refusal;
    ModalAnswerer answer([&](QWidget* w) {
      if (auto* box = qobject_cast<PopMessageBox*>(w)) refusal = box->textLabel()->text();
      QTest::mousePress(qobject_cast<PopMessageBox*>(w)->titleBar()->closeButton(), Qt::LeftButton);
    });
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier,
                      menu->actionGeometry(window->tray()->exitAction()).center());
    waitFor([&] { return !menu->isVisible() && !QApplication::activeModalWidget(); });
    EXPECT_FALSE(answer.timedOut());
    return refusal;
  }
  // Asks the top-level widget to close as the window manager's close button
  // does, and waits until it is gone.
  void closeAsTheUserDoes(QWidget* w) {
    m_probe.requestClose(static_cast<xcb_window_t>(w->winId()));
    EXPECT_TRUE(waitFor([&] { return !w->isVisible(); }));
  }
  pid_t startTool() {
    if (!m_dir.isValid()) return -1;
    const QString tool = m_dir.filePath(QStringLiteral("tool"));
    if (!QFile::exists(tool)) {
      QFile::copy(qEnvironmentVariable("KELMORA_BIN_DIR") + "/desk_test_child", tool);
      QFile(tool).setPermissions(QFile::ExeOwner | QFile::ReadOwner);
    }
    dvcommon::SpawnOptions options;
    options.argv = {tool.toStdString()};
    const pid_t pid = dvcommon::spawnProcess(options);
    if (pid > 0) m_children.push_back(pid);
    // Counted once it runs its own program.
    waitFor([&] {
      for (const ChildProgram& c : runningChildPrograms().others)
        if (c.pid == pid && c.name == "tool") return true;
      return false;
    });
    return pid;
  }

  void endTool(pid_t pid) {
    dvcommon::endProcess(pid);
    m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
  }

  std::unique_ptr<KelmoraNet> window;
  ProgramLoop loop;
  desktest::X11Probe m_probe;
  QTemporaryDir m_dir;
  std::vector<pid_t> m_children;
};

TEST_F(TrayTest, TheCloseButtonHidesToTheTrayAndTheTraysExitEndsTheProgram) {
  EXPECT_TRUE(window->tray()->isVisible());
  EXPECT_FALSE(loop.quitAsked([&] {
    pressClose();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->tray()->isVisible());
    // A click on the icon shows the window again.
    emit window->tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    pressClose();
  }));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->tray()->contextMenu()->actions(),
            QList<QAction*>{window->tray()->exitAction()});
  EXPECT_EQ(window->tray()->exitAction()->text(), QStringLiteral("&退出"));
  EXPECT_TRUE(loop.quitAsked([&] { EXPECT_EQ(chooseExit(), QString()); }));
}

TEST_F(TrayTest, TheTraysExitWhileAToolRunsIsRefusedAndTheProgramGoesOn) {
  const pid_t tool = startTool();
  ASSERT_GT(tool, 0);
  EXPECT_FALSE(loop.quitAsked([&] {
    pressClose();
    EXPECT_EQ(chooseExit(), kRefused);
  }));
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->tray()->isVisible());
  EXPECT_FALSE(dvcommon::waitExit(tool, std::chrono::milliseconds(0)));
  endTool(tool);
  EXPECT_TRUE(loop.quitAsked([&] { EXPECT_EQ(chooseExit(), QString()); }));
}

// Each secondary window of the desktop, opened while the main window is in
// the tray and closed as the user closes it.
TEST_F(TrayTest, ClosingASecondaryWindowWhileTheWindowIsInTheTrayLeavesTheProgramRunning) {
  TitleBar& bar = *window->titleBar();
  const struct {
    const char* name;
    std::function<void()> openAndClose;
  } windows[] = {
      {"system configuration",
       [&] {
         bar.menu()->actions().at(1)->trigger();  // "系统配置"
         HalvoConfigWgt* dialog = nullptr;
         for (QWidget* w : QApplication::topLevelWidgets())
           if (auto* d = qobject_cast<HalvoConfigWgt*>(w)) dialog = d;
         ASSERT_NE(dialog, nullptr);
         ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, testsupport::kEventWaitMs));
         closeAsTheUserDoes(dialog);
       }},
      {"download list",
       [&] {
         QTest::mousePress(&bar.downloadButton(), Qt::LeftButton);
         QTest::mouseRelease(&bar.downloadButton(), Qt::LeftButton);
         ASSERT_TRUE(
             QTest::qWaitForWindowExposed(&DownloadWgt::instance(), testsupport::kEventWaitMs));
         closeAsTheUserDoes(&DownloadWgt::instance());
       }},
      {"message box",
       [&] {
         bool shown = false;
         ModalAnswerer answer([&](QWidget* box) {
           shown = qobject_cast<QMessageBox*>(box) &&
                   QTest::qWaitForWindowExposed(box, testsupport::kEventWaitMs);
           closeAsTheUserDoes(box);
         });
         showMessageBox(QStringLiteral("警告"), QStringLiteral("需要登录。"));
         EXPECT_TRUE(shown);
         EXPECT_FALSE(answer.timedOut());
       }},
  };
  for (const auto& secondary : windows) {
    SCOPED_TRACE(secondary.name);
    window->show();
    EXPECT_FALSE(loop.quitAsked([&] {
      pressClose();
      ASSERT_FALSE(window->isVisible());
      secondary.openAndClose();
    }));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->tray()->isVisible());
  }
}

}  // namespace
