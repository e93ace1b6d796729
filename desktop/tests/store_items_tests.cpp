// The app item kit, the store item and the download queue, driven for real
// offscreen: items in a scene shown by a view, pressed with QTest clicks,
// message boxes answered, progress posted from threads of the test as the
// release watcher's poll threads post it. The release watcher's download
// request is replaced by a recorder where a request must start; the real
// one refuses here (no login in a SessionBlock), which is tested as well.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ProgramObjects.h"
#include "desk_test_support.h"
#include "dvcommon/LocalCodePage.h"
#include "model/LocalApps.h"
#include "service/AppStoreService.h"
#include "testsupport/gui.h"
#include "ui/DownloadQueue.h"
#include "ui/FramelessDlg.h"
#include "ui/ItemKit.h"
#include "ui/StoreItem.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

// ---- the release watcher as the store calls it

struct Request {
  // The recorder copies both C strings into this record, so a request stays readable after the
  // caller's buffers are gone.
  std::string appId;
  std::string installFolder;
};
// A function-local static lets the recorder, a plain function pointer with no captures, reach the
// list; SetUp clears it, so each test sees only the requests its own presses made.
std::vector<Request>& requests() {
  static std::vector<Request> made;
  return made;
}
// While this is set, every recorded request returns 0, which the store treats as a refusal and
// reports with a failure box.
bool& refuseRequests() {
  static bool refuse = false;
  return refuse;
}
// Apps whose requests are refused while refuseRequests() is off.
std::set<std::string>& refusedApps() {
  static std::set<std::string> refused;
  return refused;
}
// Read only by mayOpen; SetUp resets it so a pending update never leaks into the next test.
bool& updatePending() {
  static bool pending = false;
  return pending;
}
// Stands in for the release watcher's download request: every call is recorded, refused ones too,
// so requests().back() can name a refused app. It returns 0 when all requests are refused or the
// app is in refusedApps(), else 1; with refusedApps() {"a1", "g1"}, a1 and g1 get 0 and n1 gets 1.
int recordRequest(const char* appId, const char* installFolder) {
  requests().push_back({appId, installFolder});
  return refuseRequests() || refusedApps().count(appId) ? 0 : 1;
}
// The app id is ignored; 0 means an update is pending, which makes the open action show its
// message box and start nothing.
int mayOpen(const char*) { return updatePending() ? 0 : 1; }

// A small PNG for the catalogue's pic bytes: a colour gradient.
std::string pngIcon() {
  // Red rises by 5 per column (0 to 235) and blue by 5 per row, green fixed at 120, so the icon is
  // non-uniform; it is encoded through a QBuffer, so pic holds PNG bytes, not a path.
  QImage image(48, 48, QImage::Format_ARGB32);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) image.setPixel(x, y, qRgb(x * 5, 120, y * 5));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// name is built from the title before any test clears shortname, so a cleared shortname still
// leaves "long <title>" as the name; path is relative, so the item resolves it below the program
// folder.
StoreAppRecord entry(const std::string& appId, const std::string& title,
                     const std::string& ver = "1.0") {
  StoreAppRecord app;
  app.appid = appId;
  app.shortname = dvcommon::toLocalString(QString::fromStdString(title));
  app.name = "long " + app.shortname;
  app.author = dvcommon::toLocalString(QStringLiteral("测绘"));
  app.des =
      dvcommon::toLocalString(QStringLiteral("空中三角测量与区域网平差，适用于大范围航测数据处理"));
  app.ver = ver;
  app.path = "apps/" + appId + "/run";
  app.pic = pngIcon();
  return app;
}

// Only appid and ver vary between tests; localId is the same 7 for every installed record.
AppRecord installed(const std::string& appId, const std::string& ver) {
  AppRecord app;
  app.appid = appId;
  app.ver = ver;
  app.localId = 7;
  return app;
}

// Answers every message box that shows while it lives with OK and keeps
// their texts (text: the last one).
class BoxAnswer {
 public:
  // The 20 ms timer fires only while this thread processes events, so a BoxAnswer is made before
  // the press that opens a box and kept alive until that box must be gone.
  BoxAnswer() {
    m_poll.setInterval(20);
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      // Each message box is recorded in texts and text is overwritten, so after two boxes text
      // holds the second and texts holds both in order.
      if (auto* box = qobject_cast<TextMessageBox*>(modal)) {
        text = box->textLabel()->text();
        texts << text;
        box->okButton()->click();
      } else {
        modal->close();
      }
    });
    m_poll.start();
  }
  QString text;
  QStringList texts;

 private:
  // The timer is a member, so it stops when the BoxAnswer is destroyed; the tests scope it in
  // braces to answer only the boxes of one step.
  QTimer m_poll;
};

// A store page in miniature: items in a scene, one row each, seen through a
// view, pressed with real clicks.
class StoreItemsTest : public ::testing::Test {
 protected:
  // Every test starts from the same global state the store code shares: an empty waiting queue and
  // running count, an empty item table, auto update on (1), a recorder that accepts, no installed
  // apps, and a logged-in user so presses reach the request.
  void SetUp() override {
    waitingApps.clear();
    clearRunningDownloads();
    storeItemsByAppId.clear();
    autoUpdateCopy = 1;
    requests().clear();
    refuseRequests() = false;
    refusedApps().clear();
    updatePending() = false;
    // keys() hands back a separate list, so removing apps inside the loop does not disturb the
    // iteration.
    for (const auto& app : localApps().all().keys()) localApps().remove(app);
    setReleaseWatchCalls({&recordRequest, &mayOpen});
    AppStoreService::instance().setLoggedIn(true);
    // The old folder is kept for TearDown; the fixed folder ends in a slash, which is exactly what
    // the requests record and what relative program paths get as a prefix.
    m_savedFolder = programFolder();
    setProgramFolder("/opt/kelmora-test/");
    // Left-top alignment makes scene coordinates map to viewport points without centring; with
    // rows 80 px apart, a 660 px view holds button centres up to row 7 (560 + 30 = 590), so a test
    // with more rows enlarges the view or its clicks miss.
    m_view.setScene(&m_scene);
    m_view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_view.resize(1000, 660);
    m_view.show();
  }
  void TearDown() override {
    // Clearing the scene deletes the items, which also drops them from the item table; an empty
    // call set puts the real release watcher back.
    m_scene.clear();
    setReleaseWatchCalls({});
    setProgramFolder(m_savedFolder);
    AppStoreService::instance().setLoggedIn(false);
  }

  // Built as a page builds it: adoptAppState, then into the table.
  StoreItem* add(const StoreAppRecord& app) {
    // The scene takes ownership of the item; rows 80 px apart keep the 60 px high items from
    // overlapping.
    auto* item = new StoreItem(app, nullptr);
    m_scene.addItem(item);
    item->setPos(0, 80 * m_rows++);
    adoptAppState(item);
    storeItemsByAppId.insert(item);
    return item;
  }

  void press(StoreItem* item) {
    // A real click at the button's centre goes through the viewport and the scene to the button,
    // so it also checks that the button is hit and enabled.
    const QPoint at = m_view.mapFromScene(item->button()->sceneBoundingRect().center());
    QTest::mouseClick(m_view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }

  // Five downloads running, of apps r0..r4.
  void fillSlots() {
    // Each row gets a distinct app, r0 to r4, so every press takes one slot until all
    // MaxRunningDownloads are in use.
    for (int i = 0; i < MaxRunningDownloads; ++i) press(add(entry("r" + std::to_string(i), "Run")));
    ASSERT_EQ(runningDownloads.load(), MaxRunningDownloads);
  }

  // The view is declared after the scene, so it is destroyed first and never shows a deleted
  // scene; m_rows sets the next item's y.
  QGraphicsScene m_scene;
  QGraphicsView m_view;
  int m_rows = 0;
  std::string m_savedFolder;
};

// ---- kit

TEST(AnimateItemTest, AMoveRightWrapsAroundAndAMoveLeftSlidesStraight) {
  // The smallest AnimateItem that can be added to a scene: a fixed bounding rectangle and no
  // painting.
  struct Tile : AnimateItem {
    QRectF boundingRect() const override { return QRectF(0, 0, 200, 60); }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
  };
  QGraphicsScene scene;
  auto* tile = new Tile;
  scene.addItem(tile);
  tile->setPos(47, 125);

  // From x 47 to 653, the move wraps: at 0.499 the tile is at 47 - 300 = -253 on its old row, at
  // 0.501 at 653 + 300 = 953 on the target row, so it leaves to the left and comes back from the
  // right; start and end make four keys.
  tile->moveTo(QPointF(653, 37));  // start of a row to the end of the row above
  QPropertyAnimation* move = tile->animation();
  EXPECT_GE(move->duration(), 200);
  EXPECT_LT(move->duration(), 500);
  // The duration must lie between 200 and 500 ms and the easing must bounce at the end.
  EXPECT_EQ(move->easingCurve().type(), QEasingCurve::OutBounce);
  const auto keys = move->keyValues();
  ASSERT_EQ(keys.size(), 4);
  EXPECT_EQ(keys[1].first, 0.499);
  EXPECT_EQ(keys[1].second.toPointF(), QPointF(47 - 300, 125));
  EXPECT_EQ(keys[2].first, 0.501);
  EXPECT_EQ(keys[2].second.toPointF(), QPointF(653 + 300, 37));
  // waitFor spins events until the animation stops; the end position must equal the target
  // exactly, with no rounding drift.
  ASSERT_TRUE(waitFor([&] { return move->state() == QAbstractAnimation::Stopped; }));
  EXPECT_EQ(tile->pos(), QPointF(653, 37));

  // A move left (653 to 350) has only start and end keys, and moveTo reuses the same
  // QPropertyAnimation object rather than making a new one.
  tile->moveTo(QPointF(350, 37));  // to the left: straight, the same animation
  EXPECT_EQ(tile->animation(), move);
  EXPECT_EQ(move->keyValues().size(), 2);
  ASSERT_TRUE(waitFor([&] { return move->state() == QAbstractAnimation::Stopped; }));
  EXPECT_EQ(tile->pos(), QPointF(350, 37));
}

// Records what the style is asked to draw as a progress bar.
class ProgressBarSpy : public QProxyStyle {
 public:
  // The vectors are mutable because drawControl is const; forwarding to QProxyStyle keeps the
  // drawing itself unchanged.
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_ProgressBar) {
      const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
      texts.push_back(bar->text);
      values.push_back(bar->progress);
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
  mutable std::vector<QString> texts;
  mutable std::vector<int> values;
};

// The image is 2 px larger than the item so the outline stays inside it; the green ground shows
// through wherever the item paints nothing, which is how a disabled button's missing fill is seen.
QImage paintItem(QGraphicsItem* item, bool hovered) {
  QImage image(item->boundingRect().size().toSize() + QSize(2, 2), QImage::Format_ARGB32);
  image.fill(qRgb(10, 200, 10));  // a ground that no look uses
  QPainter painter(&image);
  QStyleOptionGraphicsItem option;
  option.rect = item->boundingRect().toRect();
  if (hovered) option.state |= QStyle::State_MouseOver;
  item->paint(&painter, &option, nullptr);
  return image;
}

TEST(ButtonItemTest, ProgressModeShowsThePercentageAndTheLooksFollowEnabledAndHover) {
  QGraphicsScene scene;
  auto* button = new ButtonItem(85, 30, QStringLiteral("下载中"), nullptr);
  scene.addItem(button);

  // The application owns its style: the spy replaces it for one paint.
  const QString styleName = QApplication::style()->objectName();
  // QApplication takes ownership of a style set on it and deletes the old one, so the name is
  // saved first to rebuild the original with QStyleFactory afterwards.
  auto* spy = new ProgressBarSpy;
  QApplication::setStyle(spy);
  button->setMode(ButtonItem::kProgressMode);
  button->setProgress(37);
  paintItem(button, false);
  // The spy's records are copied out before the style is replaced, because replacing it deletes
  // the spy.
  const std::vector<QString> texts = spy->texts;
  const std::vector<int> values = spy->values;
  QApplication::setStyle(QStyleFactory::create(styleName));
  // One paint in progress mode draws exactly one progress bar, with progress 37 shown as the text
  // "37%".
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], QStringLiteral("37%"));
  EXPECT_EQ(values[0], 37);

  // Button mode: the inside pixel tells the fill, the edge the outline.
  button->setMode(ButtonItem::kButtonMode);
  // Enabled without hover: white fill, blue edge; hover swaps the two; disabled: no fill at all
  // (the green ground) and a grey edge whether hovered or not.
  struct Case {
    bool enabled;
    bool hovered;
    QRgb fill;  // at (3, 3), away from the text
    QRgb edge;  // at (0, 15)
  } cases[] = {
      {true, false, qRgb(255, 255, 255), qRgb(0x00, 0x99, 0xFF)},
      {true, true, qRgb(0x00, 0x99, 0xFF), qRgb(255, 255, 255)},
      {false, false, qRgb(10, 200, 10), qRgb(0x96, 0x96, 0x96)},
      {false, true, qRgb(10, 200, 10), qRgb(0x96, 0x96, 0x96)},
  };
  for (const Case& c : cases) {
    button->setEnabled(c.enabled);
    const QImage image = paintItem(button, c.hovered);
    // Streaming enabled and hovered into the failure message names the case that failed.
    EXPECT_EQ(image.pixel(3, 3), c.fill) << c.enabled << c.hovered;
    EXPECT_EQ(image.pixel(0, 15), c.edge) << c.enabled << c.hovered;
  }
}

TEST(ButtonItemTest, APressReachesTheParentItemAndTheCornerButtonShowsOnlyWhenEnabled) {
  // The press must reach this parent item's buttonClicked with the very button that was pressed.
  struct Owner : AppBaseItem {
    QRectF boundingRect() const override { return QRectF(0, 0, 300, 60); }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
    void buttonClicked(ButtonItem* button) override { pressed.push_back(button); }
    std::vector<ButtonItem*> pressed;
  };
  QGraphicsScene scene;
  auto* owner = new Owner;
  scene.addItem(owner);
  int deletes = 0;
  // Made with the owner as parent, the button enters the scene through the owner; the callback
  // counts presses on the corner delete.
  auto* button = new ButtonItemWithDel(85, 30, QStringLiteral("升级"), owner, [&] { ++deletes; });
  button->setPos(100, 15);
  QGraphicsView view(&scene);
  view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  view.resize(400, 100);
  view.show();
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                    view.mapFromScene(button->sceneBoundingRect().center()));
  ASSERT_EQ(owner->pressed.size(), 1u);
  EXPECT_EQ(owner->pressed[0], button);

  // The hover event goes straight to the button with both local and scene positions, bypassing the
  // view, so visibility depends only on the position given.
  auto hoverAt = [&](const QPointF& local) {
    QGraphicsSceneHoverEvent move(QEvent::GraphicsSceneHoverMove);
    move.setPos(local);
    move.setScenePos(button->mapToScene(local));
    scene.sendEvent(button, &move);
  };
  // (80, 5) is near the top-right corner of the 85 by 30 button, (40, 20) is its middle; while the
  // corner delete is off, even a corner hover shows nothing.
  hoverAt(QPointF(80, 5));
  EXPECT_FALSE(button->delProxy()->isVisible()) << "never shown while off";
  button->setDelEnabled(true);
  hoverAt(QPointF(40, 20));
  EXPECT_FALSE(button->delProxy()->isVisible()) << "only in the corner";
  hoverAt(QPointF(80, 5));
  EXPECT_TRUE(button->delProxy()->isVisible());
  // The corner widget sits at x 85 - 16 = 69, y 1: against the right edge, one pixel below the
  // top.
  EXPECT_EQ(button->delProxy()->pos(), QPointF(85 - 16, 1));
  // The delete widget is clicked directly, not through the view, and runs the callback once.
  QTest::mouseClick(button->delButton(), Qt::LeftButton);
  EXPECT_EQ(deletes, 1);
  // Turning the corner delete off hides it at once, and a later corner hover does not bring it
  // back.
  button->setDelEnabled(false);
  EXPECT_FALSE(button->delProxy()->isVisible());
  hoverAt(QPointF(80, 5));
  EXPECT_FALSE(button->delProxy()->isVisible());
}

// ---- store item

TEST_F(StoreItemsTest, FieldsComeFromTheCatalogueEntry) {
  // With shortname cleared the title falls back to the long name; idx and needp are kept as given,
  // even a negative idx.
  StoreAppRecord app = entry("a1", "Aerotri");
  app.shortname.clear();
  app.idx = -5;
  app.needp = 3;
  StoreItem* item = add(app);
  EXPECT_EQ(item->title(), QStringLiteral("long Aerotri"));
  EXPECT_EQ(item->tag(), QStringLiteral("测绘"));
  EXPECT_EQ(item->idx(), -5);
  EXPECT_EQ(item->needp(), 3);
  EXPECT_EQ(item->appIdText(), QStringLiteral("a1"));
  EXPECT_FALSE(item->icon().isNull());
  // The button sits 120 px from the right edge at y 15: 900 - 120 = 780, and after setWidth(959),
  // 959 - 120 = 839.
  EXPECT_EQ(item->boundingRect(), QRectF(0, 0, 900, 60));
  EXPECT_EQ(item->button()->pos(), QPointF(780, 15));
  item->setWidth(959);
  EXPECT_EQ(item->boundingRect(), QRectF(0, 0, 959, 60));
  EXPECT_EQ(item->button()->pos(), QPointF(839, 15));
  // matches ignores case: "LONG" is found in "long Aerotri", while "cad" is found in no field of
  // this entry.
  EXPECT_TRUE(item->matches(QStringLiteral("LONG")));
  EXPECT_FALSE(item->matches(QStringLiteral("cad")));

  // Program paths: below the program folder unless absolute or two
  // characters at most.
  struct Case {
    std::string stored;
    QString used;
  } paths[] = {
      {"apps/x/run", QStringLiteral("/opt/kelmora-test/apps/x/run")},
      {"/usr/bin/tool", QStringLiteral("/usr/bin/tool")},
      {"ab", QStringLiteral("ab")},
  };
  // Each case adds a new item in a new row; "apps/x/run" gets the program folder as its prefix,
  // while an absolute path and the two-character "ab" are kept as they are.
  for (const Case& c : paths) {
    app.path = c.stored;
    EXPECT_EQ(add(app)->path(), c.used) << c.stored;
  }
}

// The What's-This tip that a press on the description shows, once it is
// painted; null when none shows.
QWidget* pressDescription(QGraphicsView& view, StoreItem* item) {
  // descriptionRect stays empty until the item has been painted, so the press waits for the first
  // paint; a null result means it never was painted.
  if (!waitFor([&] { return !item->descriptionRect().isEmpty(); })) return nullptr;  // painted
  const QPoint at = view.mapFromScene(item->mapToScene(item->descriptionRect().center()));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
  QWidget* tip = nullptr;
  // What's-This tips are shown by Qt's QWhatsThat class, found here by class name among the
  // visible top-level widgets; the waitFor result is not needed because a null tip says the same.
  waitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QWhatsThat") == 0) tip = w;
    return tip != nullptr;
  });
  return tip;
}

TEST_F(StoreItemsTest, APressOnTheDescriptionShowsItAsPlainTextCutToATipsLength) {
  StoreItem* item = add(entry("d1", "Describe"));
  QWidget* tip = pressDescription(m_view, item);
  // The description line starts at x 75, y 40 and is 900 - 240 = 660 px wide and 20 high.
  EXPECT_EQ(item->descriptionRect(), QRectF(75, 40, 900 - 240, 20));
  ASSERT_NE(tip, nullptr);
  tip->close();
  // A press on the description must not count as a press on the button.
  EXPECT_TRUE(requests().empty()) << "the description is not the button";

  // Markup from the server is shown as text: no picture read from the disk,
  // no coloured warning.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // A solid red picture on disk: if the img tag were loaded, or the red text style applied, the
  // tip would contain red pixels.
  QImage red(120, 120, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(folder.filePath("red.png")));
  StoreAppRecord html = entry("d2", "Markup");
  html.des = dvcommon::toLocalString(
      QStringLiteral("<img src=\"%1\"><p style=\"color:#ff0000\">账户已停用</p>")
          .arg(QUrl::fromLocalFile(folder.filePath("red.png")).toString()));
  StoreItem* markup = add(html);
  tip = pressDescription(m_view, markup);
  ASSERT_NE(tip, nullptr);
  const QImage shown = tip->grab().toImage();
  // Reddish means red above 160 with green and blue below 90; plain text on the tip's usual
  // colours yields none.
  int reddish = 0;
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x) {
      const QColor c = shown.pixelColor(x, y);
      if (c.red() > 160 && c.green() < 90 && c.blue() < 90) ++reddish;
    }
  EXPECT_EQ(reddish, 0);
  desktest::saveScreenshot(tip, QStringLiteral("store_item_markup_tip"));
  tip->close();

  // A description of a quarter of a million characters: the item keeps
  // what a tip holds, and the tip fits on the screen.
  StoreAppRecord huge = entry("d3", "Long");
  // 250,000 characters are cut to kLongestDescription and one ellipsis (U+2026) is added, hence
  // kLongestDescription + 1.
  huge.des = std::string(250000, 'x');
  StoreItem* longer = add(huge);
  EXPECT_EQ(longer->description().size(), kLongestDescription + 1);
  EXPECT_TRUE(longer->description().endsWith(QChar(0x2026)));
  tip = pressDescription(m_view, longer);
  ASSERT_NE(tip, nullptr);
  // Even at the cut length, the tip stays within 1000 px each way.
  EXPECT_LE(tip->height(), 1000);
  EXPECT_LE(tip->width(), 1000);
  tip->close();
}

TEST_F(StoreItemsTest, AnIconIsDecodedToTheDrawnSizeAndAnOversizedOneDrawsBlank) {
  // Makes a PNG of one solid colour at any size, to probe the decode bound.
  auto png = [](QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(33, 111, 204));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
  };
  struct Case {
    std::string pic;
    bool drawn;
  } cases[] = {
      // Within the bound every picture is drawn; 4097 pixels either way, or a
      // picture that cannot be read, draws the blank icon.
      {png(QSize(48, 48)), true},  {png(QSize(1024, 640)), true}, {png(QSize(16, 16)), true},
      {png(QSize(4096, 1)), true}, {png(QSize(4097, 1)), false},  {png(QSize(1, 5000)), false},
      {"not a picture", false},
  };
  // Each case gets its own app, i0 to i6; n is raised before use, so the failure message shows a
  // 1-based case number.
  int n = 0;
  for (const Case& c : cases) {
    StoreAppRecord app = entry("i" + std::to_string(n++), "Icon");
    app.pic = c.pic;
    StoreItem* item = add(app);
    const QPixmap icon = item->icon();
    // A drawn icon is always kIconSide square, whatever its source shape, so 1024 by 640 and 16 by
    // 16 both come out square.
    EXPECT_EQ(icon.isNull(), !c.drawn) << n;
    if (c.drawn) {
      EXPECT_EQ(icon.size(), QSize(kIconSide, kIconSide)) << n;
    }
  }
  // Items with a blank icon paint as the others do.
  ASSERT_TRUE(desktest::saveScreenshot(&m_view, QStringLiteral("store_items_icons")) ||
              qEnvironmentVariableIsEmpty("KELMORA_SCREENSHOT_DIR"));
}

TEST_F(StoreItemsTest, AnUnreleasedAppShowsAOneBitIconAndDoesNotReact) {
  // release = 1 makes the app unreleased: a disabled item whose icon holds only pure black or pure
  // white pixels.
  StoreAppRecord app = entry("u1", "Soon");
  app.release = 1;
  StoreItem* item = add(app);
  EXPECT_EQ(item->state(), StoreItem::kUnreleased);
  EXPECT_EQ(item->button()->text(), QStringLiteral("待发布"));
  EXPECT_FALSE(item->isEnabled());
  const QImage icon = item->icon().toImage();
  ASSERT_FALSE(icon.isNull());
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x) {
      const QRgb p = icon.pixel(x, y);
      ASSERT_TRUE(qGray(p) == 0 || qGray(p) == 255) << x << "," << y;
    }
  // A press on the disabled item sends no request and leaves the state as it was.
  press(item);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(item->state(), StoreItem::kUnreleased);
}

TEST_F(StoreItemsTest, AnInstalledAppOffersAnUpgradeOnlyForANewerVersion) {
  // Each case gives the store version, the installed version, the auto update setting and the
  // expected state; dotted numbers compare part by part as numbers, so "1.10" is newer than "1.9"
  // and "2.0.1" newer than "2.0", while other texts compare as text.
  struct Case {
    std::string store;
    std::string local;
    int autoUpdate;
    int state;
  } cases[] = {
      {"1.10", "1.9", 1, StoreItem::kUpgrade},  // numeric, not lexical
      {"1.9", "1.10", 1, StoreItem::kOpen},
      {"2.0.1", "2.0", 1, StoreItem::kUpgrade},
      {"2.0", "2.0", 1, StoreItem::kOpen},
      {"1.10", "1.9", 0, StoreItem::kOpen},       // auto update off
      {"1.10", "1.9", -1, StoreItem::kUpgrade},   // key missing counts as on
      {"beta", "alpha", 1, StoreItem::kUpgrade},  // not dotted numbers: as texts
      {"alpha", "beta", 1, StoreItem::kOpen},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "v" + std::to_string(n++);
    // autoUpdateCopy is read when the item is built, so it is set before add; 0 suppresses the
    // upgrade, while -1 counts as on.
    autoUpdateCopy = c.autoUpdate;
    localApps().put(QByteArray::fromStdString(id), installed(id, c.local));
    StoreItem* item = add(entry(id, "App", c.store));
    EXPECT_EQ(item->state(), c.state) << c.store << " over " << c.local;
    EXPECT_EQ(item->button()->text(),
              c.state == StoreItem::kUpgrade ? QStringLiteral("升级") : QStringLiteral("打开"));
    // The corner delete is on exactly when the item offers an upgrade.
    EXPECT_EQ(item->button()->delEnabled(), c.state == StoreItem::kUpgrade);
  }
  // An app missing from localApps offers a download whose action is downloadApp.
  StoreItem* fresh = add(entry("not-installed", "App"));
  EXPECT_EQ(fresh->state(), StoreItem::kDownload);
  EXPECT_EQ(fresh->button()->text(), QStringLiteral("下载"));
  EXPECT_EQ(fresh->currentAction(), &StoreItem::downloadApp);
}

// ---- requests

TEST_F(StoreItemsTest, ADownloadWithoutLoginTellsTheUserAndChangesNothing) {
  // SetUp logged the user in; logging out first makes the press show the login box instead of
  // sending a request.
  AppStoreService::instance().setLoggedIn(false);
  StoreItem* item = add(entry("a1", "Aerotri"));
  // The box is answered while the press is handled, so BoxAnswer must exist before the press.
  BoxAnswer box;
  press(item);
  EXPECT_EQ(box.text, QStringLiteral("需要登陆"));
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(item->state(), StoreItem::kDownload);
  EXPECT_EQ(runningDownloads.load(), 0);
}

TEST_F(StoreItemsTest,
       AStartedDownloadPassesTheProgramFolderAndShowsDownloadingOnEveryItemOfTheApp) {
  // Two items of a1: pressing one changes both, since the store finds every item of an app by its
  // id.
  StoreItem* first = add(entry("a1", "Aerotri"));
  StoreItem* second = add(entry("a1", "Aerotri"));
  StoreItem* other = add(entry("b1", "Bundle"));
  press(second);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].appId, "a1");
  // The request carries the program folder, trailing slash included.
  EXPECT_EQ(requests()[0].installFolder, "/opt/kelmora-test/");
  EXPECT_EQ(runningDownloads.load(), 1);
  for (StoreItem* item : {first, second}) {
    EXPECT_EQ(item->state(), StoreItem::kDownloading);
    EXPECT_EQ(item->button()->text(), QStringLiteral("下载中"));
    EXPECT_EQ(item->button()->mode(), ButtonItem::kProgressMode);
    EXPECT_FALSE(item->button()->isEnabled());
    // While downloading the button is disabled and has no action, so a press does nothing.
    EXPECT_EQ(item->currentAction(), nullptr);
  }
  EXPECT_EQ(other->state(), StoreItem::kDownload);
  // An item built now (another category opened) shows the download at once,
  // at the share the others show, not at 0 until the next poll.
  first->setProgress(37);
  second->setProgress(37);
  // The new item is built after both items of a1 are set to 37, so adoptAppState gives it the
  // progress mode, the 37 and the disabled button at once.
  StoreItem* later = add(entry("a1", "Aerotri"));
  EXPECT_EQ(later->state(), StoreItem::kDownloading);
  EXPECT_EQ(later->button()->mode(), ButtonItem::kProgressMode);
  EXPECT_EQ(later->button()->progress(), 37);
  EXPECT_FALSE(later->button()->isEnabled());

  // QtLog.txt in the working directory holds the trace lines; a download press writes one naming
  // downloadApp.
  QFile trace("QtLog.txt");
  ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
  EXPECT_TRUE(trace.readAll().contains(
      "[KmPortavo]] [In] downloadNewSoftByAppId :a1!\n File : StoreItem, FUNC : "
      "StoreItem::downloadApp"));
  localApps().put("g1", installed("g1", "1.0"));
  press(add(entry("g1", "Grid", "1.1")));
  // The file is read again from the start, since the upgrade press has added a line naming
  // updateApp.
  ASSERT_TRUE(trace.seek(0));
  EXPECT_TRUE(trace.readAll().contains(
      "[In] update App downloadNewSoftByAppId :g1!\n File : StoreItem, FUNC : "
      "StoreItem::updateApp"));
}

TEST_F(StoreItemsTest, WithFiveRunningTheSixthAppWaitsQueuedOncePerItem) {
  // The five slots are full, so the press on w1 sends no request; the app is queued once for each
  // of its two items.
  fillSlots();
  StoreItem* first = add(entry("w1", "Waits"));
  StoreItem* second = add(entry("w1", "Waits"));
  press(first);
  EXPECT_EQ(requests().size(), 5u) << "no request beyond the five";
  EXPECT_EQ(runningDownloads.load(), 5);
  for (StoreItem* item : {first, second}) {
    EXPECT_EQ(item->state(), StoreItem::kWaiting);
    EXPECT_EQ(item->button()->text(), QStringLiteral("等待"));
    EXPECT_FALSE(item->button()->isEnabled());
    // A waiting item keeps downloadApp as its action even though its button is disabled.
    EXPECT_EQ(item->currentAction(), &StoreItem::downloadApp);
  }
  EXPECT_EQ(waitingApps, (QList<QByteArray>{"w1", "w1"}));

  // A slot frees: the next-download step starts the waiting app.
  ASSERT_TRUE(downloadEnded("r0"));
  // The freed slot (5 to 4) goes to the queue's head, w1: the count returns to 5, both items of w1
  // show downloading, and the second w1 entry stays queued.
  startNextWaitingDownload("LocalDesktop::addApp_st", true);
  EXPECT_EQ(requests().back().appId, "w1");
  EXPECT_EQ(runningDownloads.load(), 5);
  EXPECT_EQ(first->state(), StoreItem::kDownloading);
  EXPECT_EQ(second->state(), StoreItem::kDownloading);
  EXPECT_EQ(first->button()->text(), QStringLiteral("下载中"));
  EXPECT_EQ(waitingApps, QList<QByteArray>{"w1"});
}

// Reads the whole trace log, or returns an empty array when the file cannot be opened.
QByteArray traceText() {
  QFile trace("QtLog.txt");
  return trace.open(QIODevice::ReadOnly) ? trace.readAll() : QByteArray();
}

// With the queue qa, qa, qb, the first start takes qa; at the second, the queue's remaining qa is
// dropped with a trace line written under the caller name passed in, and qb starts.
TEST_F(StoreItemsTest, WaitingAABTheSecondAIsDroppedWithItsTraceAndBStarts) {
  fillSlots();
  StoreItem* a1 = add(entry("qa", "A"));
  add(entry("qa", "A"));
  StoreItem* b = add(entry("qb", "B"));
  press(a1);
  press(b);
  // Two qa entries, one per item of qa, then one for qb.
  ASSERT_EQ(waitingApps, (QList<QByteArray>{"qa", "qa", "qb"}));

  ASSERT_TRUE(downloadEnded("r0"));
  startNextWaitingDownload("LocalDesktop::addApp_st", true);
  EXPECT_EQ(requests().back().appId, "qa");
  EXPECT_EQ(waitingApps, (QList<QByteArray>{"qa", "qb"}));
  EXPECT_EQ(b->state(), StoreItem::kWaiting);

  // The log persists between tests, so the check counts lines before and after rather than
  // expecting an exact total.
  const int tracedBefore = traceText().count("Falied Waiting App");
  ASSERT_TRUE(downloadEnded("r1"));
  // The caller name given here is the one the trace of the dropped qa carries.
  startNextWaitingDownload("LocalDesktop::resetApp_st", false);
  EXPECT_EQ(requests().back().appId, "qb");
  EXPECT_EQ(b->state(), StoreItem::kDownloading);
  EXPECT_TRUE(waitingApps.isEmpty());
  const QByteArray trace = traceText();
  EXPECT_EQ(trace.count("Falied Waiting App"), tracedBefore + 1);
  EXPECT_TRUE(trace.contains(
      "[In] Falied Waiting App:  qa!\n File : LocalDesktop, FUNC : LocalDesktop::resetApp_st"));
  EXPECT_TRUE(trace.contains(
      "[In] Waiting App:  qa!\n File : LocalDesktop, FUNC : LocalDesktop::addApp_st"));
}

TEST_F(StoreItemsTest, AQueueWithoutWaitingItemsEndsEmptyAndStartsNothing) {
  // None of x1, x2 or x3 has a waiting item (the x2 item only offers a download), so each entry is
  // dropped and nothing starts.
  waitingApps = {"x1", "x2", "x3"};
  add(entry("x2", "Not waiting"));
  startNextWaitingDownload("LocalDesktop::addApp_st", true);
  EXPECT_TRUE(waitingApps.isEmpty());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(runningDownloads.load(), 0);
}

// One upgrade and one download are in flight; resetAppItems puts each app's items back by app id.
TEST_F(StoreItemsTest, AFailedUpgradeLeavesTheAppOpenAndAFailedDownloadOffersItAgain) {
  localApps().put("g1", installed("g1", "1.0"));
  StoreItem* upgrade = add(entry("g1", "Grid", "1.1"));
  StoreItem* fresh = add(entry("n1", "New"));
  press(upgrade);
  press(fresh);
  ASSERT_EQ(upgrade->state(), StoreItem::kUpgrading);
  ASSERT_EQ(fresh->state(), StoreItem::kDownloading);
  resetAppItems("g1");
  resetAppItems("n1");
  // The reset upgrade goes to open, not back to upgrade, because the app is still installed.
  EXPECT_EQ(upgrade->state(), StoreItem::kOpen);
  EXPECT_EQ(upgrade->button()->text(), QStringLiteral("打开"));
  EXPECT_TRUE(upgrade->button()->isEnabled());
  EXPECT_EQ(upgrade->button()->mode(), ButtonItem::kButtonMode);
  EXPECT_EQ(upgrade->currentAction(), &StoreItem::openApp);
  EXPECT_EQ(fresh->state(), StoreItem::kDownload);
  EXPECT_EQ(fresh->button()->text(), QStringLiteral("下载"));
  EXPECT_TRUE(fresh->button()->isEnabled());
  EXPECT_EQ(fresh->currentAction(), &StoreItem::downloadApp);
}

TEST_F(StoreItemsTest, ARefusedRequestTellsTheUserAndAWaitingAppIsOfferedAgain) {
  m_view.resize(1000, 1000);  // room for eleven rows
  StoreItem* item = add(entry("a1", "Aerotri"));
  // The refused request is still recorded; the user gets the failure box and no slot stays taken.
  refuseRequests() = true;
  {
    BoxAnswer box;
    press(item);
    EXPECT_EQ(box.text, QStringLiteral("下载失败"));
  }
  EXPECT_EQ(item->state(), StoreItem::kDownload);
  EXPECT_EQ(runningDownloads.load(), 0);

  // Waiting: a1 (shown twice), g1 (an installed app's upgrade), n1.
  refuseRequests() = false;
  // The recorder accepts again so r0 to r4 fill the slots; then a1 (two items), g1 and n1 are
  // queued.
  fillSlots();
  StoreItem* again = add(entry("a1", "Aerotri"));
  localApps().put("g1", installed("g1", "1.0"));
  StoreItem* upgrade = add(entry("g1", "Grid", "1.1"));
  StoreItem* next = add(entry("n1", "Next"));
  for (StoreItem* pressed : {item, upgrade, next}) press(pressed);
  ASSERT_EQ(waitingApps, (QList<QByteArray>{"a1", "a1", "g1", "n1"}));

  // A slot frees; the release watcher refuses a1 and g1. Each refusal is
  // told, its app is offered again as it was before the queue, and the free
  // slot goes to the next app.
  refusedApps() = {"a1", "g1"};
  // One slot frees; the start refuses a1 and g1, shows two failure boxes, and gives the slot to
  // n1, so the count is back to 5.
  ASSERT_TRUE(downloadEnded("r1"));
  {
    BoxAnswer box;
    startNextWaitingDownload("LocalDesktop::resetApp_st", false);
    EXPECT_EQ(box.texts, (QStringList{QStringLiteral("下载失败"), QStringLiteral("下载失败")}));
  }
  for (StoreItem* offered : {item, again}) {
    EXPECT_EQ(offered->state(), StoreItem::kDownload);
    EXPECT_EQ(offered->button()->text(), QStringLiteral("下载"));
    EXPECT_TRUE(offered->button()->isEnabled());
    EXPECT_EQ(offered->currentAction(), &StoreItem::downloadApp);
  }
  // Unlike resetAppItems, a refused queued upgrade is offered again as an upgrade, with the corner
  // delete on.
  EXPECT_EQ(upgrade->state(), StoreItem::kUpgrade);
  EXPECT_EQ(upgrade->button()->text(), QStringLiteral("升级"));
  EXPECT_TRUE(upgrade->button()->isEnabled());
  EXPECT_TRUE(upgrade->button()->delEnabled());
  EXPECT_EQ(upgrade->currentAction(), &StoreItem::updateApp);
  EXPECT_EQ(next->state(), StoreItem::kDownloading);
  EXPECT_TRUE(waitingApps.isEmpty());
  EXPECT_EQ(runningDownloads.load(), 5);

  // Offered again, it downloads at the next press once a slot is free.
  refusedApps().clear();
  // r2 ends (5 to 4), so the press on a1 starts it at once and both of its items show downloading.
  ASSERT_TRUE(downloadEnded("r2"));
  press(again);
  EXPECT_EQ(requests().back().appId, "a1");
  EXPECT_EQ(item->state(), StoreItem::kDownloading);

  // A waiting app whose start finds the user logged out is offered again
  // too.
  StoreItem* late = add(entry("l1", "Late"));
  // All five slots are taken again, so l1 waits.
  press(late);
  ASSERT_EQ(late->state(), StoreItem::kWaiting);
  // The user is logged out before the slot frees; the start finds no login, shows the login box,
  // offers l1 again and leaves the count at 4.
  AppStoreService::instance().setLoggedIn(false);
  ASSERT_TRUE(downloadEnded("r3"));
  {
    BoxAnswer box;
    startNextWaitingDownload("LocalDesktop::addApp_st", true);
    EXPECT_EQ(box.texts, QStringList{QStringLiteral("需要登陆")});
  }
  EXPECT_EQ(late->state(), StoreItem::kDownload);
  EXPECT_TRUE(late->button()->isEnabled());
  EXPECT_EQ(runningDownloads.load(), 4);
}

TEST_F(StoreItemsTest, TheRealReleaseWatcherRefusesWithoutALoginAndTheItemStays) {
  // An empty call set restores the real release watcher, which refuses here with the same failure
  // box as the recorder's refusal.
  setReleaseWatchCalls({});
  StoreItem* item = add(entry("a1", "Aerotri"));
  BoxAnswer box;
  press(item);
  EXPECT_EQ(box.text, QStringLiteral("下载失败"));
  EXPECT_EQ(item->state(), StoreItem::kDownload);
  EXPECT_EQ(runningDownloads.load(), 0);
}

TEST_F(StoreItemsTest, AnUpgradeMarksTheTileAndAQueuedUpgradeStartsLaterAsADownload) {
  std::vector<QByteArray> marked;
  // The marker captures a local vector, so it is reset to nullptr before the test returns.
  setUpgradeMarker([&](const QByteArray& appId) { marked.push_back(appId); });
  localApps().put("g1", installed("g1", "1.0"));
  localApps().put("g2", installed("g2", "1.0"));
  StoreItem* upgrade = add(entry("g1", "Grid", "1.1"));
  ASSERT_EQ(upgrade->state(), StoreItem::kUpgrade);
  press(upgrade);
  EXPECT_EQ(upgrade->state(), StoreItem::kUpgrading);
  EXPECT_EQ(upgrade->button()->text(), QStringLiteral("升级中"));
  EXPECT_EQ(marked, (std::vector<QByteArray>{"g1"}));

  // g1 holds one slot and four more apps fill the other four, so g2 has to wait.
  for (int i = 0; i < MaxRunningDownloads - 1; ++i)
    press(add(entry("r" + std::to_string(i), "Run")));
  StoreItem* queued = add(entry("g2", "Grid 2", "1.1"));
  press(queued);
  ASSERT_EQ(queued->state(), StoreItem::kWaiting);
  ASSERT_TRUE(downloadEnded("g1"));
  // The button is pressed by calling buttonClicked directly; after g1 has ended, the queued
  // upgrade starts as a download, shows the download text and does not mark the tile.
  queued->buttonClicked(queued->button());
  EXPECT_EQ(queued->state(), StoreItem::kDownloading);
  EXPECT_EQ(queued->button()->text(), QStringLiteral("下载中"));
  EXPECT_EQ(marked.size(), 1u) << "a queued upgrade does not mark the tile";
  setUpgradeMarker(nullptr);
}

TEST_F(StoreItemsTest, TheCornerDeleteDismissesTheUpgradeOfOneItemOnly) {
  localApps().put("g1", installed("g1", "1.0"));
  StoreItem* one = add(entry("g1", "Grid", "1.1"));
  StoreItem* two = add(entry("g1", "Grid", "1.1"));
  ASSERT_EQ(one->state(), StoreItem::kUpgrade);
  ASSERT_EQ(two->state(), StoreItem::kUpgrade);
  // The delete widget is clicked directly; only the clicked item gives up its upgrade, and the
  // other item of g1 keeps its own.
  QTest::mouseClick(one->button()->delButton(), Qt::LeftButton);
  EXPECT_EQ(one->state(), StoreItem::kOpen);
  EXPECT_EQ(one->button()->text(), QStringLiteral("打开"));
  EXPECT_FALSE(one->button()->delEnabled());
  EXPECT_FALSE(one->button()->delProxy()->isVisible());
  EXPECT_EQ(two->state(), StoreItem::kUpgrade);
  EXPECT_TRUE(two->button()->delEnabled());

  // The app leaves the my-desktop page: "下载" again, nothing to dismiss.
  two->setDownload();
  // setDownload turns the corner delete off, since a download has no upgrade to dismiss.
  EXPECT_FALSE(two->button()->delEnabled());
}

TEST_F(StoreItemsTest, OpenStartsTheProgramUnlessAnUpdateIsPending) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The script writes its working directory into "started", which shows where the program was run.
  const QString program = folder.filePath("apps/tool/run");
  ASSERT_TRUE(QDir().mkpath(folder.filePath("apps/tool")));
  {
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\npwd > started\n");
  }
  // The script needs the owner's execute bit to be run.
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // The temporary folder becomes the program folder, with the trailing slash the relative path
  // needs.
  setProgramFolder(folder.path().toStdString() + "/");
  localApps().put("t1", installed("t1", "1.0"));
  StoreAppRecord app = entry("t1", "Tool");
  app.path = "apps/tool/run";
  StoreItem* item = add(app);
  ASSERT_EQ(item->state(), StoreItem::kOpen);

  // While an update is pending, the open press shows the message box and starts nothing.
  updatePending() = true;
  {
    BoxAnswer box;
    press(item);
    EXPECT_EQ(box.text, QStringLiteral("app升级中，请稍后重试;"));
  }
  EXPECT_FALSE(QFile::exists(folder.filePath("apps/tool/started")));

  updatePending() = false;
  press(item);
  // The program runs in its own process, so the test waits until the file has content.
  ASSERT_TRUE(waitFor([&] { return QFile(folder.filePath("apps/tool/started")).size() > 0; }));
  QFile marker(folder.filePath("apps/tool/started"));
  ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
  // Canonical paths absorb symlinks in the temporary folder; the program runs in its own folder,
  // apps/tool.
  EXPECT_EQ(QDir(QString::fromUtf8(marker.readAll().trimmed())).canonicalPath(),
            QDir(folder.filePath("apps/tool")).canonicalPath());
}

TEST_F(StoreItemsTest, ADeletedItemLeavesTheTableAtOnce) {
  StoreItem* gone = add(entry("a1", "Aerotri"));
  StoreItem* stays = add(entry("a1", "Aerotri"));
  // The table keeps every item of an app, newest first.
  ASSERT_EQ(storeItemsByAppId.items("a1").size(), 2);
  EXPECT_EQ(storeItemsByAppId.first("a1"), stays) << "newest first";
  // Deleting an item takes it out of the table in the same step, with no events processed.
  delete gone;
  EXPECT_EQ(storeItemsByAppId.items("a1"), QList<StoreItem*>{stays});
  // A page reset empties the table without deleting the items.
  storeItemsByAppId.clear();
  // Clearing the table leaves the items alive and usable.
  EXPECT_EQ(storeItemsByAppId.size(), 0);
  EXPECT_EQ(stays->appIdText(), QStringLiteral("a1"));
}

// ---- reports from poll threads

TEST_F(StoreItemsTest, EveryDownloadLowersTheCountExactlyOnceWhateverTheThreads) {
  // 40 apps plus app0 a second time make 41 starts.
  std::vector<QByteArray> apps;
  for (int i = 0; i < 40; ++i) apps.push_back("app" + QByteArray::number(i));
  for (const QByteArray& app : apps) downloadStarted(app);
  downloadStarted("app0");  // one app twice (pages reloaded meanwhile)
  ASSERT_EQ(runningDownloads.load(), 41);
  // Atomic because eight threads count at the same time.
  std::atomic<int> ends{0};
  std::vector<std::thread> polls;
  // 8 threads × 2 rounds × 40 apps = 640 end reports, of which only 41 may return true: one per
  // start, two for app0.
  for (int t = 0; t < 8; ++t) {
    polls.emplace_back([&] {
      // Every poll thread reports every app's end twice.
      for (int round = 0; round < 2; ++round)
        for (const QByteArray& app : apps)
          if (downloadEnded(app)) ++ends;
    });
  }
  for (std::thread& poll : polls) poll.join();
  // Exactly one true per start, whatever the threads' order, and the count ends at 0.
  EXPECT_EQ(ends.load(), 41);
  EXPECT_EQ(runningDownloads.load(), 0);
  // A further end of app0 returns false and the count does not go below zero.
  EXPECT_FALSE(downloadEnded("app0"));
}

TEST_F(StoreItemsTest, ProgressFromPollThreadsReachesTheItemsOnTheGuiThread) {
  // Both items of p1 and the item of p2 have running downloads; only p1 gets progress.
  StoreItem* first = add(entry("p1", "Progress"));
  StoreItem* second = add(entry("p1", "Progress"));
  StoreItem* other = add(entry("p2", "Other"));
  press(first);
  press(other);
  std::vector<QRectF> repainted;
  std::atomic<bool> offGui{false};
  // The callback records every rectangle and flags any call made off the GUI thread.
  auto repaint = [&](const QRectF& rect) {
    if (QThread::currentThread() != qApp->thread()) offGui = true;
    repainted.push_back(rect);
  };
  // The thread posts and ends before the GUI thread handles any of it, so the posts wait in the
  // event queue until waitFor spins it.
  std::thread poll([&] {
    for (int percent : {5, 21, 37}) postDownloadProgress("p1", percent, repaint);
    postDownloadProgress("nobody", 50, repaint);  // an app no page shows
  });
  poll.join();
  // Three posts × two items of p1 give 6 repaints; "nobody" has no items and gives none, which the
  // extra 50 ms wait confirms.
  ASSERT_TRUE(waitFor([&] { return repainted.size() == 6u; }));
  QTest::qWait(50);
  EXPECT_EQ(repainted.size(), 6u);
  EXPECT_FALSE(offGui.load());
  EXPECT_EQ(first->button()->progress(), 37);
  EXPECT_EQ(second->button()->progress(), 37);
  EXPECT_EQ(other->button()->progress(), 0);
  // The last repaint is of first's button rectangle.
  EXPECT_EQ(repainted.back(), first->buttonSceneRect());

  desktest::saveScreenshot(&m_view, QStringLiteral("store_item_download_37"));
}

TEST_F(StoreItemsTest, ProgressKeepsArrivingWhileThePagesBuildAndDeleteTheAppsItems) {
  // Four threads post p1 progress every 200 µs until polling goes false; (n + t) % 101 keeps the
  // share between 0 and 100.
  std::atomic<bool> polling{true};
  std::atomic<int> repaints{0};
  std::vector<std::thread> polls;
  for (int t = 0; t < 4; ++t) {
    polls.emplace_back([&, t] {
      for (int n = 0; polling.load(); ++n) {
        // The repaint count is atomic because the callbacks may come from any of the posts.
        postDownloadProgress("p1", (n + t) % 101, [&](const QRectF&) { ++repaints; });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // The GUI thread meanwhile builds items of the app, deletes them (a menu
  // cleared) and empties the table (a page reset), handling the posted
  // progress in between.
  for (int round = 0; round < 60; ++round) {
    // Each round makes three items of p1, lets progress arrive for 2 ms, empties the table every
    // third round, deletes the items and resets the rows.
    std::vector<StoreItem*> made;
    for (int i = 0; i < 3; ++i) made.push_back(add(entry("p1", "Progress")));
    QTest::qWait(2);
    // Rounds 0, 3, 6 and so on clear the table while its items are still alive.
    if (round % 3 == 0) storeItemsByAppId.clear();
    for (StoreItem* item : made) delete item;
    // The rows restart at 0 because the round's items are gone.
    m_rows = 0;
    QCoreApplication::processEvents();
  }
  // The only item of p1 left at the end is this one.
  StoreItem* last = add(entry("p1", "Progress"));
  polling = false;
  for (std::thread& poll : polls) poll.join();
  // With the threads joined, a last post, here with no repaint callback, must still set the
  // surviving item to 64.
  postDownloadProgress("p1", 64, nullptr);
  ASSERT_TRUE(waitFor([&] { return last->button()->progress() == 64; }));
  EXPECT_GT(repaints.load(), 0);
  // Every deleted item has left the table; only the last one remains.
  EXPECT_EQ(storeItemsByAppId.items("p1"), QList<StoreItem*>{last});
}

TEST_F(StoreItemsTest, ScreenshotOfItemsInEveryState) {
  // Two installed apps: s1 at the store's version offers open, s2 behind 2.0 offers an upgrade.
  localApps().put("s1", installed("s1", "1.0"));
  localApps().put("s2", installed("s2", "1.0"));
  add(entry("s0", "Aerotri 空三"));         // 下载
  add(entry("s1", "DEM Studio", "1.0"));    // 打开
  add(entry("s2", "Ortho Mosaic", "2.0"));  // 升级
  StoreAppRecord soon = entry("s3", "Point Cloud");
  soon.release = 1;
  add(soon);  // 待发布
  StoreItem* running = add(entry("s4", "Tile Cutter"));
  press(running);  // 下载中
  running->setProgress(37);
  // s4 already runs, so four more starts fill all five slots and the press on s5 waits.
  for (int i = 1; i < MaxRunningDownloads; ++i) downloadStarted("elsewhere");
  StoreItem* waiting = add(entry("s5", "Bundle Adjust"));
  press(waiting);  // 等待
  EXPECT_EQ(waiting->state(), StoreItem::kWaiting);
  // The assertion passes when the screenshot was saved or when no screenshot folder is set.
  ASSERT_TRUE(desktest::saveScreenshot(&m_view, QStringLiteral("store_items_states")) ||
              qEnvironmentVariableIsEmpty("KELMORA_SCREENSHOT_DIR"));
}

}  // namespace
