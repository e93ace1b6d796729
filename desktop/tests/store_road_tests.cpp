// The store road end to end, tried as a new user would, in a fresh run
// folder: the stand-ins as real processes (the platform's servers with the
// demo store at 127.0.0.47:12321, the update server with the demo packages
// at 127.0.0.47:12324), the main window with the real release watcher,
// which starts the real updater of the build folder. The user signs on
// through the dialog, opens the store, picks a category and presses "下载";
// the updater fetches the package through the stand-in transfer and runs
// it; the app is recorded and gets its tile, and "打开软件" starts it. A
// package missing on the server leaves nothing behind. Real time: about a
// minute per download.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/KelmoraNet.h"
#include "app/TitleBar.h"
#include "core/ProgramObjects.h"
#include "desk_test_support.h"
#include "dvcommon/Spawn.h"
#include "filetransfer_service.pb.h"
#include "localdesk/LocalDesktop.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "settings/ServerAddress.h"
#include "store/MainScene.h"
#include "store/MainView.h"
#include "store/MenuItem.h"
#include "store/MenuView.h"
#include "store/StorePage.h"
#include "testsupport/gui.h"
#include "ui/DownloadQueue.h"
#include "ui/StoreItem.h"

using namespace desk;
using testsupport::gui::ModalAnswerer;
using testsupport::gui::waitFor;

namespace {

constexpr auto kDownloadChunk = standin::Method(&filetransfer::FileTransferService::DownloadChunk);

const char kHost[] = "127.0.0.47";

// The run: its folder (the current folder, with the product folder
// "KelmoraNet" in it as the program folder) and the two stand-in servers.
class RoadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(m_run.isValid());
    ASSERT_TRUE(QDir::setCurrent(m_run.path()));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("KelmoraNet")));
    setProgramFolder(m_run.filePath(QStringLiteral("KelmoraNet")).toStdString() + "/");
    ASSERT_TRUE(m_site.start()) << "no stand-in at " << kHost;
    ASSERT_TRUE(m_update.Start(kUpdateServerPort)) << "no update server at " << kHost;
    desktest::chooseSite(m_site.host());
    instance() = this;
  }
  void TearDown() override {
    m_update.Stop();
    m_site.process().Stop();
  }
  static RoadEnvironment& get() { return *instance(); }
  desktest::StandinSite& site() { return m_site; }
  standin::StandinProcess& update() { return m_update; }
  QString packages() const { return m_run.filePath(QStringLiteral("packages")); }

 private:
  static RoadEnvironment*& instance() {
    static RoadEnvironment* current = nullptr;
    return current;
  }
  QTemporaryDir m_run;
  desktest::StandinSite m_site{47, {"--set", "appstore.demo=1"}};
  // Small chunks, so that a package travels in several and its progress
  // shows.
  standin::StandinProcess m_update{
      {"hub", "update"},
      {"--set", "update.packages=" + packagesFolder(), "--set", "update.demo=1", "--set",
       "filetransfer.chunk=4096", "--set", "filetransfer.small=0"},
      kHost};
  std::string packagesFolder() {
    QDir().mkpath(m_run.filePath(QStringLiteral("packages")));
    return m_run.filePath(QStringLiteral("packages")).toStdString();
  }
};

auto* const kRun = ::testing::AddGlobalTestEnvironment(new RoadEnvironment);

template <typename T>
T* child(QWidget* parent, const char* name) {
  return parent ? parent->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

class StoreRoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    window.reset();
    AppStoreService::instance().end();
  }
  static standin::ControlClient& hub() { return RoadEnvironment::get().site().control(); }

  // The window, and the run's demo member signed on through the dialog.
  void openAndSignOn() {
    dvcommon::SpawnOptions seed;
    seed.argv = {qEnvironmentVariable("KELMORA_BIN_DIR").toStdString() + "/standin_seed_desktop",
                 std::string(kHost) + ":12321", "demo", "Road-Pw-7"};
    const auto seeded = dvcommon::waitExit(dvcommon::spawnProcess(seed), testsupport::kEventWait);
    ASSERT_TRUE(seeded && seeded->exited && seeded->code == 0);
    window = std::make_unique<KelmoraNet>(nullptr);
    window->resize(1200, 760);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kEventWaitMs));
    ModalAnswerer signOn([&](QWidget* dialog) {
      child<QLineEdit>(dialog, "userEdit")->setText(QStringLiteral("demo"));
      child<QLineEdit>(dialog, "passwordEdit")->setText(QStringLiteral("Road-Pw-7"));
      QTest::mouseClick(child<QPushButton>(dialog, "loginButton"), Qt::LeftButton);
      QPushButton* enter = nullptr;
      waitFor([&] {
        enter = child<QPushButton>(dialog, "enterButton");
        return !dialog->isVisible() || (enter && enter->isVisible());
      });
      if (dialog->isVisible() && enter) QTest::mouseClick(enter, Qt::LeftButton);
    });
    QTest::mouseClick(&window->titleBar()->loginButton(), Qt::LeftButton);
    ASSERT_TRUE(signOn.answered());
    ASSERT_TRUE(waitFor([] { return AppStoreService::instance().isLoggedIn(); }));
  }

  // Opens the store and picks the first category of its menu; returns the
  // category's items.
  QVector<StoreItem*> openFirstCategory() {
    QTest::mouseClick(&window->titleBar()->pageButton(KelmoraNet::kStorePage), Qt::LeftButton);
    EXPECT_EQ(window->currentPage(), KelmoraNet::kStorePage);
    store = qobject_cast<StorePage*>(window->page(KelmoraNet::kStorePage));
    EXPECT_NE(store, nullptr);
    if (!store) return {};
    const bool loaded = waitFor([&] { return store->mainView()->menuItems().size() >= 2; });
    EXPECT_TRUE(loaded);
    if (!loaded) return {};
    MenuItem* category = store->mainView()->menuItems()[1];
    QTest::mouseClick(store->menuView()->viewport(), Qt::LeftButton, {},
                      store->menuView()->mapFromScene(category->sceneBoundingRect().center()));
    EXPECT_TRUE(waitFor([&] { return store->scene()->currentMenu() == category; }));
    return category->shownItems();
  }

  // Presses the item's button as the pointer would; a message box that
  // comes up is closed and its text returned.
  QString press(StoreItem* item) {
    QString message;
    ModalAnswerer box([&](QWidget* dialog) {
      for (QLabel* label : dialog->findChildren<QLabel*>())
        if (!label->text().isEmpty()) message = label->text();
      dialog->close();
    });
    QTest::mouseClick(store->mainView()->viewport(), Qt::LeftButton, {},
                      store->mainView()->mapFromScene(item->buttonSceneRect().center()));
    QTest::qWait(100);
    return message;
  }

  LocalDesktop& myDesktop() {
    return *qobject_cast<LocalDesktopPage*>(window->page(KelmoraNet::kMyDesktopPage))->desktop();
  }
  QList<LocalItem*> tilesOf(const QByteArray& appId) {
    QList<LocalItem*> out;
    for (LocalItem* tile : myDesktop().allItems())
      if (tile->appId() == appId) out << tile;
    return out;
  }
  static std::vector<AppRecord> recorded() { return LocalConfigDb::instance().readApps(); }
  static QString programFolderText() { return QString::fromStdString(programFolder()); }

  std::unique_ptr<KelmoraNet> window;
  StorePage* store = nullptr;
};

TEST_F(StoreRoadTest,
       ADownloadFromTheStoreInstallsTheAppWhichStartsFromItsTileAndAMissingPackageLeavesNothing) {
  openAndSignOn();
  const QVector<StoreItem*> items = openFirstCategory();
  ASSERT_GE(items.size(), 2);
  StoreItem* item = items[0];
  const QByteArray appId = item->appId();
  ASSERT_EQ(item->state(), StoreItem::kDownload);
  ASSERT_EQ(item->button()->text(), QStringLiteral("下载"));

  // Each chunk comes late: the download takes some seconds, so the polls
  // of the release watcher see it rise.
  ASSERT_GE(RoadEnvironment::get().update().control().Delay(kDownloadChunk, 2500), 0);
  EXPECT_EQ(press(item), QString());
  ASSERT_EQ(item->state(), StoreItem::kDownloading);
  QList<int> seen;
  bool shot = false;
  const bool installed = waitFor(
      [&] {
        const int progress = item->button()->progress();
        if (item->state() == StoreItem::kDownloading && (seen.isEmpty() || seen.last() != progress))
          seen << progress;
        if (!shot && progress > 0 && progress < 100) {
          shot = desktest::saveScreenshot(window.get(),
                                          QStringLiteral("desktop_store_download_progress"));
        }
        return item->state() != StoreItem::kDownloading;
      },
      150000);
  ASSERT_TRUE(installed && item->state() == StoreItem::kOpen)
      << "the item ended in state " << item->state();
  EXPECT_EQ(item->button()->text(), QStringLiteral("打开"));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int p) { return p > 0 && p < 100; }))
      << "no progress between 0 and 100 was shown";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  desktest::saveScreenshot(window.get(), QStringLiteral("desktop_store_items_states"));

  // Recorded in config.db and on the my-desktop page; the download was
  // reported once.
  const auto apps = recorded();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(QByteArray::fromStdString(apps[0].appid), appId);
  ASSERT_EQ(tilesOf(appId).size(), 1);
  EXPECT_EQ(hub().Calls(desktest::kAppDnloadsPlus).size(), 1u);

  // "打开软件" starts the installed program in its own folder.
  QTest::mouseClick(&window->titleBar()->pageButton(KelmoraNet::kMyDesktopPage), Qt::LeftButton);
  ASSERT_EQ(window->currentPage(), KelmoraNet::kMyDesktopPage);
  QTest::qWait(200);
  desktest::saveScreenshot(window.get(), QStringLiteral("desktop_my_desktop_installed"));
  LocalItem* tile = tilesOf(appId)[0];
  const QString ownFolder = programFolderText() + QString::fromLatin1(appId);
  QTest::mouseClick(myDesktop().viewport(), Qt::LeftButton, {},
                    myDesktop().mapFromScene(tile->openButton()->sceneBoundingRect().center()));
  QFile marker(ownFolder + QStringLiteral("/started.marker"));
  ASSERT_TRUE(waitFor([&] { return marker.exists() && marker.size() > 0; }));
  ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
  EXPECT_EQ(marker.readAll(), "started in " + ownFolder.toUtf8() + "\n");

  // The next app's package is missing on the server: the item returns to
  // "下载" and nothing is recorded.
  QTest::mouseClick(&window->titleBar()->pageButton(KelmoraNet::kStorePage), Qt::LeftButton);
  StoreItem* other = items[1];
  ASSERT_EQ(other->state(), StoreItem::kDownload);
  ASSERT_TRUE(QFile::remove(RoadEnvironment::get().packages() + "/demo/" +
                            QString::fromLatin1(other->appId()) + ".run"));
  EXPECT_EQ(press(other), QString());
  ASSERT_EQ(other->state(), StoreItem::kDownloading);
  ASSERT_TRUE(waitFor([&] { return other->state() != StoreItem::kDownloading; }, 150000));
  EXPECT_EQ(other->state(), StoreItem::kDownload);
  EXPECT_EQ(other->button()->text(), QStringLiteral("下载"));
  EXPECT_EQ(recorded().size(), 1u);
  EXPECT_TRUE(tilesOf(other->appId()).isEmpty());
  EXPECT_EQ(hub().Calls(desktest::kAppDnloadsPlus).size(), 1u);
  EXPECT_EQ(runningDownloads.load(), 0);
}

}  // namespace
