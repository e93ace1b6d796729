// The system configuration dialog in the main window, tried as a new user
// would, against two hub stand-ins at 127.0.0.43:12321 and 127.0.0.44:12321
// (and none at 127.0.0.45): sites added, saved, edited, deleted and chosen;
// the switch of work site with the title bar and the pages, and the site
// that the next start takes; the two switches; the dialog built, and worked,
// while config.db cannot be read or refuses a write; a picture of the dialog.
#include <sqlite3.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "app/KelmoraNet.h"
#include "app/TitleBar.h"
#include "core/StackPage.h"
#include "desk_test_support.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "siteconfig/HalvoConfigWgt.h"
#include "testsupport/gui.h"
#include "ui/FramelessDlg.h"
#include "web/DiscoverWgt.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

const QString kFirstHost = QStringLiteral("127.0.0.43");
const QString kSecondHost = QStringLiteral("127.0.0.44");
const QString kNoHubHost = QStringLiteral("127.0.0.45");

class TwoSites : public desktest::FreshWorkFolder {
 public:
  void SetUp() override {
    FreshWorkFolder::SetUp();
    first.reset(
        new standin::StandinProcess(desktest::desktopServices(), {}, kFirstHost.toStdString()));
    second.reset(
        new standin::StandinProcess(desktest::desktopServices(), {}, kSecondHost.toStdString()));
    ASSERT_TRUE(first->Start(kHubPort));
    ASSERT_TRUE(second->Start(kHubPort));
  }
  void TearDown() override {
    first.reset();
    second.reset();
  }
  static std::unique_ptr<standin::StandinProcess> first, second;
};
std::unique_ptr<standin::StandinProcess> TwoSites::first, TwoSites::second;

auto* const kSites = ::testing::AddGlobalTestEnvironment(new TwoSites);

// A store page that notes what the main window asks of it.
class RecordingPage : public StackPage {
 public:
  int marked = 0;
  int loaded = 0;
  void markNotLoaded() override { ++marked; }
  void loadNow() override { ++loaded; }
};

// Presses a button as a user would; a box that it opens is answered with OK
// and its text returned, empty when it opens none. Every box of the dialog
// and of the switch is modal and run inside the press (the clicked slot
// waits in its exec), so the press has answered it by the time it returns:
// nothing is waited for, and a box that a row expects and a fault leaves out
// fails the row at once.
QString pressAndAnswer(QAbstractButton* button) {
  QString text;
  ModalAnswerer box([&](QWidget* dialog) {
    if (auto* message = qobject_cast<TextMessageBox*>(dialog)) {
      text = message->textLabel()->text();
      QTest::mouseClick(message->okButton(), Qt::LeftButton);
    } else {
      dialog->close();
    }
  });
  QTest::mouseClick(button, Qt::LeftButton);
  return text;
}

// Chooses row (the site in use itself when its address was edited) and
// confirms while config.db refuses the store: a box says so, the dialog
// stays open with the site in use (inUse, at kFirstHost) chosen again, and
// the desktop stays on it without a switch.
void expectChoiceRefused(HalvoConfigWgt& config, BoxAddWidget* inUse, BoxAddWidget* row,
                         const QSignalSpy& switches) {
  clickRadio(&row->chosenRadio);
  EXPECT_EQ(pressAndAnswer(config.confirmButton()), QStringLiteral("保存失败！"));
  EXPECT_TRUE(config.isVisible());
  EXPECT_TRUE(inUse->chosenRadio.isChecked());
  if (row != inUse) {
    EXPECT_FALSE(row->chosenRadio.isChecked());
  }
  EXPECT_EQ(config.currentHost(), kFirstHost);
  EXPECT_TRUE(AppStoreService::instance().isConnected());
  EXPECT_EQ(AppStoreService::instance().host(), kFirstHost);
  EXPECT_EQ(switches.count(), 0);
}

// The next start of the desktop, a new reader of config.db as the title bar
// reads it at a start, takes the site of row: its address and its kind.
void expectNextStartTakes(const BoxAddWidget* row) {
  LocalConfigDb nextStart("config.db");
  EXPECT_EQ(nextStart.chosenSiteId(), row->rowId);
  EXPECT_EQ(nextStart.serverHost(), row->ipEdit.text().toStdString());
  EXPECT_EQ(nextStart.chosenSiteKind(), row->kindCombo.currentIndex());
}

// Every site and the choice, as a new reader of config.db finds them.
std::string storedSites() {
  LocalConfigDb reader("config.db");
  std::string sites;
  for (const WorkSite& site : reader.readSites()) {
    sites += std::to_string(site.rowId) + " " + site.name.toStdString() + " " +
             std::to_string(site.cate) + " " + site.ip.toStdString() + "\n";
  }
  return sites + "chosen " + std::to_string(reader.chosenSiteId());
}

class ConfigDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalConfigDb::instance();  // makes the tables of a fresh config.db
    desktest::exec("delete from worktable;");
    desktest::exec("delete from configtable;");
    firstRow = desktest::chooseSite(kFirstHost);
    window = std::make_unique<KelmoraNet>(nullptr);
    store = new RecordingPage;
    window->setPage(KelmoraNet::kStorePage, store);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kEventWaitMs));
    ASSERT_EQ(AppStoreService::instance().host(), kFirstHost);
  }
  void TearDown() override {
    if (dialog) dialog->close();
    window.reset();
    AppStoreService::instance().end();
  }

  // The dialog through the title bar's menu, as a user opens it.
  HalvoConfigWgt& openDialog() {
    window->titleBar()->menu()->actions().at(1)->trigger();  // "系统配置"
    dialog = qobject_cast<HalvoConfigWgt*>(QApplication::activeWindow());
    if (!dialog) {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<HalvoConfigWgt*>(w)) dialog = found;
      }
    }
    EXPECT_TRUE(dialog && dialog->isVisible());
    return *dialog;
  }
  QString userText() { return window->titleBar()->userLabel().text(); }

  int firstRow = -1;
  std::unique_ptr<KelmoraNet> window;
  RecordingPage* store = nullptr;
  HalvoConfigWgt* dialog = nullptr;
};

TEST_F(ConfigDialogTest, ANewSiteIsSavedOnceThenUpdatedAndChoosingItSwitchesTheDesktop) {
  window->showPage(KelmoraNet::kDiscoverPage);
  auto* discover = qobject_cast<DiscoverWgt*>(window->page(KelmoraNet::kDiscoverPage));
  auto* forum = qobject_cast<DiscoverWgt*>(window->page(KelmoraNet::kForumPage));
  ASSERT_TRUE(discover && forum);
  ASSERT_TRUE(waitFor([&] { return discover->isLoaded(); }));

  HalvoConfigWgt& config = openDialog();
  ASSERT_EQ(config.siteRows().size(), 1);
  EXPECT_TRUE(config.siteRows()[0]->chosenRadio.isChecked());
  EXPECT_EQ(config.currentHost(), kFirstHost);

  QTest::mouseClick(config.newSiteButton(), Qt::LeftButton);
  ASSERT_EQ(config.siteRows().size(), 2);
  BoxAddWidget* row = config.siteRows()[1];
  EXPECT_EQ(row->rowId, -1);
  EXPECT_EQ(row->kindCombo.currentText(), QStringLiteral("本地"));
  // QTest types ASCII keys only: the Chinese name goes in as an input method would.
  row->nameEdit.insert(QStringLiteral("二号测区"));
  row->kindCombo.setCurrentIndex(kCloudSite);
  QTest::keyClicks(&row->ipEdit, kSecondHost);
  EXPECT_EQ(pressAndAnswer(&row->saveButton), QStringLiteral("保存成功！"));
  const int saved = row->rowId;
  EXPECT_GT(saved, firstRow);
  row->nameEdit.setText(QStringLiteral("二号测区（航测）"));
  EXPECT_EQ(pressAndAnswer(&row->saveButton), QStringLiteral("保存成功！"));
  EXPECT_EQ(row->rowId, saved);
  const QVector<WorkSite> sites = LocalConfigDb::instance().readSites();
  ASSERT_EQ(sites.size(), 2);
  EXPECT_EQ(sites[1].name, QStringLiteral("二号测区（航测）"));
  EXPECT_EQ(sites[1].cate, kCloudSite);
  EXPECT_EQ(sites[1].ip, kSecondHost);

  clickRadio(&row->chosenRadio);
  QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
  EXPECT_TRUE(config.isVisible()) << "the dialog stays open after a switch";
  EXPECT_EQ(AppStoreService::instance().host(), kSecondHost);
  EXPECT_EQ(AppStoreService::instance().siteKind(), kCloudSite);
  EXPECT_EQ(LocalConfigDb::instance().chosenSiteId(), saved);
  ASSERT_TRUE(waitFor([&] { return userText() == QStringLiteral("当前用户离线"); }));
  EXPECT_EQ(window->titleBar()->loginButton().text(), QStringLiteral("登录"));
  EXPECT_TRUE(window->titleBar()->loginButton().isEnabled());
  // The page showing loads at once for the new site; the others next time.
  EXPECT_TRUE(discover->isLoaded());
  EXPECT_EQ(discover->view()->page()->mainFrame()->requestedUrl().host(), kSecondHost);
  // The forum page: the switch's logout reloads both pages (the sign-on manager's logout signal).
  EXPECT_EQ(store->marked, 1);
  EXPECT_EQ(store->loaded, 0);
  // The next start connects to the new site.
  LocalConfigDb nextStart("config.db");
  EXPECT_EQ(nextStart.serverHost(), kSecondHost.toStdString());

  // The same site again only closes the dialog.
  QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(config.isVisible());
  EXPECT_EQ(store->marked, 1);
}

TEST_F(ConfigDialogTest, NoChoiceOnlyClosesTheDialog) {
  desktest::exec("delete from configtable where name = 'addridx';");
  HalvoConfigWgt config(nullptr);
  config.show();
  ASSERT_EQ(config.siteRows().size(), 1);
  EXPECT_FALSE(config.siteRows()[0]->chosenRadio.isChecked());
  EXPECT_EQ(config.currentHost(), QString());
  QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(config.isVisible());
  EXPECT_TRUE(AppStoreService::instance().isConnected());
  EXPECT_EQ(AppStoreService::instance().host(), kFirstHost);
  EXPECT_EQ(store->marked, 0);
}

TEST_F(ConfigDialogTest, AFailedSwitchClosesTheDialogAndShowsTheNetworkError) {
  HalvoConfigWgt& config = openDialog();
  BoxAddWidget* row = config.addAddr_st();
  row->ipEdit.setText(kNoHubHost);
  row->kindCombo.setCurrentIndex(kCloudSite);
  clickRadio(&row->chosenRadio);
  EXPECT_EQ(pressAndAnswer(config.confirmButton()), QStringLiteral("网络异常！(Error:100)"));
  EXPECT_FALSE(config.isVisible());
  EXPECT_EQ(userText(), QStringLiteral("网络异常！(Error:100)"));
  EXPECT_FALSE(window->titleBar()->loginButton().isEnabled());
  EXPECT_FALSE(AppStoreService::instance().isConnected());
  EXPECT_EQ(store->marked, 0);
  // The row was stored and chosen before the connection was tried: the next
  // start takes the same site (and is offline as this one is).
  expectNextStartTakes(row);
  // Confirming the same choice again only closes the dialog.
  config.show();
  QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(config.isVisible());
}

// A chosen site that was not saved as the dialog shows it: a new row, or a
// saved site edited since. The switch stores it first, as its "保存" would,
// so that the next start takes the site that the desktop switched to.
struct UnsavedChoice {
  const char* name;
  // A site saved before the dialog was built, whose row is then edited;
  // else a row added in the dialog.
  bool savedBefore;
};

void PrintTo(const UnsavedChoice& row, std::ostream* out) { *out << row.name; }

class ConfigDialogUnsavedChoice : public ConfigDialogTest,
                                  public ::testing::WithParamInterface<UnsavedChoice> {};

TEST_P(ConfigDialogUnsavedChoice, TheSwitchStoresTheRowAsShownAndTheNextStartTakesIt) {
  LocalConfigDb& db = LocalConfigDb::instance();
  const int saved = GetParam().savedBefore
                        ? db.writeSite(-1, QStringLiteral("旧"), kApplianceSite, kNoHubHost)
                        : -1;
  HalvoConfigWgt config(nullptr);  // reads the sites as they now stand
  config.show();
  QSignalSpy switches(&config, &HalvoConfigWgt::resetContent_sl);
  BoxAddWidget* row = nullptr;
  if (saved != -1) {
    ASSERT_EQ(config.siteRows().size(), 2);
    row = config.siteRows()[1];
    ASSERT_EQ(row->rowId, saved);
    row->nameEdit.setText(QStringLiteral("二号测区"));
    row->ipEdit.setText(kSecondHost);
  } else {
    QTest::mouseClick(config.newSiteButton(), Qt::LeftButton);
    ASSERT_EQ(config.siteRows().size(), 2);
    row = config.siteRows()[1];
    ASSERT_EQ(row->rowId, -1);
    // QTest types ASCII keys only: the Chinese name goes in as an input method would.
    row->nameEdit.insert(QStringLiteral("二号测区"));
    QTest::keyClicks(&row->ipEdit, kSecondHost);
  }
  row->kindCombo.setCurrentIndex(kCloudSite);
  clickRadio(&row->chosenRadio);
  EXPECT_EQ(pressAndAnswer(config.confirmButton()), QString()) << "no box";
  EXPECT_EQ(switches.count(), 1);
  EXPECT_EQ(AppStoreService::instance().host(), kSecondHost);
  EXPECT_EQ(AppStoreService::instance().siteKind(), kCloudSite);

  // One site more, stored as the row shows it, and chosen.
  EXPECT_EQ(row->rowId, saved != -1 ? saved : firstRow + 1);
  const WorkSite site = db.readSite(row->rowId);
  EXPECT_EQ(site.name, QStringLiteral("二号测区"));
  EXPECT_EQ(site.cate, kCloudSite);
  EXPECT_EQ(site.ip, kSecondHost);
  EXPECT_EQ(db.readSites().size(), 2);
  expectNextStartTakes(row);
  // The row is that site: a save updates it, and no second one appears.
  const int stored = row->rowId;
  EXPECT_EQ(pressAndAnswer(&row->saveButton), QStringLiteral("保存成功！"));
  EXPECT_EQ(row->rowId, stored);
  EXPECT_EQ(db.readSites().size(), 2);
  config.close();
}

INSTANTIATE_TEST_SUITE_P(, ConfigDialogUnsavedChoice,
                         ::testing::Values(UnsavedChoice{"ANewSiteAddedInTheDialog", false},
                                           UnsavedChoice{"ASavedSiteEditedInTheDialog", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A chosen site that config.db refuses to store: another program holds the
// file past its wait, the site's row is refused, or the choice of it is
// refused after its row went through (each a write that fails as on a
// failing disk). The site is a new one, or the one in use with its address
// edited from kFirstHost to kSecondHost.
struct RefusedStore {
  const char* name;
  // A trigger that makes config.db refuse the write; none: another program
  // holds the file.
  const char* trigger;
  // The site in use, edited; else a new site.
  bool siteInUse;
};

void PrintTo(const RefusedStore& row, std::ostream* out) { *out << row.name; }

class ConfigDialogRefusedStore : public ConfigDialogTest,
                                 public ::testing::WithParamInterface<RefusedStore> {
 protected:
  void TearDown() override {
    desktest::exec("drop trigger if exists refusal;");
    ConfigDialogTest::TearDown();
  }
};

// A chosen site that config.db refuses to store switches nothing and stores
// nothing, neither its row nor the choice: a box says so, the dialog shows
// the site in use again, and a new reader of config.db (the next start)
// finds what it held before, the site in use at its old address. Once
// config.db takes it, the same choice switches, and the next start takes
// the chosen site.
TEST_P(ConfigDialogRefusedStore, AChosenSiteSwitchesOnlyOnceStoredWithItsChoice) {
  const RefusedStore& refused = GetParam();
  LocalConfigDb& db = LocalConfigDb::instance();
  HalvoConfigWgt config(nullptr);
  config.show();
  QSignalSpy switches(&config, &HalvoConfigWgt::resetContent_sl);
  ASSERT_EQ(config.siteRows().size(), 1);
  BoxAddWidget* firstSite = config.siteRows()[0];
  BoxAddWidget* row = firstSite;
  if (refused.siteInUse) {
    row->ipEdit.setText(kSecondHost);
  } else {
    QTest::mouseClick(config.newSiteButton(), Qt::LeftButton);
    row = config.siteRows().back();
    row->nameEdit.insert(QStringLiteral("二号测区"));
    row->kindCombo.setCurrentIndex(kCloudSite);
    QTest::keyClicks(&row->ipEdit, kSecondHost);
  }
  const int rowId = row->rowId;
  const std::string before = storedSites();

  std::optional<desktest::ConfigPeer> peer;
  if (refused.trigger) {
    desktest::exec(refused.trigger);
  } else {
    peer.emplace();
    ASSERT_TRUE(peer->started());
    ASSERT_EQ(peer->lock("config.db"), "locked");
  }
  expectChoiceRefused(config, firstSite, row, switches);
  EXPECT_TRUE(desktest::saveScreenshot(
      &config, QStringLiteral("desktop_config_choice_not_stored_") + QString(refused.name)));
  if (peer) {
    EXPECT_EQ(peer->release(), "released");
  } else {
    // Another program writes config.db at once: the refused store left no
    // transaction open.
    desktest::exec("drop trigger refusal;");
  }
  EXPECT_EQ(row->rowId, rowId);
  EXPECT_EQ(row->ipEdit.text(), kSecondHost) << "the row stays as edited";
  EXPECT_EQ(storedSites(), before);
  EXPECT_EQ(desktest::storedConfig("addridx"), std::to_string(firstRow));
  {
    LocalConfigDb nextStart("config.db");
    EXPECT_EQ(nextStart.serverHost(), kFirstHost.toStdString());
  }

  clickRadio(&row->chosenRadio);
  EXPECT_EQ(pressAndAnswer(config.confirmButton()), QString()) << "no box";
  EXPECT_EQ(AppStoreService::instance().host(), kSecondHost);
  EXPECT_EQ(switches.count(), 1);
  EXPECT_EQ(db.readSites().size(), refused.siteInUse ? 1 : 2) << "the site stored once";
  expectNextStartTakes(row);
  config.close();
}

const char kSiteAddRefused[] =
    "create trigger refusal before insert on worktable begin select raise(abort, 'refused'); end;";
const char kSiteUpdateRefused[] =
    "create trigger refusal before update on worktable begin select raise(abort, 'refused'); end;";
const char kChoiceRefused[] =
    "create trigger refusal before insert on configtable "
    "when new.name = 'addridx' begin select raise(abort, 'refused'); end;";

INSTANTIATE_TEST_SUITE_P(
    , ConfigDialogRefusedStore,
    ::testing::Values(RefusedStore{"ConfigDbHeldByAnotherProgram", nullptr, false},
                      RefusedStore{"TheSiteRefused", kSiteAddRefused, false},
                      RefusedStore{"TheChoiceRefused", kChoiceRefused, false},
                      RefusedStore{"TheEditedSiteInUseWhileConfigDbIsHeld", nullptr, true},
                      RefusedStore{"TheEditedSiteInUseRefused", kSiteUpdateRefused, true},
                      RefusedStore{"TheChoiceOfTheEditedSiteInUseRefused", kChoiceRefused, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigDialogTest, TheSwitchesStoreQtsCheckStates) {
  HalvoConfigWgt& config = openDialog();
  // Absent keys read as on.
  EXPECT_TRUE(config.autoOrgBox()->isChecked());
  EXPECT_TRUE(config.autoUpdateBox()->isChecked());
  EXPECT_EQ(desktest::storedConfig("autoupdate"), "");
  struct Step {
    QCheckBox* box;
    const char* key;
    const char* value;
  } steps[] = {
      {config.autoUpdateBox(), "autoupdate", "0"},
      {config.autoUpdateBox(), "autoupdate", "2"},
      {config.autoOrgBox(), "autorgfetch", "0"},
      {config.autoOrgBox(), "autorgfetch", "2"},
  };
  for (const Step& s : steps) {
    QTest::mouseClick(s.box, Qt::LeftButton);
    EXPECT_EQ(desktest::storedConfig(s.key), s.value) << s.key;
  }
}

TEST_F(ConfigDialogTest, RowsKeepTheirPlacesAsSitesComeAndGo) {
  LocalConfigDb& db = LocalConfigDb::instance();
  db.writeSite(-1, QStringLiteral("二号测区"), kCloudSite, kSecondHost);
  db.writeSite(-1, QStringLiteral("外业基地"), kApplianceSite, QStringLiteral("192.168.10.20"));
  db.writeSite(-1, QStringLiteral("旧种类"), 5, QStringLiteral("10.1.1.1"));
  HalvoConfigWgt config(nullptr);
  config.show();
  ASSERT_EQ(config.siteRows().size(), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(config.siteRows()[i]->geometry(), QRect(5, 35 + 40 * i, 590, 30));
  EXPECT_EQ(config.newSiteButton()->geometry(), QRect(5, 195, 120, 30));
  EXPECT_EQ(config.siteArea()->size(), QSize(600, 240));
  EXPECT_EQ(config.siteRows()[3]->kindCombo.currentIndex(), -1)
      << "a kind other than 0 and 1 shows none";
  // Inside a row of 590: name 4/9, kind 1/9, address 2/9, buttons.
  BoxAddWidget* row = config.siteRows()[0];
  EXPECT_EQ(row->nameEdit.geometry(), QRect(30, 0, 232, 30));
  EXPECT_EQ(row->kindCombo.geometry(), QRect(264, 0, 61, 30));
  EXPECT_EQ(row->ipEdit.geometry(), QRect(329, 0, 127, 30));
  EXPECT_EQ(row->saveButton.geometry(), QRect(460, 0, 50, 30));
  EXPECT_EQ(row->deleteButton.geometry(), QRect(512, 0, 50, 30));
  EXPECT_TRUE(desktest::saveScreenshot(&config, QStringLiteral("desktop_config_dialog")));

  // Deleting the chosen site keeps the choice; the rows below move up.
  BoxAddWidget* last = config.siteRows()[3];
  QTest::mouseClick(&config.siteRows()[0]->deleteButton, Qt::LeftButton);
  ASSERT_EQ(config.siteRows().size(), 3);
  EXPECT_EQ(last->y(), 35 + 40 * 2);
  EXPECT_EQ(db.readSites().size(), 3);
  EXPECT_EQ(db.chosenSiteId(), firstRow);
  EXPECT_EQ(db.serverHost(), "") << "the next start finds no site";
  // Many sites make the area taller than its window: it scrolls.
  for (int i = 0; i < 12; ++i) config.addAddr_st();
  EXPECT_EQ(config.siteArea()->height(), 40 * 15 + 80);
  EXPECT_GT(config.scrollArea()->verticalScrollBar()->maximum(), 0);
}

// Another program (desk_config_peer) holds config.db, past the file's wait,
// while the dialog is built: the dialog shows no site and its switches and
// sites cannot be worked, a box says it could not read, and confirming only
// closes it: nothing is stored or switched. Shown again once the lock is
// gone, it reads the file.
TEST_F(ConfigDialogTest, ADialogBuiltWhileConfigDbIsHeldShowsNothingAndReadsAgainWhenShownNext) {
  desktest::ConfigPeer peer;
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.lock("config.db"), "locked");

  QString text;
  ModalAnswerer box([&](QWidget* dialog) {
    if (auto* message = qobject_cast<TextMessageBox*>(dialog)) {
      text = message->textLabel()->text();
      EXPECT_TRUE(desktest::saveScreenshot(message, QStringLiteral("desktop_config_not_read_box")));
      QTest::mouseClick(message->okButton(), Qt::LeftButton);
    } else {
      dialog->close();
    }
  });
  HalvoConfigWgt config(nullptr);
  config.show();
  ASSERT_TRUE(waitFor([&] { return box.answered(); }));
  EXPECT_EQ(text, QStringLiteral("读取失败！"));
  EXPECT_TRUE(config.siteRows().isEmpty());
  EXPECT_FALSE(config.siteArea()->isEnabled());
  EXPECT_FALSE(config.newSiteButton()->isEnabled());
  EXPECT_FALSE(config.autoOrgBox()->isEnabled());
  EXPECT_FALSE(config.autoUpdateBox()->isEnabled());
  EXPECT_EQ(config.currentHost(), QString());
  EXPECT_TRUE(desktest::saveScreenshot(&config, QStringLiteral("desktop_config_not_read")));
  QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
  EXPECT_FALSE(config.isVisible());
  EXPECT_EQ(peer.release(), "released");

  EXPECT_EQ(AppStoreService::instance().host(), kFirstHost);
  EXPECT_EQ(store->marked, 0);
  EXPECT_EQ(desktest::storedConfig("addridx"), std::to_string(firstRow));
  EXPECT_EQ(desktest::storedConfig("autoupdate"), "");
  EXPECT_EQ(LocalConfigDb::instance().readSites().size(), 1);

  config.show();
  ASSERT_EQ(config.siteRows().size(), 1);
  EXPECT_TRUE(config.siteRows()[0]->chosenRadio.isChecked());
  EXPECT_EQ(config.currentHost(), kFirstHost);
  EXPECT_TRUE(config.siteArea()->isEnabled());
  EXPECT_TRUE(config.autoOrgBox()->isEnabled());
  EXPECT_TRUE(config.autoOrgBox()->isChecked());
  // Read, nothing more to say: no second box.
  QTest::qWait(100);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  config.close();
}

// Changes while another program holds config.db past the file's wait: none
// is stored, each says so, and the dialog shows what is in use, which is
// what the file holds. The switch shows its state before the click (the file
// cannot be read either); the choice of another site switches nothing and
// shows the site the desktop is connected to. With the lock gone the same
// choice switches.
TEST_F(ConfigDialogTest, ChangesWhileConfigDbIsHeldAreNotStoredAndTheDialogShowsWhatIsInUse) {
  LocalConfigDb& db = LocalConfigDb::instance();
  const int second = db.writeSite(-1, QStringLiteral("二号测区"), kCloudSite, kSecondHost);
  ASSERT_EQ(db.setConfigInt("autoupdate", 0), 0);
  HalvoConfigWgt config(nullptr);  // reads the sites as they now stand
  config.show();
  QSignalSpy switches(&config, &HalvoConfigWgt::resetContent_sl);
  ASSERT_EQ(config.siteRows().size(), 2);
  BoxAddWidget* firstSite = config.siteRows()[0];
  BoxAddWidget* secondSite = config.siteRows()[1];
  ASSERT_FALSE(config.autoUpdateBox()->isChecked());
  desktest::ConfigPeer peer;
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.lock("config.db"), "locked");

  EXPECT_EQ(pressAndAnswer(config.autoUpdateBox()), QStringLiteral("保存失败！"));
  EXPECT_FALSE(config.autoUpdateBox()->isChecked());
  expectChoiceRefused(config, firstSite, secondSite, switches);
  EXPECT_EQ(peer.release(), "released");
  EXPECT_EQ(desktest::storedConfig("autoupdate"), "0");
  EXPECT_EQ(desktest::storedConfig("addridx"), std::to_string(firstRow));

  clickRadio(&secondSite->chosenRadio);
  QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
  EXPECT_EQ(AppStoreService::instance().host(), kSecondHost);
  EXPECT_EQ(desktest::storedConfig("addridx"), std::to_string(second));
  EXPECT_EQ(switches.count(), 1);
  config.close();
}

}  // namespace
