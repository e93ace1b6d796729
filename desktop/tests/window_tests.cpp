// The main window, in this process (offscreen): Escape, the widening on
// every show, the drag exemptions, the search and the site-switch reload
// handed to the pages, the tray's click, and leaving the program with child
// processes of this process running.
#include <signal.h>

#include <QFile>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/ChildPrograms.h"
#include "app/KelmoraNet.h"
#include "app/SysTray.h"
#include "app/TitleBar.h"
#include "core/StackPage.h"
#include "desk_test_support.h"
#include "dvcommon/DvProcess.h"
#include "dvcommon/ProcStat.h"
#include "dvcommon/Spawn.h"
#include "testsupport/gui.h"
#include "ui/AboutDlg.h"
#include "ui/FramelessDlg.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

// No server listens at the work site: the window comes up offline, after the
// connection's failure box, and this process has no child but the ones a
// test starts.
class OfflineSite : public desktest::FreshWorkFolder {
 public:
  void SetUp() override {
    FreshWorkFolder::SetUp();
    desktest::chooseSite(QStringLiteral("127.0.0.21"));
  }
};
auto* const kSite = ::testing::AddGlobalTestEnvironment(new OfflineSite);

// A page that records what the window asked of it.
class RecordingPage : public StackPage {
 public:
  QStringList searches;
  int marks = 0;
  int loads = 0;
  void searchText(const QString& text) override { searches << text; }
  void markNotLoaded() override { ++marks; }
  void loadNow() override { ++loads; }
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModalAnswerer offline([](QWidget* box) { qobject_cast<QDialog*>(box)->accept(); });
    window = std::make_unique<KelmoraNet>(nullptr);
    EXPECT_TRUE(offline.answered());
    for (int i = 0; i < KelmoraNet::kPageCount; ++i) {
      pages[i] = new RecordingPage;
      window->setPage(i, pages[i]);
    }
  }
  std::unique_ptr<KelmoraNet> window;
  RecordingPage* pages[KelmoraNet::kPageCount] = {};
};

TEST_F(MainWindowTest, EscapeLeavesItOpenAndEveryShowWidensItByOnePixel) {
  EXPECT_EQ(window->minimumSize(), QSize(1100, 740));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kEventWaitMs));
  EXPECT_EQ(window->size(), QSize(1101, 740));
  QTest::keyClick(window.get(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  for (int show = 2; show <= 3; ++show) {
    window->hide();
    window->onIconIsActived(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window->isVisible());
    window->onIconIsActived(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->width(), 1100 + show);
  }
  // The title bar, the content and the exemptions follow the width.
  window->resize(1300, 800);
  QApplication::processEvents();
  EXPECT_EQ(window->titleBar()->geometry(), QRect(0, 0, 1300, 96));
  EXPECT_EQ(window->contentWidget()->geometry(), QRect(0, 96, 1300, 704));
  const QVector<QRect> exemptions{QRect(220, 0, 480, 96), QRect(1100, 0, 200, 30),
                                  QRect(1220, 48, 32, 32)};
  EXPECT_EQ(window->dragExemptions(), exemptions);
}

TEST_F(MainWindowTest, TheWindowButtonsMaximiseRestoreMinimiseAndClose) {
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kEventWaitMs));
  TitleBar& bar = *window->titleBar();
  const QRect before = window->geometry();
  QTest::mousePress(&bar.maximiseButton(), Qt::LeftButton);
  QTest::mouseRelease(&bar.maximiseButton(), Qt::LeftButton);
  // The screen's free area (offscreen smaller than the window's minimum, which holds).
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(window->geometry(),
            QRect(screen.topLeft(), screen.size().expandedTo(window->minimumSize())));
  EXPECT_TRUE(bar.maximiseButton().styleSheet().contains("restore.png"));
  QTest::mousePress(&bar.maximiseButton(), Qt::LeftButton);
  QTest::mouseRelease(&bar.maximiseButton(), Qt::LeftButton);
  EXPECT_EQ(window->geometry(), before);
  EXPECT_TRUE(bar.maximiseButton().styleSheet().contains("max.png"));
  QTest::mousePress(&bar.minimiseButton(), Qt::LeftButton);
  EXPECT_TRUE(window->isMinimized());
  window->showNormal();
  // Offscreen there is no system tray to come back from: the close button
  // asks to end the program (no tool runs, so the window closes).
  ASSERT_FALSE(window->tray()->isPresent());
  QTest::mousePress(&bar.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, TheSearchGoesToTheShowingPageExceptTheWebPages) {
  window->show();
  QLineEdit* search = window->searchField();
  EXPECT_EQ(search->placeholderText(), QStringLiteral("请输入关键字搜索"));
  for (int page : {KelmoraNet::kMyDesktopPage, KelmoraNet::kStorePage, KelmoraNet::kSolutionsPage,
                   KelmoraNet::kDiscoverPage, KelmoraNet::kForumPage}) {
    window->showPage(page);
    search->clear();
    QTest::keyClicks(search, QStringLiteral("ab"));
  }
  EXPECT_EQ(pages[0]->searches, QStringList({"a", "ab"}));
  EXPECT_EQ(pages[1]->searches, QStringList({"a", "ab"}));
  EXPECT_EQ(pages[2]->searches, QStringList({"a", "ab"}));
  EXPECT_TRUE(pages[3]->searches.isEmpty());
  EXPECT_TRUE(pages[4]->searches.isEmpty());
}

TEST_F(MainWindowTest, ASiteSwitchReloadsTheShowingPageAndMarksTheOthers) {
  window->showPage(KelmoraNet::kSolutionsPage);
  window->resetContent_st();
  EXPECT_EQ(pages[0]->marks + pages[0]->loads, 0);
  for (int i = 1; i < KelmoraNet::kPageCount; ++i) EXPECT_EQ(pages[i]->marks, 1) << i;
  EXPECT_EQ(pages[1]->loads, 0);
  EXPECT_EQ(pages[2]->loads, 1);
  window->showPage(KelmoraNet::kMyDesktopPage);
  window->resetContent_st();
  for (int i = 1; i < KelmoraNet::kPageCount; ++i) EXPECT_EQ(pages[i]->loads, i == 2 ? 1 : 0) << i;
  EXPECT_EQ(window->currentPage(), KelmoraNet::kMyDesktopPage);
}

TEST_F(MainWindowTest, AboutOpensANewDialogOnTheWindowEachTime) {
  window->show();
  window->about_st();
  window->about_st();
  const QList<AboutDlg*> abouts = window->findChildren<AboutDlg*>();
  ASSERT_EQ(abouts.size(), 2);
  EXPECT_TRUE(abouts[0]->isVisible());
  EXPECT_FALSE(abouts[0]->isModal());
}

// ---- leaving the program with child processes

// Copies of the test child under the names the exit test tells apart.
class ChildrenTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    ASSERT_TRUE(m_dir.isValid());
    const QString source = QString::fromLocal8Bit(qgetenv("KELMORA_BIN_DIR")) + "/desk_test_child";
    for (const char* name : {"update", "Update", "tool"}) {
      const QString copy = m_dir.filePath(QString::fromLatin1(name));
      ASSERT_TRUE(QFile::copy(source, copy)) << source.toStdString();
      QFile(copy).setPermissions(QFile::ExeOwner | QFile::ReadOwner);
    }
  }
  void TearDown() override {
    for (pid_t pid : m_strays) ::kill(pid, SIGKILL);
    for (pid_t pid : m_children) dvcommon::endProcess(pid, std::chrono::milliseconds(500));
    MainWindowTest::TearDown();
  }

  std::string program(const char* name) {
    return m_dir.filePath(QString::fromLatin1(name)).toStdString();
  }
  pid_t start(std::vector<std::string> argv) {
    dvcommon::SpawnOptions options;
    options.argv = std::move(argv);
    const pid_t pid = dvcommon::spawnProcess(options);
    EXPECT_GT(pid, 0);
    m_children.push_back(pid);
    return pid;
  }
  // Waits until the process runs its own program (after exec) or has ended.
  static bool runs(pid_t pid, const std::string& name) {
    return testsupport::WaitFor(
        [&] {
          const auto children = runningChildPrograms();
          for (const auto* list : {&children.updaters, &children.others})
            for (const ChildProgram& c : *list)
              if (c.pid == pid && c.name == name) return true;
          return false;
        },
        testsupport::kEventWaitMs, 10);
  }
  // Runs close_st(), answering a refusal box; returns its text (empty when
  // none showed) and whether the close switch was off while it showed.
  QString closeAndAnswer(bool* quitOnCloseWhileShown) {
    QString text;
    ModalAnswerer answer([&](QWidget* w) {
      if (auto* box = qobject_cast<PopMessageBox*>(w)) {
        text = box->textLabel()->text();
        *quitOnCloseWhileShown = QApplication::quitOnLastWindowClosed();
        QTest::mousePress(box->titleBar()->closeButton(), Qt::LeftButton);
      }
    });
    window->close_st();
    EXPECT_FALSE(answer.timedOut());
    return text;
  }

  QTemporaryDir m_dir;
  std::vector<pid_t> m_children;
  std::vector<pid_t> m_strays;  // grandchildren, not ours to reap
};

const QString kRefused =
    QStringLiteral("检测到有工具软件正在运行，程序无法退出, 请关闭相关软件再做尝试！");

TEST_F(ChildrenTest, AnotherToolBlocksTheExitAlsoWhileHiddenAndKillsNothing) {
  for (bool hidden : {false, true}) {
    const pid_t tool = start({program("tool")});
    const pid_t updater = start({program("update")});
    ASSERT_TRUE(runs(tool, "tool"));
    ASSERT_TRUE(runs(updater, "update"));
    window->setVisible(!hidden);
    bool switchWhileShown = true;
    EXPECT_EQ(closeAndAnswer(&switchWhileShown), kRefused) << hidden;
    EXPECT_FALSE(switchWhileShown);
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(window->isVisible(), !hidden);
    EXPECT_FALSE(dvcommon::waitExit(updater, std::chrono::milliseconds(0)));
    EXPECT_FALSE(dvcommon::waitExit(tool, std::chrono::milliseconds(0)));
    dvcommon::endProcess(tool);
    dvcommon::endProcess(updater);
  }
}

TEST_F(ChildrenTest, UpdaterChildrenAreKilledAndTheExitGoesOn) {
  window->show();
  const pid_t updater = start({program("update")});
  // A grandchild (a tool below the updater) and an ended child that waits
  // to be reaped do not count.
  const pid_t withGrandchild = start({program("update"), "spawn", program("tool")});
  const pid_t ended = start({program("tool"), "exit"});
  ASSERT_TRUE(runs(updater, "update"));
  ASSERT_TRUE(runs(withGrandchild, "update"));
  pid_t grandchild = 0;
  testsupport::WaitFor(
      [&] {
        for (const dvcommon::ProcessEntry& p : dvcommon::processSnapshot())
          if (p.parentPid == withGrandchild && p.exeName == "tool") grandchild = p.pid;
        return grandchild != 0;
      },
      testsupport::kEventWaitMs, 10);
  ASSERT_GT(grandchild, 0);
  m_strays.push_back(grandchild);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const auto stat = dvcommon::readProcStat(ended);
        return stat && stat->ended();
      },
      testsupport::kEventWaitMs, 10));

  bool unused = true;
  EXPECT_EQ(closeAndAnswer(&unused), QString());
  EXPECT_FALSE(window->isVisible());
  for (pid_t pid : {updater, withGrandchild}) {
    const auto status = dvcommon::waitExit(pid, testsupport::kEventWait);
    ASSERT_TRUE(status) << pid;
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

TEST_F(ChildrenTest, AnUpdaterWithAnotherCaseIsAnotherTool) {
  window->show();
  const pid_t other = start({program("Update")});
  ASSERT_TRUE(runs(other, "Update"));
  bool unused = true;
  EXPECT_EQ(closeAndAnswer(&unused), kRefused);
  EXPECT_TRUE(window->isVisible());
  const ChildPrograms children = runningChildPrograms();
  EXPECT_TRUE(children.updaters.empty());
  ASSERT_EQ(children.others.size(), 1u);
  EXPECT_EQ(children.others[0].name, "Update");
}

}  // namespace
