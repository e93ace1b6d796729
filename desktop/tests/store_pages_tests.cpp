// The store pages against the app-store stand-in as a real process at
// 127.0.0.49:12321: the loaders and their posted menu, the menu entries and
// the item area's pages, the tabs, the search, paging by slider, wheel and
// resize, the page's reload, and the queued repaint of a download's button.
#include <QBuffer>
#include <QGraphicsProxyWidget>
#include <QImage>
#include <QMessageBox>
#include <QThread>
#include <QWheelEvent>

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "app/KelmoraNet.h"
#include "core/WaitingSpinner.h"
#include "desk_test_support.h"
#include "dvcommon/Clock.h"
#include "dvcommon/ProcStat.h"
#include "kelmoradesk.pb.h"
#include "kelmoradesk/DesktopAppId.h"
#include "localdesk/LocalDesktop.h"
#include "model/LocalApps.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "store/MainScene.h"
#include "store/MainView.h"
#include "store/MenuItem.h"
#include "store/MenuView.h"
#include "store/StoreItemContainter.h"
#include "store/StorePage.h"
#include "store/TabBar.h"
#include "testsupport/child_process.h"
#include "testsupport/gui.h"
#include "ui/DownloadQueue.h"
#include "ui/StoreItem.h"

using namespace desk;
using namespace testsupport::gui;
namespace kd = kelmoradesk;

namespace {

auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(49));

using desktest::kGetAllApp;
using desktest::kGetCateEx;
using desktest::kGetSolution;

std::string pngIcon(QColor colour) {
  QImage image(48, 48, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

kd::AppInfo storeApp(const std::string& id, const std::string& title, std::int64_t idx) {
  kd::AppInfo app;
  app.set_id(id);
  app.set_shortname(title);
  app.set_name(title);
  app.set_author("测绘");
  app.set_des("说明 " + title);
  app.set_pic(pngIcon(QColor(33, 111, 204)));
  app.set_path("apps/" + id);
  app.set_idx(idx);
  app.set_ver("1.0");
  return app;
}

// Apps "a1" .. "a<n>" titled "App <k>", store order k.
kd::AppList numberedApps(int n) {
  kd::AppList list;
  for (int k = 1; k <= n; ++k)
    *list.add_appinfo() = storeApp("a" + std::to_string(k), "App " + std::to_string(k), k);
  return list;
}

// The store's tag tree: categories under the desktop's root, each with its
// sub-categories (name, app ids). Earlier categories get the higher level,
// so the desktop lists them in the given order.
struct Category {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> subs;
};
kd::GetCateExRsp tagTree(const std::vector<Category>& categories) {
  kd::GetCateExRsp tree;
  int id = 100;
  auto add = [&](int pid, const std::string& data, int level,
                 const std::vector<std::string>& apps) {
    kd::TagNode* node = tree.add_tagnode();
    node->set_id(++id);
    node->set_pid(pid);
    node->set_data(data);
    node->set_code(DesktopAppId);
    node->set_level(level);
    for (const std::string& a : apps) node->add_appid(a);
    return id;
  };
  const int root = add(1, "root", 0, {});
  int level = static_cast<int>(categories.size());
  for (const Category& c : categories) {
    const int category = add(root, c.name, level--, {});
    int subLevel = static_cast<int>(c.subs.size());
    for (const auto& [name, apps] : c.subs) add(category, name, subLevel--, apps);
  }
  return tree;
}

class StorePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().Clear();
    control().Calls(std::string(), true);
    appCatalogue().clear();
    storeItemsByAppId.clear();
    ASSERT_TRUE(service().connectHub(site().host(), kCloudSite));
  }
  void TearDown() override {
    m_page.reset();
    service().end();
  }

  static AppStoreService& service() { return AppStoreService::instance(); }
  static desktest::StandinSite& site() { return desktest::SiteEnvironment::site(); }
  static standin::ControlClient& control() { return site().control(); }

  // A store page of the mode, sized and shown; returns once its menu is
  // built.
  StorePage* showPage(int mode, QSize size = QSize(1000, 520)) {
    m_page = std::make_unique<StorePage>(mode);
    m_page->resize(size);
    m_page->show();
    EXPECT_TRUE(waitFor([&] { return view()->isLoaded() && !view()->spinner()->isSpinning(); }));
    return m_page.get();
  }
  MainView* view() const { return m_page->mainView(); }
  MenuItem* current() const { return m_page->scene()->currentMenu(); }
  QStringList menuNames() const {
    QStringList names;
    for (MenuItem* entry : view()->menuItems()) names << entry->name();
    return names;
  }
  QStringList shownTitles() const {
    QStringList titles;
    for (StoreItem* item : current()->shownItems()) titles << item->title();
    return titles;
  }

  std::unique_ptr<StorePage> m_page;
};

TEST_F(StorePagesTest, TheAppsPageLoadsOnAThreadAtItsFirstShowAndListsAllThenTheCategories) {
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(3)), 0);
  // Held back a little: the page shows its spinner meanwhile.
  ASSERT_GE(control().Respond(
                kGetCateEx,
                tagTree({{"数据处理", {{"空三", {"a1"}}}}, {"成果生产", {{"正射", {"a2", "a3"}}}}}),
                {}, -1, 600),
            0);

  m_page = std::make_unique<StorePage>(MainView::kApps);
  EXPECT_FALSE(view()->isLoaded());
  m_page->resize(1000, 520);
  // The show returns while the loader waits for the store: the spinner
  // turns until the loaded menu arrives as a posted event.
  m_page->show();
  EXPECT_TRUE(view()->spinner()->isSpinning());
  EXPECT_TRUE(view()->spinnerProxy()->isVisible());
  EXPECT_TRUE(view()->menuItems().isEmpty());
  ASSERT_TRUE(waitFor([&] { return !view()->menuItems().isEmpty(); }));
  EXPECT_FALSE(view()->spinner()->isSpinning());
  EXPECT_FALSE(view()->spinnerProxy()->isVisible());

  EXPECT_EQ(menuNames(), (QStringList{"全部", "数据处理", "成果生产"}));
  QVector<qreal> ys;
  for (MenuItem* entry : view()->menuItems()) ys << entry->y();
  EXPECT_EQ(ys, (QVector<qreal>{20, 67, 114}));
  ASSERT_EQ(current(), view()->menuItems()[0]);
  EXPECT_EQ(shownTitles(), (QStringList{"App 1", "App 2", "App 3"}));
  EXPECT_TRUE(current()->itemArea()->isVisible());
  EXPECT_EQ(current()->itemArea()->pos(), QPointF(200, 0));
  EXPECT_EQ(control().Calls(kGetCateEx).size(), 1u);
  EXPECT_EQ(control().Calls(kGetAllApp).size(), 1u);

  // A second show loads nothing again.
  m_page->hide();
  m_page->show();
  QTest::qWait(200);
  EXPECT_FALSE(view()->spinner()->isSpinning());
  EXPECT_EQ(control().Calls(kGetCateEx).size(), 1u);

  // Opening a category builds its items once and hides the previous area.
  MenuItem* all = current();
  MenuItem* production = view()->menuItems()[2];
  production->select();
  EXPECT_FALSE(all->itemArea()->isVisible());
  EXPECT_EQ(shownTitles(), (QStringList{"App 2", "App 3"}));
  EXPECT_EQ(view()->tabBar()->tabs(), (QStringList{"全部", "正射"}));
  EXPECT_EQ(storeItemsByAppId.items("a2").size(), 2);

  // A loaded menu posted to the view (type 1001) replaces the menu; the old
  // entries' items leave the table.
  QCoreApplication::postEvent(view(),
                              new PMenuEvent({StoreCategory{QStringLiteral("新类别"), 1, {}}}));
  ASSERT_TRUE(waitFor([&] { return view()->menuItems().size() == 2; }));
  EXPECT_EQ(menuNames(), (QStringList{"全部", "新类别"}));
  EXPECT_EQ(storeItemsByAppId.size(), 3);
  EXPECT_EQ(static_cast<int>(kLoadedEvent), 1001);
}

TEST_F(StorePagesTest, TheSolutionsPageListsItsSolutionsFromTheTopWithoutTabs) {
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(3)), 0);
  kd::CateInfo solutions;
  for (auto [name, idx] : {std::pair<const char*, int>{"航测内业", 2}, {"正射制图", 1}}) {
    kd::SubCateInfo* s = solutions.add_subcatelist();
    s->set_name(name);
    s->set_idx(idx);
    s->add_id("a" + std::to_string(idx));
  }
  ASSERT_GE(control().Respond(kGetSolution, solutions), 0);
  showPage(MainView::kSolutions);
  EXPECT_EQ(menuNames(), (QStringList{"航测内业", "正射制图"}));
  EXPECT_EQ(view()->menuItems()[0]->y(), 20);
  EXPECT_EQ(view()->menuItems()[1]->y(), 67);
  EXPECT_EQ(view()->tabBar(), nullptr);
  // The first solution's one app, loaded into the catalogue on the GUI thread.
  EXPECT_EQ(shownTitles(), (QStringList{"App 2"}));
  EXPECT_EQ(control().Calls(kGetCateEx).size(), 0u);
}

TEST_F(StorePagesTest, AFailedLoadShowsOnlyAllOnTheAppsPageAndNothingOnTheSolutionsPage) {
  ASSERT_GE(control().Fail(kGetCateEx, "store offline"), 0);
  ASSERT_GE(control().Fail(kGetAllApp, "store offline"), 0);
  ASSERT_GE(control().Fail(kGetSolution, "store offline"), 0);
  ModalAnswerer answer([](QWidget* box) { box->close(); });
  showPage(MainView::kApps);
  EXPECT_TRUE(answer.answered());
  EXPECT_EQ(menuNames(), QStringList{"全部"});
  EXPECT_TRUE(current()->shownItems().isEmpty());
  EXPECT_EQ(view()->pageSlider()->maximum(), 0);

  showPage(MainView::kSolutions);
  EXPECT_TRUE(view()->menuItems().isEmpty());
  EXPECT_EQ(current(), nullptr);
}

// Where the item area puts the k-th item (from 0) of a view w wide with
// `rows` rows per page.
QPointF cell(int k, int rows, int w) { return QPointF(20 + (k / rows) * w, 60 + (k % rows) * 80); }

TEST_F(StorePagesTest, TheItemAreaLaysItemsOutInPagesOfRowsOneViewWide) {
  struct Case {
    int height;
    int items;
    int rows;
    int pages;  // completed pages: the slider's maximum
  };
  // 520 px: (520 - 120) / 80 = 5 rows. 12 items fill two pages and two rows
  // of a third; 10 fill two exactly and leave an empty third to slide to.
  // Below 200 px a page keeps one row.
  for (const Case c :
       {Case{520, 12, 5, 2}, Case{520, 10, 5, 2}, Case{600, 4, 6, 0}, Case{150, 3, 1, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.height << " px, " << c.items << " items");
    control().Clear();
    appCatalogue().clear();
    ASSERT_GE(control().Respond(kGetAllApp, numberedApps(c.items)), 0);
    showPage(MainView::kApps, QSize(1000, c.height));
    const int w = view()->width();
    ASSERT_EQ(w, 800);
    EXPECT_EQ(StoreItemContainter::rowsPerPage(c.height), c.rows);
    EXPECT_EQ(current()->itemArea()->pageCount(), c.pages);
    EXPECT_EQ(view()->pageSlider()->maximum(), c.pages);
    EXPECT_EQ(view()->pageSlider()->value(), 0);
    const QVector<StoreItem*>& items = current()->shownItems();
    ASSERT_EQ(items.size(), c.items);
    for (int k = 0; k < items.size(); ++k) {
      EXPECT_EQ(items[k]->title(), QString("App %1").arg(k + 1));  // store order ascending
      EXPECT_EQ(items[k]->pos(), cell(k, c.rows, w)) << k;
      EXPECT_EQ(items[k]->boundingRect().width(), w - 21);
      EXPECT_TRUE(items[k]->isVisible());
    }
    // The slider is as long as the pages need, also when the items came
    // after the view's last resize.
    EXPECT_EQ(view()->pageSlider()->width(),
              static_cast<int>(w / 20.0f + 9.0f * c.pages * w / 400.0f));
  }
}

TEST_F(StorePagesTest, ItemsAreOrderedByTheirStoreOrderAsAnUnsignedNumber) {
  kd::AppList list;
  // Catalogue indexes 0 and 4294967295 are the two ends of the ordering.
  *list.add_appinfo() = storeApp("last", "Last", 4294967295LL);
  *list.add_appinfo() = storeApp("mid", "Mid", 7);
  *list.add_appinfo() = storeApp("first", "First", 0);
  ASSERT_GE(control().Respond(kGetAllApp, list), 0);
  showPage(MainView::kApps);
  EXPECT_EQ(shownTitles(), (QStringList{"First", "Mid", "Last"}));
}

TEST_F(StorePagesTest, TabsShowTheSubCategoriesFromPageZeroAndSameNamedOnesMakeOneTab) {
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(6)), 0);
  ASSERT_GE(control().Respond(kGetCateEx, tagTree({{"处理",
                                                    {{"空三", {"a1"}},
                                                     {"匹配", {"a2", "a3"}},
                                                     {"匹配", {"a4", "a2"}},
                                                     {"", {"a5"}},
                                                     {"缺失", {"gone"}}}}})),
            0);
  showPage(MainView::kApps, QSize(1000, 360));  // 3 rows per page
  MenuItem* category = view()->menuItems()[1];
  category->select();
  TTabBar* tabs = view()->tabBar();
  // Tabs by name; the empty-named sub-category only counts under "全部".
  EXPECT_EQ(tabs->tabs(), (QStringList{"全部", "匹配", "空三", "缺失"}));
  EXPECT_EQ(tabs->currentIndex(), 0);
  // One item per app; the app the catalogue lacks shows as an empty entry.
  ASSERT_EQ(category->lists()[0].size(), 6);
  EXPECT_TRUE(category->lists()[0].back()->appId().isEmpty());
  EXPECT_TRUE(tabs->countLabel()->text().contains(">6<"));

  view()->scroll_st(1);
  ASSERT_TRUE(waitFor([&] { return qAbs(view()->centreX() - view()->pageCentre(1)) < 1; }));
  emit tabs->currentChanged(1);
  EXPECT_EQ(category->currentList(), 1);
  QStringList ids;
  for (StoreItem* item : category->shownItems()) ids << item->appId();
  // Both "匹配" lists, an app named twice twice, in store order.
  EXPECT_EQ(ids, (QStringList{"a2", "a2", "a3", "a4"}));
  EXPECT_TRUE(tabs->countLabel()->text().contains(">4<"));
  EXPECT_EQ(view()->pageSlider()->maximum(), 1);
  EXPECT_EQ(view()->pageSlider()->value(), 0);
  EXPECT_NEAR(view()->centreX(), view()->pageCentre(0), 1);
  // Items of the list shown before hide.
  for (StoreItem* item : category->lists()[0]) {
    if (!category->shownItems().contains(item)) {
      EXPECT_FALSE(item->isVisible()) << item->title().toStdString();
    }
  }

  // An index that names no list changes nothing.
  EXPECT_EQ(category->showSubList(9), 0);
  EXPECT_EQ(category->showSubList(-1), 0);
  EXPECT_EQ(category->currentList(), 1);
  EXPECT_EQ(category->shownItems().size(), 4);
}

TEST_F(StorePagesTest, TheSearchShowsMatchingTitlesInAnyCaseFromTheFirstRowAndAnEmptyTextAll) {
  kd::AppList list;
  *list.add_appinfo() = storeApp("x1", "AutoCAD Lite", 1);
  *list.add_appinfo() = storeApp("x2", "Photo", 2);
  *list.add_appinfo() = storeApp("x3", "cadastre", 3);
  *list.add_appinfo() = storeApp("x4", "Ortho", 4);
  ASSERT_GE(control().Respond(kGetAllApp, list), 0);
  showPage(MainView::kApps, QSize(1000, 280));  // 2 rows per page
  const int w = view()->width();
  EXPECT_EQ(view()->pageSlider()->maximum(), 2);

  m_page->searchText(QStringLiteral("CAD"));
  EXPECT_EQ(shownTitles(), (QStringList{"AutoCAD Lite", "cadastre"}));
  EXPECT_EQ(current()->shownItems()[0]->pos(), cell(0, 2, w));
  EXPECT_EQ(current()->shownItems()[1]->pos(), cell(1, 2, w));
  for (StoreItem* item : current()->lists()[0])
    EXPECT_EQ(item->isVisible(), item->title().contains("cad", Qt::CaseInsensitive));
  EXPECT_EQ(view()->pageSlider()->maximum(), 1);

  m_page->searchText(QString());
  EXPECT_EQ(shownTitles().size(), 4);
  for (StoreItem* item : current()->shownItems()) EXPECT_TRUE(item->isVisible());
  EXPECT_EQ(view()->pageSlider()->maximum(), 2);
}

TEST_F(StorePagesTest, AResizeKeepsTheViewOnItsPageAndLaysTheItemsOutForTheNewSize) {
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(12)), 0);
  showPage(MainView::kApps);
  // The slider holds page 1 only once the items are paged, and paging sets
  // it back to the first page: on a busy machine that may come after the
  // load. So page 1 is asked for again until the slider holds it.
  ASSERT_TRUE(waitFor([&] {
    if (view()->pageSlider()->value() != 1) {
      view()->pageSlider()->setValue(1);
      view()->scroll_st(1);
    }
    return view()->pageSlider()->value() == 1 &&
           qAbs(view()->centreX() - view()->pageCentre(1)) < 1;
  }));

  m_page->resize(1200, 680);  // the view 1000 x 680: 7 rows
  ASSERT_EQ(view()->width(), 1000);
  EXPECT_NEAR(view()->centreX(), view()->pageCentre(1), 1);
  EXPECT_EQ(view()->pageSlider()->value(), 0);
  EXPECT_EQ(view()->pageSlider()->maximum(), 1);
  EXPECT_EQ(current()->shownItems()[7]->pos(), cell(7, 7, 1000));
  EXPECT_EQ(view()->tabBar()->geometry(), QRect(20, 5, 960, 50));
  EXPECT_EQ(view()->pageSlider()->y(), 640);
}

TEST_F(StorePagesTest, TheWheelMovesOnePagePerNotchInTenStepsOfAThirdOfTheWay) {
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(12)), 0);
  showPage(MainView::kApps);
  service().end();
  dvcommon::FakeClock clock;
  dvcommon::ScopedClock useClock(&clock);

  QWheelEvent away(QPointF(300, 200), view()->mapToGlobal(QPoint(300, 200)), QPoint(),
                   QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view()->viewport(), &away);
  EXPECT_EQ(view()->pageSlider()->value(), 1);
  const qreal target = view()->pageCentre(1);
  qreal position = view()->centreX();
  for (int step = 1; step < MainView::kScrollSteps; ++step) {
    clock.advance(std::chrono::milliseconds(MainView::kScrollStepMs));
    QCoreApplication::processEvents();
    const qreal expected = target / 3 + 2 * position / 3;
    EXPECT_NEAR(view()->centreX(), expected, 1.5) << "step " << step;
    position = view()->centreX();
  }
  EXPECT_GT(qAbs(target - position), 1);
  clock.advance(std::chrono::milliseconds(MainView::kScrollStepMs));
  QCoreApplication::processEvents();
  EXPECT_NEAR(view()->centreX(), target, 1);

  // Towards the user: one page back; the slider keeps the first page.
  QWheelEvent towards(QPointF(300, 200), view()->mapToGlobal(QPoint(300, 200)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  for (int notch = 0; notch < 2; ++notch) QApplication::sendEvent(view()->viewport(), &towards);
  EXPECT_EQ(view()->pageSlider()->value(), 0);
  for (int step = 0; step < MainView::kScrollSteps; ++step) {
    clock.advance(std::chrono::milliseconds(MainView::kScrollStepMs));
    QCoreApplication::processEvents();
  }
  EXPECT_NEAR(view()->centreX(), view()->pageCentre(0), 1);
}

// A menu entry reads the auto-update switch; built while another program
// holds config.db past the file's wait, it keeps the switch in use instead
// of taking the failed read for an absent key (on) or for any one value: a
// row with the switch off, and one with it on as the dialog stores it (2).
TEST_F(StorePagesTest, AMenuEntryKeepsTheAutoUpdateSwitchInUseWhenConfigDbCannotBeRead) {
  MainScene scene;
  for (const int inUse : {0, 2}) {
    SCOPED_TRACE("the switch in use: " + std::to_string(inUse));
    ASSERT_EQ(LocalConfigDb::instance().setConfigInt("autoupdate", inUse), 0);
    delete new MenuItem(QStringLiteral("全部"), &scene);
    ASSERT_EQ(autoUpdateCopy, inUse);
    desktest::ConfigPeer peer;
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.lock("config.db"), "locked");
    delete new MenuItem(QStringLiteral("全部"), &scene);
    EXPECT_EQ(autoUpdateCopy, inUse);
    EXPECT_EQ(peer.release(), "released");
  }
  // As the other tests find it: no key, on.
  desktest::exec("delete from configtable where name = 'autoupdate';");
  autoUpdateCopy = 1;
}

TEST_F(StorePagesTest, ALoadAgainDeletesTheOldItemsAndNoneStaysInTheTableOfItems) {
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(4)), 0);
  const kd::GetCateExRsp tree =
      tagTree({{"处理", {{"空三", {"a1", "a2"}}}}, {"生产", {{"正射", {"a3"}}}}});
  ASSERT_GE(control().Respond(kGetCateEx, tree), 0);
  showPage(MainView::kApps);
  view()->menuItems()[1]->select();
  EXPECT_EQ(storeItemsByAppId.size(), 6);

  // A work-site switch empties the catalogue and the table and loads the
  // page again; an entry of the old menu opened meanwhile builds items that
  // enter the table.
  appCatalogue().clear();
  storeItemsByAppId.clear();
  control().Clear();
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(4)), 0);
  ASSERT_GE(control().Respond(kGetCateEx, tree, {}, -1, 800), 0);
  view()->markNotLoaded();
  m_page->loadNow();
  ASSERT_TRUE(view()->spinner()->isSpinning());
  view()->menuItems()[2]->select();
  EXPECT_EQ(storeItemsByAppId.size(), 1);
  ASSERT_TRUE(waitFor([&] { return !view()->spinner()->isSpinning(); }));

  // Every entry of the table is a living item of the new menu.
  QSet<StoreItem*> built;
  for (MenuItem* entry : view()->menuItems())
    for (const auto& list : entry->lists())
      for (StoreItem* item : list) built << item;
  EXPECT_EQ(built.size(), 4);
  EXPECT_EQ(storeItemsByAppId.size(), 4);
  for (StoreItem* item : built)
    EXPECT_EQ(storeItemsByAppId.items(item->appId()), QList<StoreItem*>{item});
}

// A grey PNG of width x height pixels whose data compresses to little: what
// a careless or hostile server may send as an icon.
std::string bigPng(uint32_t width, uint32_t height) {
  auto put32 = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  auto chunk = [&](std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  // Rows of 8-bit grey, each with its filter byte, deflated one by one.
  std::string packed;
  z_stream zip{};
  deflateInit(&zip, Z_BEST_SPEED);
  std::vector<unsigned char> row(width + 1, 0);
  unsigned char out[1 << 16];
  for (uint32_t y = 0; y < height; ++y) {
    const bool last = y + 1 == height;
    zip.next_in = row.data();
    zip.avail_in = static_cast<uInt>(row.size());
    int status;
    do {
      zip.next_out = out;
      zip.avail_out = sizeof(out);
      status = deflate(&zip, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(reinterpret_cast<char*>(out), sizeof(out) - zip.avail_out);
    } while (zip.avail_in > 0 || (last && status != Z_STREAM_END));
  }
  deflateEnd(&zip);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, width);
  put32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", std::string());
  return png;
}

// A catalogue that could crash the desktop or exhaust its memory: an icon
// of 20000 x 20000 pixels and a description of 1 MiB (of markup). The apps
// page, in a process of its own, shows them and their tips without
// crashing, draws that icon blank, and stays within a bounded memory.
TEST_F(StorePagesTest, AHostileCatalogueNeitherCrashesTheStoreNorExhaustsItsMemory) {
  kd::AppList list;
  kd::AppInfo bigIcon = storeApp("big-icon", "Big icon", 1);
  bigIcon.set_pic(bigPng(20000, 20000));
  ASSERT_LT(bigIcon.pic().size(), 2u << 20);
  *list.add_appinfo() = bigIcon;
  kd::AppInfo longText = storeApp("long-text", "Long text", 2);
  // About a thousand times what an item keeps: kept whole, its tip would be
  // some 300000 pixels tall and its painting alone about 1 GB, which both
  // checks below catch.
  std::string des;
  while (des.size() < (1u << 20)) des += "<b>说明</b><img src=\"/dev/zero\">";
  longText.set_des(des);
  *list.add_appinfo() = longText;
  *list.add_appinfo() = storeApp("plain", "Plain", 3);
  ASSERT_GE(control().Respond(kGetAllApp, list), 0);

  testsupport::ChildOptions options;
  options.argv = {qEnvironmentVariable("KELMORA_BIN_DIR").toStdString() + "/desk_store_probe",
                  site().host().toStdString()};
  options.input = true;
  testsupport::ChildProcess probe;
  ASSERT_TRUE(probe.Start(options)) << probe.error();
  // "item <id> icon <w>x<h> tip <w>x<h>" for each item, then "done"; lines
  // before them tell the steps on the way. The wait is for the next line,
  // so a loaded machine slows the probe without failing it; a probe that
  // says nothing for the whole bound fails.
  std::map<std::string, std::pair<QSize, QSize>> shown;
  bool done = false;
  std::string last = "(nothing)";
  while (auto line = probe.ReadLine(testsupport::Stream::kStdout, testsupport::kEventWaitMs)) {
    last = *line;
    if ((done = *line == "done")) break;
    char id[64];
    int iw, ih, tw, th;
    if (std::sscanf(line->c_str(), "item %63s icon %dx%d tip %dx%d", id, &iw, &ih, &tw, &th) == 5)
      shown[id] = {QSize(iw, ih), QSize(tw, th)};
  }
  const long peakKib = dvcommon::readProcStatusKib(probe.pid(), "VmHWM:");
  const dvcommon::ExitStatus end = probe.Finish(testsupport::kEventWaitMs);
  EXPECT_TRUE(done) << "the probe's last line: " << last;
  EXPECT_TRUE(end.exited && end.code == 0)
      << "the probe ended with code " << end.code << ", signal " << end.signal;
  // Every item showed with its tip, which fits on a screen; the big icon is
  // the blank one.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown["plain"].first, QSize(48, 48));
  EXPECT_EQ(shown["long-text"].first, QSize(48, 48));
  EXPECT_EQ(shown["big-icon"].first, QSize(0, 0));
  for (const auto& [id, sizes] : shown) {
    EXPECT_LE(sizes.second.width(), 1200) << id;
    EXPECT_LE(sizes.second.height(), 1200) << id;
  }
  std::printf("store page with a hostile catalogue: peak %ld MiB\n", peakKib >> 10);
#if !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)  // memory figures mean nothing there
  EXPECT_GT(peakKib, 0);
  EXPECT_LT(peakKib, 400L << 10) << "a decoded 20000 x 20000 picture alone takes 1.5 GiB";
#endif
}

TEST_F(StorePagesTest, TheMainWindowsStorePagesLoadWhenShownSearchAndLoadAgainAfterASiteSwitch) {
  ASSERT_GE(control().Respond(kGetAllApp, numberedApps(3)), 0);
  ASSERT_GE(control().Respond(kGetCateEx, tagTree({{"处理", {{"空三", {"a1"}}}}})), 0);
  KelmoraNet window(nullptr);
  auto* store = qobject_cast<StorePage*>(window.page(KelmoraNet::kStorePage));
  auto* solutions = qobject_cast<StorePage*>(window.page(KelmoraNet::kSolutionsPage));
  ASSERT_NE(store, nullptr);
  ASSERT_NE(solutions, nullptr);
  EXPECT_EQ(store->mainView()->mode(), MainView::kApps);
  EXPECT_EQ(solutions->mainView()->mode(), MainView::kSolutions);
  // The menu view is the scene's first view, the main view its second.
  EXPECT_EQ(store->scene()->views(), (QList<QGraphicsView*>{store->menuView(), store->mainView()}));
  window.show();
  EXPECT_FALSE(store->mainView()->isLoaded());

  window.showPage(KelmoraNet::kStorePage);
  MainView* view = store->mainView();
  ASSERT_TRUE(
      waitFor([&] { return view->menuItems().size() == 2 && !view->spinner()->isSpinning(); }));
  window.searchApp_st(QStringLiteral("app 2"));
  ASSERT_EQ(store->scene()->currentMenu()->shownItems().size(), 1);
  EXPECT_EQ(store->scene()->currentMenu()->shownItems()[0]->title(), QStringLiteral("App 2"));
  EXPECT_EQ(storeItemsByAppId.size(), 3);

  // A work-site switch: the table forgets the items, the shown page loads
  // again at once and the solutions page, never shown, stays unloaded.
  window.resetContent_st();
  EXPECT_EQ(storeItemsByAppId.size(), 0);
  EXPECT_TRUE(view->spinner()->isSpinning());
  ASSERT_TRUE(waitFor([&] { return !view->spinner()->isSpinning(); }));
  EXPECT_EQ(control().Calls(kGetCateEx).size(), 2u);
  EXPECT_EQ(store->scene()->currentMenu()->shownItems().size(), 3);
  EXPECT_EQ(storeItemsByAppId.size(), 3);
  EXPECT_FALSE(solutions->mainView()->isLoaded());
  EXPECT_EQ(control().Calls(kGetSolution).size(), 0u);
}

TEST_F(StorePagesTest, ScreenshotsOfTheStorePagesWithItemsInSeveralStates) {
  struct Demo {
    const char* id;
    const char* title;
    const char* des;
    QColor colour;
    int release;
  };
  const Demo demo[] = {
      {"aerotri", "空三加密", "航空影像的空中三角测量与区域网平差。", QColor(33, 111, 204), 0},
      {"match", "影像匹配", "从重叠影像生成密集点云。", QColor(38, 137, 121), 0},
      {"dem", "DEM 生产", "由点云生成与编辑数字高程模型。", QColor(214, 120, 40), 0},
      {"ortho", "正射纠正", "正射纠正、匀色与镶嵌。", QColor(140, 70, 170), 0},
      {"mosaic", "影像镶嵌", "大区域影像的接边与镶嵌线编辑。", QColor(200, 60, 80), 0},
      {"lidar", "点云分类", "机载激光点云的滤波与分类。", QColor(70, 90, 110), 0},
      {"oblique", "倾斜建模", "倾斜影像的三维实景建模（即将发布）。", QColor(90, 160, 60), 1},
  };
  kd::AppList list;
  int idx = 0;
  for (const Demo& d : demo) {
    kd::AppInfo app = storeApp(d.id, d.title, ++idx);
    app.set_des(d.des);
    app.set_author(idx % 2 ? "测绘" : "遥感");
    app.set_pic(pngIcon(d.colour));
    app.set_release(d.release);
    app.set_ver("2.1");
    *list.add_appinfo() = app;
  }
  ASSERT_GE(control().Respond(kGetAllApp, list), 0);
  ASSERT_GE(
      control().Respond(
          kGetCateEx, tagTree({{"数据处理", {{"空三", {"aerotri"}}, {"匹配", {"match", "lidar"}}}},
                               {"成果生产", {{"高程", {"dem"}}, {"正射", {"ortho", "mosaic"}}}},
                               {"三维建模", {{"倾斜", {"oblique"}}}}})),
      0);
  // Installed: one as the store offers it, one older.
  AppRecord installed;
  installed.ver = "2.1";
  localApps().put("match", installed);
  installed.ver = "1.9";
  localApps().put("dem", installed);
  showPage(MainView::kApps, QSize(1100, 644));
  localApps().remove("match");
  localApps().remove("dem");

  auto itemOf = [&](const char* id) { return storeItemsByAppId.first(id); };
  EXPECT_EQ(itemOf("match")->state(), StoreItem::kOpen);
  EXPECT_EQ(itemOf("dem")->state(), StoreItem::kUpgrade);
  EXPECT_EQ(itemOf("oblique")->state(), StoreItem::kUnreleased);
  // A download at 37 % and one waiting for a free slot.
  StoreItem* downloading = itemOf("ortho");
  downloading->setState(StoreItem::kDownloading);
  downloading->refreshState();
  downloading->setProgress(37);
  itemOf("mosaic")->setWaiting();
  view()->viewport()->update();
  EXPECT_TRUE(desktest::saveScreenshot(m_page.get(), QStringLiteral("store_page_states")) ||
              qEnvironmentVariableIsEmpty("KELMORA_SCREENSHOT_DIR"));

  // A category with its tabs, and the search.
  view()->menuItems()[2]->select();
  EXPECT_EQ(view()->tabBar()->tabs(), (QStringList{"全部", "正射", "高程"}));
  EXPECT_TRUE(desktest::saveScreenshot(m_page.get(), QStringLiteral("store_page_category")) ||
              qEnvironmentVariableIsEmpty("KELMORA_SCREENSHOT_DIR"));
}

TEST(StoreSceneTest, ARepaintRequestedOnAPollThreadReachesTheSceneOnTheGuiThread) {
  // The my-desktop page exists before the store pages, as in the window.
  LocalDesktop desktop;
  MainScene scene;
  QList<QRectF> repainted;
  QThread* repaintThread = nullptr;
  QObject::connect(&scene, &QGraphicsScene::changed, [&](const QList<QRectF>& rects) {
    repainted += rects;
    repaintThread = QThread::currentThread();
  });
  std::thread poll([&] {
    QRectF button(1000, 75, 85, 30);
    emit LocalDesktop::instance()->updateRectF(button);
  });
  poll.join();
  // The scene may report its own first changes in an earlier round.
  EXPECT_TRUE(waitFor([&] { return repainted.contains(QRectF(1000, 75, 85, 30)); }));
  EXPECT_EQ(repaintThread, qApp->thread());
}

}  // namespace
