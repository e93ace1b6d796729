// The my-desktop page and the end of downloads, with the real objects: the
// page with its tiles in an offscreen view, config.db in the working folder,
// store items in a scene of their own, and the app catalogue loaded from the
// app-store stand-in at 127.0.0.46:12321. The download-rate callback is
// called from threads of the test as the release watcher's poll threads
// call it; the release watcher's download request is replaced by a
// recorder.
#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include "core/ProgramObjects.h"
#include "desk_test_support.h"
#include "dvcommon/LocalCodePage.h"
#include "kelmoradesk.pb.h"
#include "localdesk/LocalDesktop.h"
#include "localdesk/RateCallback.h"
#include "model/LocalApps.h"
#include "releasewatch/local_files.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "testsupport/gui.h"
#include "ui/AddAppDlg.h"
#include "ui/DownloadQueue.h"
#include "ui/FramelessDlg.h"
#include "ui/StoreItem.h"

using namespace desk;
using testsupport::gui::waitFor;

namespace {

// Drives the desktop page and the end of downloads against process-wide state that every test
// shares. SetUp points the program folder at a temporary directory and empties apptable, the
// installed apps, the catalogue, the store-item index, the waiting queue and the running-download
// count. It also swaps the release watcher's calls for a recorder. Tests build state in a fixed
// order: program files and apptable rows first, then openPage so the page reads them, then publish
// and storeItem for store-side items. Rate reports go through pollReports from a worker thread,
// and the GUI thread then drains its events so the assertions see the results.
auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(46));

// Button texts that the tests compare against for the open and download states.
const QString kOpen = QStringLiteral("打开");
const QString kDownload = QStringLiteral("下载");

// The release watcher's download request as the store makes it: recorded,
// accepted.
QList<QByteArray>& requested() {
  // Function-local static, so it lives across tests; SetUp clears it. recordDownload appends each
  // requested app id in request order, and the queue test reads it back by position.
  static QList<QByteArray> apps;
  return apps;
}
// Returns 1 for every request, so each start counts as accepted; the second argument is ignored.
int recordDownload(const char* appId, const char*) {
  requested().append(QByteArray(appId));
  return 1;
}
// Answers 1 for any app id.
int mayOpen(const char*) { return 1; }

// Value-initialising zeroes every field before the three are set. snprintf copies at most
// sizeof(appId)-1 characters and always terminates, so a longer id is cut short. In the tests
// below, a state of 1 is a failed transfer. An unzip of -1 is a package still running, 0 a
// finished install and 1 a package that failed.
release_watch::RateInfo report(const char* appId, int state, int persent, int unzip) {
  release_watch::RateInfo info{};
  std::snprintf(info.appId, sizeof(info.appId), "%s", appId);
  info.state = state;
  info.persent = persent;
  info.unzip_state = unzip;
  return info;
}

// Calls the callback on a thread of its own, as a poll thread does, and
// lets the GUI thread run what it handed over.
void pollReports(std::vector<release_watch::RateInfo> reports) {
  // Captures the vector by reference; the join below ends the thread before the vector leaves
  // scope, and the reports are handled in order on this one thread.
  std::thread poller([&reports] {
    for (auto& info : reports) updateInfo(info);
  });
  poller.join();
  // The callback hands its work to the GUI thread, so nothing shows until events run here. The
  // second round runs events that the first round posts.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

QStringList traceLines() {
  QFile file(QStringLiteral("QtLog.txt"));
  // A missing log gives an empty list, so every trace count is then zero.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split('\n');
}
// Counts lines that contain the text, not occurrences: a line holding it twice counts once.
int traceCount(const QString& text) {
  int n = 0;
  for (const QString& line : traceLines()) n += line.contains(text) ? 1 : 0;
  return n;
}

class MyDesktopTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all tests share one hub connection to the site environment's
  // host.
  static void SetUpTestSuite() {
    AppStoreService::instance().connectHub(desktest::SiteEnvironment::site().host(), kCloudSite);
  }
  void SetUp() override {
    // A temporary directory that could not be made stops the test before the program folder
    // changes.
    ASSERT_TRUE(m_programs.isValid());
    m_savedFolder = programFolder();
    // Relative apptable paths resolve below this folder. A row stored as apps/cad/cad opens from
    // the temporary directory, while /usr/bin/env and a bare ab stay as stored.
    setProgramFolder(m_programs.path().toStdString() + "/");
    // Brings the config database up before the SQL below runs against it.
    LocalConfigDb::instance();
    // config.db outlives each test, so this drops refusal triggers that a test stopped early by a
    // failed assertion could have left behind.
    refuseAppWrites(false);
    desktest::exec("delete from apptable;");
    for (const QByteArray& id : localApps().all().keys()) localApps().remove(id);
    // The rate callback reads and writes all of these. Leftovers from an earlier test would change
    // which items get reports, what waits and how many downloads count as running.
    appCatalogue().clear();
    storeItemsByAppId.clear();
    waitingApps.clear();
    clearRunningDownloads();
    requested().clear();
    // From here every download request lands in requested() and is accepted.
    setReleaseWatchCalls({&recordDownload, &mayOpen});
    AppStoreService::instance().setLoggedIn(true);
    // Removes both trace files so each trace count sees only the current test's lines.
    QFile::remove(QStringLiteral("localdesk.txt"));
    QFile::remove(QStringLiteral("QtLog.txt"));
    control().Clear();
    control().Calls(std::string(), true);
  }
  void TearDown() override {
    // Deletes the store items owned by the scene, then the page, then takes the recorder out and
    // restores the saved program folder.
    m_storeScene.clear();
    m_page.reset();
    setReleaseWatchCalls({});
    setProgramFolder(m_savedFolder);
  }
  static standin::ControlClient& control() { return desktest::SiteEnvironment::site().control(); }

  // The store publishes these apps (id, name, version, path); the catalogue
  // is loaded again from it.
  struct StoreApp {
    const char* id;
    const char* name;
    const char* ver;
    const char* path;
  };
  void publish(const std::vector<StoreApp>& apps) {
    kelmoradesk::AppList list;
    for (const StoreApp& a : apps) {
      kelmoradesk::AppInfo* info = list.add_appinfo();
      info->set_id(a.id);
      info->set_name(a.name);
      info->set_shortname(a.name);
      info->set_ver(a.ver);
      info->set_path(a.path);
      info->set_author("测试");
      info->set_des("");
      info->set_pic("");
      info->set_needlogined(0);
      info->set_needpermit(0);
      info->set_dnednum(0);
      info->set_price(0);
      info->set_idx(1);
      info->set_enname(a.id);
      info->set_release(0);
    }
    ASSERT_GE(control().Respond(desktest::kGetAllApp, list), 0);
    appCatalogue().clear();
    ASSERT_GT(appCatalogue().get()->size(), 1);
  }
  // A program file below the program folder.
  void installProgram(const QString& relative) {
    // The file goes below the temporary program folder, never the working folder; mkpath creates
    // any missing parent folders.
    const QString path = m_programs.filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Only the file's existence matters to the tile tests. It is not made executable here; the
    // opening test writes its own program and sets permissions.
    file.write("#!/bin/sh\n");
  }
  // A row of apptable, as an earlier run left it.
  void storeInstalled(const char* appId, const char* name, const char* ver, const char* path) {
    // localId is left unset. The page shows this row only when it is opened after the write.
    AppRecord app;
    app.appid = appId;
    app.shortname = name;
    app.name = name;
    app.ver = ver;
    app.path = path;
    LocalConfigDb::instance().writeApp(app);
  }
  // Replaces, and so destroys, any earlier page. Waiting for exposure lets the first layout run
  // before positions are checked. A timeout is only an expectation failure, and the page is still
  // returned.
  LocalDesktop& openPage(int width = 900, int height = 600) {
    m_page = std::make_unique<LocalDesktop>();
    m_page->resize(width, height);
    m_page->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_page.get(), testsupport::kEventWaitMs));
    return *m_page;
  }
  // A store item of the app, in the store's table, as a store page builds
  // it.
  StoreItem* storeItem(const char* appId) {
    // Looks the app up in the current catalogue snapshot, so publish must have loaded it first.
    const auto catalogue = appCatalogue().current();
    auto* item = new StoreItem(catalogue->value(QByteArray(appId)), nullptr);
    m_storeScene.addItem(item);
    // Sets the item's starting state from what is installed. An app on disk reads kOpen, and an
    // older installed version against a newer store one reads kUpgrade.
    adoptAppState(item);
    // Registration is what lets rate reports reach the item. Two items for one id both receive
    // them.
    storeItemsByAppId.insert(item);
    return item;
  }
  // Returns every matching tile rather than the first, so tests can check that an install or
  // upgrade leaves exactly one.
  QList<LocalItem*> tilesOf(const QByteArray& appId) const {
    QList<LocalItem*> out;
    for (LocalItem* tile : m_page->allItems())
      if (tile->appId() == appId) out << tile;
    return out;
  }
  std::vector<AppRecord> storedApps() { return LocalConfigDb::instance().readApps(); }
  // config.db refuses (or takes again) every write to apptable, as a full or
  // read-only disk would.
  static void refuseAppWrites(bool refuse) {
    desktest::exec(refuse ? "create trigger refuse_app_insert before insert on apptable "
                            "begin select raise(abort, 'disk full'); end;"
                            "create trigger refuse_app_update before update on apptable "
                            "begin select raise(abort, 'disk full'); end;"
                          : "drop trigger if exists refuse_app_insert; drop trigger if exists "
                            "refuse_app_update;");
  }

  // Removed with its contents when the fixture ends; SetUp makes it the program folder.
  QTemporaryDir m_programs;
  std::string m_savedFolder;
  // Owns the page; reset in TearDown and by each openPage.
  std::unique_ptr<LocalDesktop> m_page;
  // Owns every store item that storeItem adds; cleared in TearDown.
  QGraphicsScene m_storeScene;
};

// ---- the grid ---------------------------------------------------------------

TEST_F(MyDesktopTest, TheGridPlacesTilesAndThePlusTileAndGrowsTheSceneRowByRow) {
  // At 900 wide there are three columns with a pitch of 303 and rows of 88. A tile sits at x = 47
  // + 303 × column and y = 37 + 88 × row. The plus tile sits 70 further right in its cell, so on
  // an empty page it is at (117, 37).
  LocalDesktop& page = openPage(900);
  // Empty: only the plus tile, centred in the first cell.
  EXPECT_EQ(page.columnCount(), 3);
  EXPECT_FLOAT_EQ(page.pitch(), 303);
  EXPECT_EQ(page.addItem()->pos(), QPointF(117, 37));
  // One row gives a scene 188 high; each further row adds 88, so two rows give 276.
  EXPECT_EQ(page.scene()->sceneRect(), QRectF(0, 0, 900, 188));

  for (const char* name : {"a", "b", "c"}) {
    installProgram(QString("apps/%1/%1").arg(name));
    AppRecord app;
    app.shortname = name;
    app.path = std::string("apps/") + name + "/" + name;
    // Goes straight to the page with no app id and no apptable row written by the test.
    page.addLocalItem(app);
  }
  ASSERT_EQ(page.allItems().size(), 3);
  EXPECT_EQ(page.allItems()[0]->pos(), QPointF(47, 37));
  EXPECT_EQ(page.allItems()[1]->pos(), QPointF(350, 37));
  EXPECT_EQ(page.allItems()[2]->pos(), QPointF(653, 37));
  // The third tile fills the row: the plus tile starts the next one.
  EXPECT_EQ(page.addItem()->pos(), QPointF(117, 125));
  EXPECT_EQ(page.scene()->sceneRect().height(), 276);

  QFile trace(QStringLiteral("localdesk.txt"));
  ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(trace.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 6);
  // localdesk.txt holds layout lines; the second one carries the column count, pitch and row
  // height.
  EXPECT_EQ(lines[1], QStringLiteral("3, 303.000000, 88.000000"));

  // Narrower than two columns (the window never gets there) still lays out.
  page.relayout(300);
  EXPECT_EQ(page.columnCount(), 1);
  EXPECT_EQ(page.addItem()->pos(), QPointF(117, 37 + 3 * 88));
  // Passes when the screenshot is saved or when no screenshot folder is set.
  EXPECT_TRUE(desktest::saveScreenshot(&page, QStringLiteral("desktop_my_desktop_tiles")) ||
              qEnvironmentVariable("KELMORA_SCREENSHOT_DIR").isEmpty());
}

TEST_F(MyDesktopTest, TilesComeFromApptableWithPathsBelowTheProgramFolderAndThePageScreenshot) {
  installProgram(QStringLiteral("apps/cad/cad"));
  // The program's icon beside it, as its installer puts it there.
  QImage picture(96, 96, QImage::Format_ARGB32);
  picture.fill(QColor(200, 30, 30));
  ASSERT_TRUE(picture.save(m_programs.filePath(QStringLiteral("apps/cad/cad.png")), "PNG"));
  storeInstalled("app-cad", "AutoCAD", "1.0", "apps/cad/cad");
  // An absolute path and a bare name are kept as stored, not joined to the program folder.
  storeInstalled("app-abs", "绝对路径", "1.0", "/usr/bin/env");
  storeInstalled("app-two", "短路径", "1.0", "ab");
  LocalDesktop& page = openPage(1000);
  ASSERT_EQ(page.allItems().size(), 3);
  EXPECT_EQ(page.allItems()[0]->path(), m_programs.filePath(QStringLiteral("apps/cad/cad")));
  EXPECT_EQ(page.allItems()[1]->path(), QStringLiteral("/usr/bin/env"));
  EXPECT_EQ(page.allItems()[2]->path(), QStringLiteral("ab"));
  const QImage icon = page.allItems()[0]->icon().toImage();
  EXPECT_EQ(icon.size(), QSize(48, 48)) << "decoded to the drawn size";
  EXPECT_EQ(icon.pixelColor(24, 24), QColor(200, 30, 30));
  EXPECT_EQ(page.allItems()[0]->openButton()->text(), QStringLiteral("打开软件"));
  EXPECT_EQ(page.allItems()[0]->helpButton()->text(), QStringLiteral("帮助"));
  // A row with an app id also appears among the installed apps.
  EXPECT_TRUE(localApps().find("app-cad").has_value());
  desktest::saveScreenshot(&page, QStringLiteral("desktop_my_desktop_page"));
}

TEST_F(MyDesktopTest, TheFilterShowsMatchingTilesInPageOrderAndSwitchesOnlyShownTiles) {
  for (const char* name : {"AutoCAD", "Photo", "cad 2", "Viewer"}) {
    installProgram(QString("p/%1").arg(name));
    storeInstalled((std::string("id-") + name).c_str(), name, "1.0",
                   (std::string("p/") + name).c_str());
  }
  LocalDesktop& page = openPage(900);
  // Matching ignores case: CAD finds AutoCAD and cad 2 but not Photo or Viewer. Shown tiles pack
  // into cells in page order, so cad 2 takes the second cell at x = 350.
  page.filterItems(QStringLiteral("CAD"));
  ASSERT_EQ(page.shownItems().size(), 2);
  EXPECT_EQ(page.shownItems()[0]->displayName(), QStringLiteral("AutoCAD"));
  EXPECT_EQ(page.shownItems()[1]->displayName(), QStringLiteral("cad 2"));
  EXPECT_EQ(page.shownItems()[1]->pos(), QPointF(350, 37));
  EXPECT_FALSE(page.allItems()[1]->isVisible());
  // The plus tile is hidden while a filter is in effect.
  EXPECT_FALSE(page.addItem()->isVisible());

  // A tile hidden by the filter is not switched.
  page.setAppUpgrading("id-Photo");
  EXPECT_TRUE(page.allItems()[1]->isEnabled());
  page.setAppUpgrading("id-AutoCAD");
  EXPECT_FALSE(page.allItems()[0]->isEnabled());
  EXPECT_EQ(page.allItems()[0]->openButton()->text(), QStringLiteral("升级中"));
  // setAppOpen undoes setAppUpgrading: enabled again, with the open text.
  page.setAppOpen("id-AutoCAD");
  EXPECT_TRUE(page.allItems()[0]->isEnabled());
  EXPECT_EQ(page.allItems()[0]->openButton()->text(), kOpen);

  // An empty filter shows all four tiles again in page order; the fourth wraps to row two at (47,
  // 125).
  page.filterItems(QString());
  ASSERT_EQ(page.shownItems().size(), 4);
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(page.shownItems()[k]->isVisible());
  EXPECT_EQ(page.shownItems()[1]->displayName(), QStringLiteral("Photo"));
  EXPECT_EQ(page.shownItems()[3]->pos(), QPointF(47, 125));
  EXPECT_TRUE(page.addItem()->isVisible());
}

TEST_F(MyDesktopTest, DeletingATileSlidesTheRestBackAndReturnsTheStoreItemsToDownload) {
  // Only app-1 and app-2 are published. app-3 is installed with no catalogue entry, and the last
  // row has no app id.
  publish({{"app-1", "一", "1.0", "p/1"}, {"app-2", "二", "1.0", "p/2"}});
  for (const char* id : {"app-1", "app-2", "app-3", ""}) {
    // The row with no id gets path p/hand and the name 手动.
    const std::string path = std::string("p/") + (id[0] ? id : "hand");
    installProgram(QString::fromStdString(path));
    storeInstalled(id, id[0] ? id : "手动", "1.0", path.c_str());
  }
  LocalDesktop& page = openPage(900);
  StoreItem* store1 = storeItem("app-1");
  EXPECT_EQ(store1->state(), StoreItem::kOpen);

  LocalItem* first = page.allItems()[0];
  // Kept so the test can check that no remaining apptable row has this localId.
  const int firstRow = first->localId();
  first->deleteApp();
  ASSERT_EQ(page.allItems().size(), 3);
  EXPECT_FALSE(localApps().find("app-1").has_value());
  EXPECT_EQ(store1->state(), StoreItem::kDownload);
  EXPECT_EQ(store1->button()->text(), kDownload);
  // A localId of -1 marks the catalogue entry as no longer installed.
  EXPECT_EQ(appCatalogue().current()->value("app-1").localId, -1);
  for (const AppRecord& app : storedApps()) EXPECT_NE(app.localId, firstRow);
  // The others slide one cell back; the tile that changes rows wraps.
  EXPECT_TRUE(waitFor([&] {
    return page.allItems()[0]->pos() == QPointF(47, 37) &&
           page.allItems()[1]->pos() == QPointF(350, 37) &&
           page.allItems()[2]->pos() == QPointF(653, 37) &&
           page.addItem()->pos() == QPointF(117, 125);
  }));

  // The hand-added app (no app id) leaves the catalogue and store alone.
  const auto before = appCatalogue().current();
  // Index 2 now holds the hand-added row. Deleting it must keep the same catalogue snapshot, and
  // apptable keeps the other two rows.
  page.allItems()[2]->deleteApp();
  EXPECT_EQ(appCatalogue().current(), before);
  EXPECT_EQ(storedApps().size(), 2u);
}

TEST_F(MyDesktopTest, ThePlusTileAddsAProgramByHandToThePageAndApptableButNotToTheInstalledApps) {
  installProgram(QStringLiteral("tools/viewer"));
  LocalDesktop& page = openPage(900);
  const QString program = m_programs.filePath(QStringLiteral("tools/viewer"));
  // Fills in the name and path and presses OK once the add dialog opens modally.
  testsupport::gui::ModalAnswerer form([&](QWidget* dialog) {
    auto* addApp = qobject_cast<AddAppDlg*>(dialog);
    ASSERT_NE(addApp, nullptr);
    addApp->form()->shortNameEdit.setText(QStringLiteral("看图"));
    addApp->form()->pathEdit.setText(program);
    QTest::mouseClick(addApp->form()->okButton, Qt::LeftButton);
  });
  // Clicking the centre of the plus tile opens the dialog.
  const QPoint plus = page.mapFromScene(page.addItem()->sceneBoundingRect().center());
  QTest::mouseClick(page.viewport(), Qt::LeftButton, {}, plus);
  ASSERT_TRUE(form.answered());
  ASSERT_EQ(page.allItems().size(), 1);
  EXPECT_EQ(page.allItems()[0]->displayName(), QStringLiteral("看图"));
  EXPECT_EQ(page.allItems()[0]->path(), program);
  // One tile fills the first cell, so the plus tile moves to the second: 350 + 70.
  EXPECT_EQ(page.addItem()->pos(), QPointF(350 + 70, 37));
  const auto stored = storedApps();
  ASSERT_EQ(stored.size(), 1u);
  // The tile carries the localId of its new apptable row.
  EXPECT_EQ(page.allItems()[0]->localId(), stored[0].localId);
  // A program added by hand has no app id, so it is not among the installed apps.
  EXPECT_TRUE(localApps().all().isEmpty());
}

TEST_F(MyDesktopTest, OpeningWaitsWhileAnUpdateIsPendingAndThenStartsTheProgramInItsFolder) {
  // The program notes its start in the folder it runs in.
  const QString folder = m_programs.filePath(QStringLiteral("apps/run"));
  QDir().mkpath(folder);
  QFile program(folder + QStringLiteral("/run"));
  ASSERT_TRUE(program.open(QIODevice::WriteOnly));
  // The script writes its working folder into a marker in that folder, so the marker's content
  // shows where it ran.
  program.write("#!/bin/sh\npwd > started.marker\n");
  program.close();
  // Made executable so the click can start it.
  program.setPermissions(QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);
  storeInstalled("app-run", "运行", "1.0", "apps/run/run");
  LocalDesktop& page = openPage();
  ButtonItem* open = page.allItems()[0]->openButton();
  const QPoint at = page.mapFromScene(open->sceneBoundingRect().center());

  // The release watcher's flag file of the app: an update is pending.
  const QString flag = QString::fromStdString(release_watch::flagFilePath("app-run"));
  QFile flagFile(flag);
  ASSERT_TRUE(flagFile.open(QIODevice::WriteOnly)) << flag.toStdString();
  flagFile.close();
  QString shown;
  {
    testsupport::gui::ModalAnswerer box([&](QWidget* dialog) {
      if (auto* message = qobject_cast<TextMessageBox*>(dialog))
        shown = message->textLabel()->text();
      dialog->close();
    });
    // With the flag present, the click shows the message box instead of starting the program.
    QTest::mouseClick(page.viewport(), Qt::LeftButton, {}, at);
  }
  QFile::remove(flag);
  EXPECT_EQ(shown, QStringLiteral("app升级中，请稍后重试;"));
  // Gives a start 300 ms to show up, then checks that none happened.
  QTest::qWait(300);
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/started.marker")));

  // With the flag removed, the same click starts the program. The script runs in its own process,
  // so the test waits until the marker has content.
  QTest::mouseClick(page.viewport(), Qt::LeftButton, {}, at);
  QFile marker(folder + QStringLiteral("/started.marker"));
  ASSERT_TRUE(waitFor([&] { return marker.exists() && marker.size() > 0; }));
  ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
  // The pwd output equals the app's folder, so the program ran in its own folder, not the working
  // folder.
  EXPECT_EQ(marker.readAll().trimmed(), folder.toUtf8());
}

// ---- the download-rate callback and install completion ----------------------

TEST_F(MyDesktopTest,
       ProgressReachesTheStoreItemsOnTheGuiThreadAndReportsWithoutAnEndChangeNothing) {
  publish({{"app-p", "进度", "1.0", "p/p"}, {"app-q", "别的", "1.0", "p/q"}});
  LocalDesktop& page = openPage();
  StoreItem* a = storeItem("app-p");
  // Two items for one app, as two store pages would show it.
  StoreItem* b = storeItem("app-p");
  // One click makes one recorded request and one running download.
  a->buttonClicked(nullptr);
  ASSERT_EQ(requested(), QList<QByteArray>{"app-p"});
  ASSERT_EQ(runningDownloads.load(), 1);
  QList<QThread*> repaintThreads;
  QList<QRectF> repainted;
  // DirectConnection runs the lambda on whatever thread emits, so the recorded thread shows where
  // each repaint signal came from.
  QObject::connect(
      &page, &LocalDesktop::updateRectF, &page,
      [&](QRectF& rect) {
        repaintThreads << QThread::currentThread();
        repainted << rect;
      },
      Qt::DirectConnection);

  // 37 % reaches both items and emits two repaint rectangles, both on the GUI thread although the
  // report came from the worker.
  pollReports({report("app-p", 0, 37, -1)});
  EXPECT_EQ(a->button()->progress(), 37);
  EXPECT_EQ(b->button()->progress(), 37);
  ASSERT_EQ(repainted.size(), 2);
  for (QThread* t : repaintThreads) EXPECT_EQ(t, QCoreApplication::instance()->thread());
  EXPECT_TRUE(repainted.contains(a->buttonSceneRect()));
  // The store page's look of a download at 37 %, for a person to look at.
  a->setWidth(960);
  b->setWidth(960);
  a->setPos(20, 10);
  b->setPos(20, 90);
  QGraphicsView storeView(&m_storeScene);
  storeView.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  storeView.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  storeView.setSceneRect(0, 0, 1000, 160);
  storeView.resize(1000, 160);
  desktest::saveScreenshot(&storeView, QStringLiteral("desktop_store_items_download_37"));

  // An app that no page shows: no item, no repaint.
  repainted.clear();
  // app-q has no registered item, so nothing is repainted.
  pollReports({report("app-q", 0, 50, -1)});
  EXPECT_TRUE(repainted.isEmpty());

  // Package still running: only the first trace record; nothing else.
  pollReports({report("app-p", 0, 100, -1)});
  EXPECT_EQ(
      traceCount(QStringLiteral("App download AppID: app-p state: 0  progress :100 zipState : -1")),
      1);
  EXPECT_EQ(traceCount(QStringLiteral("[Downling Count]")), 0);
  EXPECT_EQ(runningDownloads.load(), 1);
  EXPECT_EQ(a->state(), StoreItem::kDownloading);
  EXPECT_TRUE(storedApps().empty());
}

TEST_F(MyDesktopTest, AnInstallRecordsTheAppAddsItsTileAndReportsTheDownloadOnce) {
  publish({{"app-new", "新软件", "2.0", "apps/new/new"}});
  openPage();
  StoreItem* item = storeItem("app-new");
  item->buttonClicked(nullptr);
  // The program file appears before the end report, as the package would place it.
  installProgram(QStringLiteral("apps/new/new"));
  // The program lies below the program folder, not below the current one.
  ASSERT_FALSE(QFile::exists(QStringLiteral("apps/new/new")));

  // In order: 40 %, then 100 % with the package still running, then unzip 0, which completes the
  // install.
  pollReports(
      {report("app-new", 0, 40, -1), report("app-new", 0, 100, -1), report("app-new", 0, 100, 0)});
  EXPECT_EQ(runningDownloads.load(), 0);
  EXPECT_EQ(item->state(), StoreItem::kOpen);
  EXPECT_EQ(item->button()->text(), kOpen);
  const auto stored = storedApps();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].appid, "app-new");
  EXPECT_EQ(stored[0].ver, "2.0");
  ASSERT_TRUE(localApps().find("app-new").has_value());
  EXPECT_EQ(localApps().find("app-new")->localId, stored[0].localId);
  EXPECT_EQ(appCatalogue().current()->value("app-new").localId, stored[0].localId);
  ASSERT_EQ(tilesOf("app-new").size(), 1);
  EXPECT_EQ(tilesOf("app-new")[0]->path(), m_programs.filePath(QStringLiteral("apps/new/new")));
  EXPECT_EQ(control().Calls(desktest::kAppDnloadsPlus).size(), 1u);
  EXPECT_EQ(traceCount(QStringLiteral("[Downling Count] =======>> 0")), 1);
  EXPECT_EQ(traceCount(QStringLiteral("addApp_st===============AppId: app-new")), 1);
}

TEST_F(MyDesktopTest, AnUpgradeUpdatesTheVersionAndEnablesTheOneTileAgain) {
  installProgram(QStringLiteral("apps/up/up"));
  storeInstalled("app-up", "升级", "1.9", "apps/up/up");
  openPage();
  // Store version 1.10 against the installed 1.9 makes the item kUpgrade.
  publish({{"app-up", "升级", "1.10", "apps/up/up"}});
  StoreItem* item = storeItem("app-up");
  ASSERT_EQ(item->state(), StoreItem::kUpgrade);
  // Starting the upgrade disables the app's tile until the end report.
  item->buttonClicked(nullptr);
  EXPECT_EQ(item->state(), StoreItem::kUpgrading);
  ASSERT_EQ(tilesOf("app-up").size(), 1);
  EXPECT_FALSE(tilesOf("app-up")[0]->isEnabled());

  // One completed report re-enables the same tile without adding a second, and the row's version
  // becomes 1.10.
  pollReports({report("app-up", 0, 100, 0)});
  ASSERT_EQ(tilesOf("app-up").size(), 1);
  EXPECT_TRUE(tilesOf("app-up")[0]->isEnabled());
  EXPECT_EQ(tilesOf("app-up")[0]->openButton()->text(), kOpen);
  const auto stored = storedApps();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ver, "1.10");
  EXPECT_EQ(localApps().find("app-up")->ver, "1.10");
  EXPECT_EQ(item->state(), StoreItem::kOpen);
}

TEST_F(MyDesktopTest, AFailedUpgradeLeavesTheAppInstalledAndOpen) {
  installProgram(QStringLiteral("apps/up/up"));
  storeInstalled("app-up", "升级", "1.0", "apps/up/up");
  openPage();
  publish({{"app-up", "升级", "2.0", "apps/up/up"}});
  StoreItem* item = storeItem("app-up");
  item->buttonClicked(nullptr);
  ASSERT_FALSE(tilesOf("app-up")[0]->isEnabled());

  // A state-1 report after progress ends the upgrade: the count returns to 0, the item and tile
  // open, and the row stays at 1.0.
  pollReports({report("app-up", 0, 60, -1), report("app-up", 1, 60, -1)});
  EXPECT_EQ(runningDownloads.load(), 0);
  EXPECT_EQ(item->state(), StoreItem::kOpen);
  EXPECT_EQ(item->button()->text(), kOpen);
  EXPECT_TRUE(tilesOf("app-up")[0]->isEnabled());
  EXPECT_EQ(tilesOf("app-up")[0]->openButton()->text(), kOpen);
  EXPECT_EQ(storedApps()[0].ver, "1.0");
  EXPECT_TRUE(localApps().find("app-up").has_value());
}

TEST_F(MyDesktopTest, FailuresReturnTheItemsToDownloadAndRecordNothing) {
  publish({{"app-f", "失败", "1.0", "p/f"}, {"app-z", "解包", "1.0", "p/z"}});
  openPage();
  StoreItem* f = storeItem("app-f");
  StoreItem* z = storeItem("app-z");
  f->buttonClicked(nullptr);
  z->buttonClicked(nullptr);
  ASSERT_EQ(runningDownloads.load(), 2);
  // A failed transfer at 100 % is a failure (tested first); a package that
  // failed to run is one too.
  pollReports({report("app-f", 1, 100, 0), report("app-z", 0, 100, 1)});
  EXPECT_EQ(runningDownloads.load(), 0);
  for (StoreItem* item : {f, z}) {
    EXPECT_EQ(item->state(), StoreItem::kDownload);
    EXPECT_EQ(item->button()->text(), kDownload);
    EXPECT_TRUE(item->button()->isEnabled());
  }
  EXPECT_TRUE(storedApps().empty());
  EXPECT_TRUE(localApps().all().isEmpty());
  EXPECT_TRUE(m_page->allItems().isEmpty());
  // Neither failure sends a download-count call.
  EXPECT_TRUE(control().Calls(desktest::kAppDnloadsPlus).empty());
}

TEST_F(MyDesktopTest, AnInstallWithoutItsProgramFileOrAfterTheCatalogueWasEmptied) {
  publish({{"app-m", "缺文件", "1.0", "apps/m/m"}, {"app-e", "清空", "1.0", "apps/e/e"}});
  openPage();
  storeItem("app-m")->buttonClicked(nullptr);
  // The program for app-m was never created, so the record is written but no tile is added.
  pollReports({report("app-m", 0, 100, 0)});
  // Recorded, but no tile for a program that is not there.
  ASSERT_EQ(storedApps().size(), 1u);
  EXPECT_TRUE(localApps().find("app-m").has_value());
  EXPECT_TRUE(m_page->allItems().isEmpty());

  // A work-site switch empties the catalogue while app-e downloads.
  installProgram(QStringLiteral("apps/e/e"));
  storeItem("app-e")->buttonClicked(nullptr);
  // Catalogue and item index are emptied between start and end. The end still frees the download
  // slot but adds no row, installed app or tile.
  appCatalogue().clear();
  storeItemsByAppId.clear();
  pollReports({report("app-e", 0, 100, 0)});
  EXPECT_EQ(storedApps().size(), 1u);
  EXPECT_FALSE(localApps().find("app-e").has_value());
  EXPECT_TRUE(m_page->allItems().isEmpty());
  EXPECT_EQ(runningDownloads.load(), 0);
}

// An app that config.db does not record would be gone at the next start:
// the install has failed, as after a failed download. A new app goes back to
// "下载" with nothing recorded and no tile; an upgraded one stays installed
// at its old version and opens. A program added by hand gets no tile, and
// the user is told.
TEST_F(MyDesktopTest, AnInstallThatConfigDbRefusesToRecordFailsAsAFailedDownloadDoes) {
  installProgram(QStringLiteral("apps/new/new"));
  installProgram(QStringLiteral("apps/up/up"));
  installProgram(QStringLiteral("tools/viewer"));
  storeInstalled("app-up", "升级", "1.0", "apps/up/up");
  LocalDesktop& page = openPage();
  publish({{"app-new", "新软件", "2.0", "apps/new/new"}, {"app-up", "升级", "2.0", "apps/up/up"}});
  StoreItem* fresh = storeItem("app-new");
  StoreItem* upgrade = storeItem("app-up");
  fresh->buttonClicked(nullptr);
  upgrade->buttonClicked(nullptr);
  ASSERT_EQ(runningDownloads.load(), 2);
  // From here both apptable writes fail.
  refuseAppWrites(true);

  pollReports({report("app-new", 0, 100, 0), report("app-up", 0, 100, 0)});
  EXPECT_EQ(runningDownloads.load(), 0);
  EXPECT_EQ(fresh->state(), StoreItem::kDownload);
  EXPECT_EQ(fresh->button()->text(), kDownload);
  EXPECT_FALSE(localApps().find("app-new").has_value());
  EXPECT_EQ(appCatalogue().current()->value("app-new").localId, -1);
  EXPECT_TRUE(tilesOf("app-new").isEmpty());
  EXPECT_EQ(upgrade->state(), StoreItem::kOpen);
  ASSERT_EQ(tilesOf("app-up").size(), 1);
  EXPECT_TRUE(tilesOf("app-up")[0]->isEnabled());
  EXPECT_EQ(localApps().find("app-up")->ver, "1.0");
  // One trace line per refused install.
  EXPECT_EQ(traceCount(QStringLiteral("could not be recorded in config.db; install failed")), 2);

  QString told;
  std::unique_ptr<testsupport::gui::ModalAnswerer> box;
  testsupport::gui::ModalAnswerer form([&](QWidget* dialog) {
    auto* addApp = qobject_cast<AddAppDlg*>(dialog);
    ASSERT_NE(addApp, nullptr);
    addApp->form()->pathEdit.setText(m_programs.filePath(QStringLiteral("tools/viewer")));
    // The box that follows the dialog.
    box = std::make_unique<testsupport::gui::ModalAnswerer>([&](QWidget* shown) {
      if (auto* message = qobject_cast<TextMessageBox*>(shown)) told = message->textLabel()->text();
      shown->close();
    });
    QTest::mouseClick(addApp->form()->okButton, Qt::LeftButton);
  });
  QTest::mouseClick(page.viewport(), Qt::LeftButton, {},
                    page.mapFromScene(page.addItem()->sceneBoundingRect().center()));
  ASSERT_TRUE(form.answered());
  ASSERT_TRUE(box && box->answered());
  EXPECT_EQ(told, QStringLiteral("无法写入配置文件 config.db，程序未添加。"));
  // Only the app-up tile remains; the hand-added program got none.
  EXPECT_EQ(page.allItems().size(), 1);

  // Triggers are dropped before reading; the upgraded row still holds 1.0.
  refuseAppWrites(false);
  const auto stored = storedApps();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ver, "1.0");
}

// ---- the next waiting download ---------------------------------------------

TEST_F(MyDesktopTest, ACompletionStartsTheFirstWaitingAppAndSurplusEntriesAreDropped) {
  std::vector<StoreApp> apps;
  const char* ids[] = {"r1", "r2", "r3", "r4", "r5", "wa", "wb"};
  for (const char* id : ids) apps.push_back({id, id, "1.0", "p/x"});
  publish(apps);
  openPage();
  for (int i = 0; i < 5; ++i) storeItem(ids[i])->buttonClicked(nullptr);
  // The assertions here and on the queue below show that five starts reach MaxRunningDownloads, so
  // further clicks queue.
  ASSERT_EQ(runningDownloads.load(), MaxRunningDownloads);
  // A is shown twice (both store pages): queued twice; then B.
  StoreItem* a1 = storeItem("wa");
  StoreItem* a2 = storeItem("wa");
  StoreItem* b = storeItem("wb");
  // One click on a1 queues wa once per registered wa item, so twice; b then adds wb, and all three
  // items show 等待.
  a1->buttonClicked(nullptr);
  b->buttonClicked(nullptr);
  ASSERT_EQ(waitingApps, (QList<QByteArray>{"wa", "wa", "wb"}));
  for (StoreItem* item : {a1, a2, b}) EXPECT_EQ(item->button()->text(), QStringLiteral("等待"));

  // r1 completes, so the first waiting entry starts. It is recorded as the sixth request (mid(5)),
  // both wa items go to downloading and one wa entry is left.
  pollReports({report("r1", 0, 100, 0)});
  EXPECT_EQ(requested().mid(5), QList<QByteArray>{"wa"});
  EXPECT_EQ(a1->button()->text(), QStringLiteral("下载中"));
  EXPECT_EQ(a2->state(), StoreItem::kDownloading);
  EXPECT_EQ(waitingApps, (QList<QByteArray>{"wa", "wb"}));
  EXPECT_EQ(runningDownloads.load(), MaxRunningDownloads);

  // The next end drops the second A with its trace and starts B.
  pollReports({report("r2", 1, 0, -1)});
  EXPECT_EQ(traceCount(QStringLiteral("Falied Waiting App:  wa")), 1);
  EXPECT_EQ(requested().mid(5), (QList<QByteArray>{"wa", "wb"}));
  EXPECT_EQ(b->state(), StoreItem::kDownloading);
  EXPECT_TRUE(waitingApps.isEmpty());

  // Entries whose items no longer wait end the queue empty; nothing starts.
  waitingApps = {"r3", "r4"};
  pollReports({report("r3", 0, 100, 0)});
  EXPECT_TRUE(waitingApps.isEmpty());
  EXPECT_EQ(requested().size(), 7);
}

}  // namespace
