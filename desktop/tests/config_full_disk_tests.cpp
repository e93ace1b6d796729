// config.db on a full disk, tried as a user would: the configuration
// dialog's switches, saves, deletions and choice of site, and the deletion of
// a tile of the my-desktop page. The program's working folder is a small
// disk (a tmpfs in this process's own mount namespace); each row fills it,
// works the control, reads the box that says so, checks what the control
// shows and what config.db holds, then gives the room back and works the
// control again. Two hub stand-ins at 127.0.0.31 and 127.0.0.32. Root only
// (the small disk is a mount); elsewhere the rows skip and say why.
#include <unistd.h>

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desk_test_support.h"
#include "localdesk/LocalDesktop.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "siteconfig/HalvoConfigWgt.h"
#include "testsupport/gui.h"
#include "testsupport/mounts.h"
#include "ui/FramelessDlg.h"
#include "ui/ItemKit.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

// Before the QApplication starts a thread.
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

constexpr std::size_t kDiskBytes = 512 * 1024;

// The working folder's "disk" with a small disk over it, made the current
// folder before config.db is first opened; registered before the site, which
// opens it.
class SmallDiskFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!kOwnMounts) {
      why() = testsupport::UsePrivateMounts().why;
      return;
    }
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("disk")));
    const std::string folder = QDir(QStringLiteral("disk")).absolutePath().toStdString();
    disk() = std::make_unique<testsupport::SmallDisk>(folder, kDiskBytes);
    if (!disk()->ok()) {
      why() = disk()->why();
      disk().reset();
      return;
    }
    ASSERT_EQ(::chdir(folder.c_str()), 0);
  }
  void TearDown() override {
    if (!disk()) return;
    ASSERT_EQ(::chdir(".."), 0);
    disk().reset();
  }
  static std::unique_ptr<testsupport::SmallDisk>& disk() {
    static std::unique_ptr<testsupport::SmallDisk> made;
    return made;
  }
  static std::string& why() {
    static std::string text;
    return text;
  }
};

auto* const kDisk = ::testing::AddGlobalTestEnvironment(new SmallDiskFolder);
auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(31));

// SQLite's own check of the file.
std::string integrity() {
  sqlite3* db = nullptr;
  sqlite3_open("config.db", &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "pragma integrity_check", -1, &st, nullptr);
  std::string verdict = sqlite3_step(st) == SQLITE_ROW
                            ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                            : "no verdict";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return verdict;
}

// Runs an action and answers every box it opens with OK; returns their texts.
// The first box of each text is saved as a screenshot, named after the test
// and numbered, for a person to read.
class Boxes {
 public:
  explicit Boxes(QString shot) : m_shot(std::move(shot)) {}

  QStringList during(const std::function<void()>& action) {
    QStringList texts;
    // One answerer at a time: the next is made once a box is answered (the
    // screenshot runs the event loop while the box is still shown).
    std::vector<std::unique_ptr<ModalAnswerer>> answerers;
    std::function<void()> awaitBox;
    const auto answer = [&](QWidget* dialog) {
      auto* message = qobject_cast<TextMessageBox*>(dialog);
      if (!message) {
        dialog->close();
        awaitBox();
        return;
      }
      const QString text = message->textLabel()->text();
      texts << text;
      if (!m_saved.contains(text)) {
        m_saved << text;
        EXPECT_TRUE(
            desktest::saveScreenshot(message, m_shot + QStringLiteral("_%1").arg(m_saved.size())));
      }
      QTest::mouseClick(message->okButton(), Qt::LeftButton);
      awaitBox();
    };
    awaitBox = [&] { answerers.push_back(std::make_unique<ModalAnswerer>(answer)); };
    awaitBox();
    action();
    return texts;
  }

 private:
  QString m_shot;
  QStringList m_saved;
};

// A user's action, done on a full disk and again with room, with the boxes
// it opens each time and what it must leave.
struct Row {
  const char* what;
  std::function<void()> act;
  QStringList boxesWhenFull;
  // What the control shows and the file holds after the failed action.
  std::function<void()> keptAsBefore;
  QStringList boxesWithRoom;
  // What they show and hold after the same action with room again.
  std::function<void()> done;
};

class ConfigOnAFullDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    secondSite = new desktest::StandinSite(32);
    ASSERT_TRUE(secondSite->start());
  }
  static void TearDownTestSuite() {
    delete secondSite;
    secondSite = nullptr;
  }
  void SetUp() override {
    if (!SmallDiskFolder::disk()) GTEST_SKIP() << SmallDiskFolder::why();
    ASSERT_TRUE(disk().Resize(kDiskBytes));
    LocalConfigDb& db = LocalConfigDb::instance();
    desktest::exec("delete from worktable; delete from configtable; delete from apptable;");
    first = desktest::chooseSite(firstHost());
    second = db.writeSite(-1, QStringLiteral("二号测区"), kCloudSite, secondSite->host());
    ASSERT_GT(second, first);
    ASSERT_EQ(db.setConfigInt("autoupdate", 2), 0);
    ASSERT_EQ(db.setAutoOrgFetch(2), 0);
    ASSERT_TRUE(AppStoreService::instance().connectHub(firstHost(), kCloudSite));
  }
  void TearDown() override {
    if (SmallDiskFolder::disk()) disk().Resize(kDiskBytes);
    AppStoreService::instance().end();
  }

  static testsupport::SmallDisk& disk() { return *SmallDiskFolder::disk(); }
  static QString firstHost() { return desktest::SiteEnvironment::site().host(); }

  // Each row on a full disk, then with room again; the file stays sound.
  // The boxes are saved as screenshots named shot and a number.
  void run(const std::vector<Row>& rows, const QString& shot) {
    Boxes boxes(shot);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      ASSERT_TRUE(disk().LeaveRoom(0));
      EXPECT_EQ(boxes.during(row.act), row.boxesWhenFull);
      row.keptAsBefore();
      EXPECT_EQ(integrity(), "ok");
      ASSERT_TRUE(disk().Resize(kDiskBytes));
      EXPECT_EQ(boxes.during(row.act), row.boxesWithRoom);
      row.done();
    }
  }

  static desktest::StandinSite* secondSite;
  int first = -1;
  int second = -1;
};
desktest::StandinSite* ConfigOnAFullDisk::secondSite = nullptr;

const QStringList kNotSaved{QStringLiteral("保存失败！")};
const QStringList kSaved{QStringLiteral("保存成功！")};
const QStringList kNoBox;

TEST_F(ConfigOnAFullDisk, TheDialogTellsEveryFailedWriteAndShowsWhatIsStored) {
  HalvoConfigWgt config(nullptr);
  config.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&config, testsupport::kEventWaitMs));
  ASSERT_EQ(config.siteRows().size(), 2);
  BoxAddWidget* firstRow = config.siteRows()[0];
  BoxAddWidget* secondRow = config.siteRows()[1];
  BoxAddWidget* newRow = nullptr;
  BoxAddWidget* unsaved = nullptr;
  LocalConfigDb& db = LocalConfigDb::instance();
  // The switches of site that went through.
  QSignalSpy switches(&config, &HalvoConfigWgt::resetContent_sl);
  // The desktop on the site of row, which the dialog shows and config.db
  // holds as chosen (id), after count switches.
  const auto expectOnSite = [&](BoxAddWidget* row, const QString& host, int id, int count) {
    EXPECT_EQ(AppStoreService::instance().host(), host);
    EXPECT_TRUE(row->chosenRadio.isChecked());
    EXPECT_EQ(config.currentHost(), host);
    EXPECT_EQ(db.chosenSiteId(), id);
    EXPECT_EQ(switches.count(), count);
  };

  run(
      {
          {"开启自动更新 cleared",
           [&] { QTest::mouseClick(config.autoUpdateBox(), Qt::LeftButton); }, kNotSaved,
           [&] {
             EXPECT_TRUE(config.autoUpdateBox()->isChecked());
             EXPECT_EQ(desktest::storedConfig("autoupdate"), "2");
           },
           kNoBox,
           [&] {
             EXPECT_FALSE(config.autoUpdateBox()->isChecked());
             EXPECT_EQ(desktest::storedConfig("autoupdate"), "0");
           }},
          {"启用自动分配组织登录 cleared",
           [&] { QTest::mouseClick(config.autoOrgBox(), Qt::LeftButton); }, kNotSaved,
           [&] {
             EXPECT_TRUE(config.autoOrgBox()->isChecked());
             EXPECT_EQ(desktest::storedConfig("autorgfetch"), "2");
           },
           kNoBox,
           [&] {
             EXPECT_FALSE(config.autoOrgBox()->isChecked());
             EXPECT_EQ(desktest::storedConfig("autorgfetch"), "0");
           }},
          {"a new site saved",
           [&] {
             if (!newRow) {
               QTest::mouseClick(config.newSiteButton(), Qt::LeftButton);
               newRow = config.siteRows().back();
               // QTest types ASCII keys only: the name goes in as an input method would.
               newRow->nameEdit.insert(QStringLiteral("外业基地"));
               QTest::keyClicks(&newRow->ipEdit, QStringLiteral("192.168.10.20"));
             }
             QTest::mouseClick(&newRow->saveButton, Qt::LeftButton);
           },
           kNotSaved,
           [&] {
             EXPECT_EQ(newRow->rowId, -1);
             EXPECT_EQ(newRow->nameEdit.text(), QStringLiteral("外业基地"));
             EXPECT_EQ(db.readSites().size(), 2);
           },
           kSaved,
           [&] {
             EXPECT_GT(newRow->rowId, second);
             EXPECT_EQ(db.readSites().size(), 3);
             EXPECT_EQ(db.readSite(newRow->rowId).name, QStringLiteral("外业基地"));
           }},
          // A failed save of a saved site keeps its row id: the next save
          // updates that site, and no second one of it appears.
          {"a saved site renamed",
           [&] {
             firstRow->nameEdit.setText(QStringLiteral("测试站（新）"));
             QTest::mouseClick(&firstRow->saveButton, Qt::LeftButton);
           },
           kNotSaved,
           [&] {
             EXPECT_EQ(firstRow->rowId, first);
             EXPECT_EQ(firstRow->nameEdit.text(), QStringLiteral("测试站（新）"));
             EXPECT_EQ(db.readSite(first).name, QStringLiteral("测试站"));
           },
           kSaved,
           [&] {
             EXPECT_EQ(firstRow->rowId, first);
             EXPECT_EQ(db.readSite(first).name, QStringLiteral("测试站（新）"));
             EXPECT_EQ(db.readSites().size(), 3);
           }},
          {"a saved site deleted",
           [&] { QTest::mouseClick(&newRow->deleteButton, Qt::LeftButton); },
           {QStringLiteral("删除失败！")},
           [&] {
             EXPECT_TRUE(config.siteRows().contains(newRow));
             EXPECT_EQ(db.readSites().size(), 3);
           },
           kNoBox,
           [&] {
             EXPECT_FALSE(config.siteRows().contains(newRow));
             EXPECT_EQ(db.readSites().size(), 2);
           }},
          // A choice that cannot be stored switches nothing: the desktop
          // stays on the site that config.db holds and the dialog shows, so
          // that its next start agrees; with room the same choice switches.
          {"another site chosen",
           [&] {
             clickRadio(&secondRow->chosenRadio);
             QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
           },
           kNotSaved,
           [&] {
             expectOnSite(firstRow, firstHost(), first, 0);
             EXPECT_TRUE(AppStoreService::instance().isConnected());
             EXPECT_FALSE(secondRow->chosenRadio.isChecked());
           },
           kNoBox, [&] { expectOnSite(secondRow, secondSite->host(), second, 1); }},
          // Back to the first site, which cannot be stored either: the
          // desktop stays on the second, as config.db holds; with room it
          // switches back.
          {"the first site chosen again",
           [&] {
             clickRadio(&firstRow->chosenRadio);
             QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
           },
           kNotSaved, [&] { expectOnSite(secondRow, secondSite->host(), second, 1); }, kNoBox,
           [&] { expectOnSite(firstRow, firstHost(), first, 2); }},
          // A new site chosen without a save is stored with the choice:
          // on a full disk neither is, and nothing switches; with room the
          // site is stored once and chosen, and the desktop switches to it.
          {"a new site chosen without a save",
           [&] {
             if (!unsaved) {
               QTest::mouseClick(config.newSiteButton(), Qt::LeftButton);
               unsaved = config.siteRows().back();
               unsaved->nameEdit.insert(QStringLiteral("三号测区"));
               unsaved->kindCombo.setCurrentIndex(kCloudSite);
               QTest::keyClicks(&unsaved->ipEdit, secondSite->host());
             }
             clickRadio(&unsaved->chosenRadio);
             QTest::mouseClick(config.confirmButton(), Qt::LeftButton);
           },
           kNotSaved,
           [&] {
             expectOnSite(firstRow, firstHost(), first, 2);
             EXPECT_EQ(unsaved->rowId, -1);
             EXPECT_EQ(db.readSites().size(), 2);
           },
           kNoBox,
           [&] {
             EXPECT_GT(unsaved->rowId, second);
             expectOnSite(unsaved, secondSite->host(), unsaved->rowId, 3);
             EXPECT_EQ(db.readSites().size(), 3);
             EXPECT_EQ(db.readSite(unsaved->rowId).name, QStringLiteral("三号测区"));
           }},
      },
      QStringLiteral("desktop_config_full_disk"));
  EXPECT_TRUE(config.isVisible());
}

TEST_F(ConfigOnAFullDisk, ATileThatConfigDbStillHoldsStaysOnTheMyDesktopPage) {
  AppRecord app;
  app.shortname = "手动";
  app.name = "手动";
  app.ver = "1.0";
  app.path = "/bin/true";
  ASSERT_GT(LocalConfigDb::instance().writeApp(app), 0);
  LocalDesktop page;
  page.resize(900, 600);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, testsupport::kEventWaitMs));
  ASSERT_EQ(page.allItems().size(), 1);
  LocalItem* tile = page.allItems()[0];
  // The corner button shows under the pointer; the press is its action.
  const auto pressDelete = [&] {
    tile->deleteButton()->show();
    press(tile->deleteButton(), tile->deleteButton()->rect().center());
  };
  run(
      {
          {"a tile deleted",
           pressDelete,
           {QStringLiteral("无法写入配置文件 config.db，\n程序未删除。")},
           [&] {
             EXPECT_EQ(page.allItems().size(), 1);
             EXPECT_TRUE(tile->isVisible());
             EXPECT_EQ(LocalConfigDb::instance().readApps().size(), 1u);
           },
           kNoBox,
           [&] {
             EXPECT_TRUE(page.allItems().isEmpty());
             EXPECT_TRUE(LocalConfigDb::instance().readApps().empty());
           }},
      },
      QStringLiteral("desktop_my_desktop_full_disk"));
}

}  // namespace
