// The frameless kit, the small dialogs and the small widgets, driven for
// real (offscreen): the hit-test table, dragging and resizing, the dialogs'
// sizes and results, the spinner, the add-program rules, the about dialog,
// the tab bar and the notice banner in fake time.
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/NoticeBanner.h"
#include "app/SingleInstance.h"
#include "core/GuiMessage.h"
#include "core/ProgramVersion.h"
#include "core/WaitingSpinner.h"
#include "dvcommon/Clock.h"
#include "store/TabBar.h"
#include "testsupport/gui.h"
#include "ui/AboutDlg.h"
#include "ui/AddAppDlg.h"
#include "ui/FramelessDlg.h"
#include "ui/FramelessWidget.h"
#include "ui/HitTest.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

TEST(HitTest, BandsCaptionCornerAndExemptions) {
  const QSize big(1000, 600);
  const QVector<QRect> none;
  const QVector<QRect> exempt{QRect(0, 200, 100, 100), QRect(990, 0, 10, 10)};
  struct Case {
    QPoint p;
    QVector<QRect> exemptions;
    int code;
  } cases[] = {
      // A press 3 px from the left edge halfway down resizes from the left;
      // at 8 px, below the title strip, it is an ordinary click.
      {{3, 300}, none, kHitLeft},
      {{8, 300}, none, kHitClient},
      // The top-right 40 x 20 corner of the title strip stays client.
      {{965, 10}, none, kHitClient},
      {{965, 30}, none, kHitCaption},
      {{960, 10}, none, kHitCaption},
      {{500, 95}, none, kHitCaption},
      {{500, 96}, none, kHitClient},
      // The bands and the columns and row between them.
      {{0, 300}, none, kHitLeft},
      {{5, 300}, none, kHitLeft},
      {{6, 300}, none, kHitClient},
      {{994, 300}, none, kHitClient},
      {{995, 300}, none, kHitRight},
      {{999, 300}, none, kHitRight},
      {{500, 0}, none, kHitTop},
      {{500, 5}, none, kHitTop},
      {{500, 594}, none, kHitClient},
      {{500, 595}, none, kHitBottom},
      {{500, 599}, none, kHitBottom},
      {{1, 1}, none, kHitTopLeft},
      {{998, 2}, none, kHitTopRight},
      {{2, 598}, none, kHitBottomLeft},
      {{998, 598}, none, kHitBottomRight},
      // Inside an exemption, even on the outer band, neither drag nor resize.
      {{2, 250}, exempt, kHitClient},
      {{995, 5}, exempt, kHitClient},
      {{500, 50}, exempt, kHitCaption},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hitTest(c.p, big, 96, c.exemptions), c.code) << c.p.x() << "," << c.p.y();
  EXPECT_EQ(edgesOf(kHitCaption), Qt::Edges());
  EXPECT_EQ(edgesOf(kHitTopRight), Qt::TopEdge | Qt::RightEdge);
  EXPECT_EQ(edgesOf(kHitBottomLeft), Qt::BottomEdge | Qt::LeftEdge);
}

// Sends a mouse event to the window's native window, as the window system
// delivers it.
void windowMouse(QWidget* w, QEvent::Type type, const QPoint& local, Qt::MouseButtons buttons) {
  QMouseEvent event(type, local, w->mapToGlobal(local),
                    type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(w->windowHandle(), &event);
}

TEST(FramelessWidget, TheTitleStripDragsTheEdgesResizeAndExemptionsKeepTheirClicks) {
  FramelessWidget frame(96, nullptr);
  frame.setMinimumSize(300, 200);
  frame.setGeometry(100, 100, 600, 400);
  auto* button = new QPushButton(QStringLiteral("按钮"), &frame);
  button->setGeometry(200, 10, 100, 40);
  frame.dragExemptions().append(button->geometry());
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame, testsupport::kEventWaitMs));

  // Offscreen, the window system moves nothing: the frame follows the mouse.
  windowMouse(&frame, QEvent::MouseButtonPress, QPoint(50, 50), Qt::LeftButton);
  windowMouse(&frame, QEvent::MouseMove, QPoint(80, 70), Qt::LeftButton);
  windowMouse(&frame, QEvent::MouseButtonRelease, QPoint(80, 70), Qt::NoButton);
  EXPECT_EQ(frame.pos(), QPoint(130, 120));

  // The right edge widens; the minimum size holds.
  windowMouse(&frame, QEvent::MouseButtonPress, QPoint(597, 200), Qt::LeftButton);
  windowMouse(&frame, QEvent::MouseMove, QPoint(637, 200), Qt::LeftButton);
  windowMouse(&frame, QEvent::MouseButtonRelease, QPoint(637, 200), Qt::NoButton);
  EXPECT_EQ(frame.size(), QSize(640, 400));
  windowMouse(&frame, QEvent::MouseButtonPress, QPoint(2, 2), Qt::LeftButton);
  windowMouse(&frame, QEvent::MouseMove, QPoint(602, 402), Qt::LeftButton);
  windowMouse(&frame, QEvent::MouseButtonRelease, QPoint(602, 402), Qt::NoButton);
  EXPECT_EQ(frame.geometry(), QRect(130 + 640 - 300, 120 + 400 - 200, 300, 200));

  // A press inside the exemption reaches the button and moves nothing.
  const QPoint before = frame.pos();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(frame.pos(), before);
}

TEST(FramelessDlg, LooksSizesAndLayout) {
  FramelessDlg plain(nullptr);
  EXPECT_EQ(plain.size(), QSize(456, 400));
  EXPECT_EQ(plain.titleHeight(), 113);
  EXPECT_TRUE(plain.titleBar()->title().isEmpty());
  FramelessDlg titled(60, QStringLiteral("标题"), nullptr);
  EXPECT_EQ(titled.size(), QSize(400, 400));
  EXPECT_EQ(titled.titleBar()->title(), QStringLiteral("标题"));
  EXPECT_EQ(titled.palette().color(QPalette::WindowText), QColor(100, 100, 100));
  EXPECT_EQ(titled.windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);

  // Without a content widget only the title bar is laid out.
  titled.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&titled, testsupport::kEventWaitMs));
  EXPECT_EQ(titled.titleBar()->geometry(), QRect(0, 0, 400, 60));
  EXPECT_EQ(titled.titleBar()->closeButton()->geometry(), QRect(373, 0, 27, 22));
  EXPECT_EQ(titled.contentWidget(), nullptr);
  auto* content = new QWidget(&titled);
  titled.setContentWidget(content);
  titled.setFixedSize(300, 250);
  QApplication::processEvents();
  EXPECT_EQ(content->geometry(), QRect(0, 60, 300, 190));
}

// Runs the box modally, pressing what `answer` chooses; returns exec()'s
// result.
template <typename Box>
int runBox(Box& box, const std::function<void(Box&)>& answer) {
  ModalAnswerer answerer([&](QWidget*) { answer(box); });
  const int result = box.exec();
  EXPECT_FALSE(answerer.timedOut());
  return result;
}

TEST(MessageBoxes, SizeFollowsTheTextWidthAndTheButtonsGiveTheirResults) {
  ThisMessageBox probe(QString(), nullptr);
  const QFontMetrics metrics(probe.font());
  // A text 400 pixels wide in the box's font: "宽" repeated.
  QString wide;
  while (metrics.horizontalAdvance(wide + QStringLiteral("宽")) <= 400)
    wide += QStringLiteral("宽");
  while (metrics.horizontalAdvance(wide) < 400) wide += QLatin1Char('i');
  const int wideWidth = metrics.horizontalAdvance(wide);

  ThisMessageBox shortBox(QStringLiteral("网络异常！"), nullptr);
  EXPECT_EQ(shortBox.size(), QSize(250, 150));
  ThisMessageBox wideBox(wide, nullptr);
  EXPECT_EQ(wideBox.size(), QSize(wideWidth, 200));
  PopMessageBox widePop(wide, nullptr);
  EXPECT_EQ(widePop.size(), QSize(wideWidth, 200));
  EXPECT_EQ(wideBox.okButton()->text(), QStringLiteral("确定"));
  EXPECT_EQ(wideBox.okButton()->width(), 100);
  EXPECT_TRUE(wideBox.textLabel()->wordWrap());

  ThisMessageBox okBox(QStringLiteral("确认"), nullptr);
  EXPECT_EQ(runBox<ThisMessageBox>(
                okBox, [](ThisMessageBox& b) { QTest::mouseClick(b.okButton(), Qt::LeftButton); }),
            1);
  // The close button ends the run on its press.
  PopMessageBox closed(QStringLiteral("关闭"), nullptr);
  EXPECT_EQ(runBox<PopMessageBox>(closed,
                                  [](PopMessageBox& b) {
                                    QTest::mousePress(b.titleBar()->closeButton(), Qt::LeftButton);
                                  }),
            0);

  // The boxes that any thread may raise (a damaged config.db, "需要登录。")
  // read the same: one button, "确定".
  QStringList buttons;
  ModalAnswerer answerer([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    QTest::mouseClick(box->buttons().value(0), Qt::LeftButton);
  });
  showMessageBox(QStringLiteral("警告"), QStringLiteral("需要登录。"));
  EXPECT_FALSE(answerer.timedOut());
  EXPECT_EQ(buttons, QStringList{QStringLiteral("确定")});

  // So does the notice of a later start while the desktop is in the tray.
  buttons.clear();
  ModalAnswerer trayAnswerer([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    QTest::mouseClick(box->buttons().value(0), Qt::LeftButton);
  });
  showInTrayNotice();
  EXPECT_FALSE(trayAnswerer.timedOut());
  EXPECT_EQ(buttons, QStringList{QStringLiteral("确定")});
}

TEST(WaitingSpinner, LineColoursFadeBehindTheLeadingLine) {
  WaitingSpinnerWidget spinner(nullptr, false, false);
  spinner.setColor(QColor(38, 137, 121));
  EXPECT_EQ(spinner.size(), QSize(40, 40));
  EXPECT_EQ(spinner.timer().interval(), 31);
  // 20 lines, counter 5: line i has the distance (5 - i) mod 20.
  const double minimum = 3.141592653589793 / 100.0;
  auto alphaOfLine = [&](int line) {
    return spinner.lineColorFor(((5 - line) % 20 + 20) % 20).alphaF();
  };
  EXPECT_DOUBLE_EQ(alphaOfLine(5), 1.0);
  double previous = 1.0;
  for (int line : {4, 3, 2, 1, 0, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9}) {
    const double alpha = alphaOfLine(line);
    EXPECT_LT(alpha, previous) << "line " << line;
    EXPECT_GT(alpha, minimum) << "line " << line;
    previous = alpha;
  }
  for (int line : {6, 7, 8}) EXPECT_NEAR(alphaOfLine(line), minimum, 1e-3) << "line " << line;
  // The fade: a - d (a - m) / (T + 1) with T = 16.
  EXPECT_NEAR(alphaOfLine(4), 1.0 - (1.0 - minimum) / 17.0, 1e-3);
  EXPECT_EQ(spinner.lineColorFor(3).rgb(), QColor(38, 137, 121).rgb());
}

TEST(WaitingSpinner, TheWaitingBoxSpinsDisabledAndKeepsSpinningBetweenRuns) {
  WaitingMessageBox box(nullptr);
  EXPECT_EQ(box.size(), QSize(250, 150));
  EXPECT_NEAR(box.windowOpacity(), 0.5, 0.01);  // kept in 8 bits
  EXPECT_TRUE(box.spinner()->isSpinning());
  EXPECT_FALSE(box.isEnabled());
  EXPECT_EQ(box.spinner()->lineWidth(), 5);
  for (int run = 0; run < 2; ++run) {
    QTimer::singleShot(200, &box, &QDialog::accept);
    int counterSeen = -1;
    QTimer::singleShot(150, [&] { counterSeen = box.spinner()->counter(); });
    EXPECT_EQ(box.exec(), 1);
    EXPECT_TRUE(box.spinner()->isSpinning()) << "run " << run;
    EXPECT_GT(counterSeen, 0) << "run " << run;
  }
  // The user cannot close it: Escape goes nowhere while it is disabled.
  QTimer::singleShot(100, [&] { QTest::keyClick(&box, Qt::Key_Escape); });
  QTimer::singleShot(400, &box, &QDialog::accept);
  EXPECT_EQ(box.exec(), 1);
}

TEST(AddAppDlg, EmptyPathKeepsTheDialogOpenAndAChosenFileFillsBothNames) {
  QTemporaryDir dir;
  const QString program = dir.filePath(QStringLiteral("viewer"));
  QFile(program).open(QIODevice::WriteOnly);

  AddAppDlg dialog(nullptr);
  EXPECT_EQ(dialog.size(), QSize(400, 400));
  AddAppContentWgt* form = dialog.form();
  dialog.show();
  form->versionEdit.setText(QStringLiteral("2.1"));
  QTest::mouseClick(form->okButton, Qt::LeftButton);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);

  // Choosing a file fills both empty name fields with its name.
  {
    ModalAnswerer choose([&](QWidget* w) {
      auto* files = qobject_cast<QFileDialog*>(w);
      ASSERT_NE(files, nullptr);
      EXPECT_EQ(files->windowTitle(), QStringLiteral("打开可执行文件"));
      // Type the path into the dialog's file name field, as a user would:
      // selectFile() leaves that field alone while it has the focus, which
      // depends on the window system. The dialog reads its folder on a
      // thread of its own, so the choice is retried until it takes.
      auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      EXPECT_TRUE(waitFor([&] {
        name->setText(program);
        QMetaObject::invokeMethod(files, "accept");
        return !files->isVisible();
      }));
    });
    QTest::mouseClick(form->openButton, Qt::LeftButton);
    EXPECT_TRUE(choose.answered());
  }
  EXPECT_EQ(form->pathEdit.text(), program);
  EXPECT_EQ(form->productNameEdit.text(), QStringLiteral("viewer"));
  EXPECT_EQ(form->shortNameEdit.text(), QStringLiteral("viewer"));

  // Cancelling empties the path and leaves the names.
  form->shortNameEdit.setText(QStringLiteral("看图"));
  {
    ModalAnswerer cancel([](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    QTest::mouseClick(form->openButton, Qt::LeftButton);
  }
  EXPECT_TRUE(form->pathEdit.text().isEmpty());
  EXPECT_EQ(form->shortNameEdit.text(), QStringLiteral("看图"));

  form->pathEdit.setText(program);
  form->descriptionEdit.setPlainText(QStringLiteral("查看影像"));
  QTest::mouseClick(form->okButton, Qt::LeftButton);
  EXPECT_EQ(dialog.result(), 1);
  const AppRecord& record = dialog.record();
  EXPECT_EQ(record.localId, -1);
  EXPECT_EQ(record.needp, 0);
  EXPECT_EQ(record.path, program.toStdString());
  EXPECT_EQ(record.shortname, "看图");
  EXPECT_EQ(record.name, "viewer");
  EXPECT_EQ(record.ver, "2.1");
  EXPECT_EQ(record.des, "查看影像");
}

TEST(AboutDlg, ShowsTheProgramVersionAndContactLines) {
  AboutDlg about(nullptr);
  EXPECT_EQ(about.size(), QSize(456, 400));
  EXPECT_EQ(about.content()->geometry(), QRect(0, 113, 456, 287));
  const QStringList lines = AboutConWgt::lines();
  ASSERT_EQ(lines.size(), 4);
  // The build stamps every program with the project's version.
  EXPECT_EQ(programVersion(), QStringLiteral(KELMORA_PROJECT_FILE_VERSION));
  EXPECT_EQ(lines[0], QStringLiteral("软件版本：" KELMORA_PROJECT_FILE_VERSION));
}

TEST(TabBar, WidthsArrowsAndPresses) {
  TTabBar bar(nullptr);
  bar.resize(500, 60);
  bar.setTabs({"一", "二", "三", "四", "五", "六"});
  bar.show();
  EXPECT_EQ(bar.visibleTabs(), 5);
  EXPECT_DOUBLE_EQ(bar.tabWidth(), 92.0);
  EXPECT_TRUE(bar.leftArrow()->isVisible());
  EXPECT_TRUE(bar.rightArrow()->isVisible());
  bar.setTabs({"一", "二", "三"});
  EXPECT_DOUBLE_EQ(bar.tabWidth(), 100.0);
  EXPECT_FALSE(bar.leftArrow()->isVisible());
  EXPECT_EQ(bar.countLabel()->geometry(), QRect(0, 40, 200, 20));
  bar.setCount(12);
  EXPECT_TRUE(bar.countLabel()->text().contains(">12<"));

  QSignalSpy changed(&bar, &TTabBar::currentChanged);
  QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(250, 10));
  EXPECT_EQ(bar.currentIndex(), 2);
  QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(50, 40));   // the lower half
  QTest::mouseClick(&bar, Qt::LeftButton, Qt::NoModifier, QPoint(350, 10));  // no tab there
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toInt(), 2);
  EXPECT_EQ(bar.currentIndex(), 2);

  // One tab paints nothing but its count line.
  bar.setTabs({"只有一个"});
  const QImage one = render(&bar);
  TTabBar empty(nullptr);
  empty.resize(500, 60);
  empty.countLabel()->setText(bar.countLabel()->text());
  EXPECT_EQ(one, render(&empty));
}

TEST(NoticeBanner, ScrollsInFakeTimePausesOnTheBellAndKeepsAnEqualText) {
  dvcommon::FakeClock clock;
  dvcommon::ScopedClock scoped(&clock);
  TBroadcastLabel banner;
  banner.resize(600, 40);
  banner.show();
  QApplication::processEvents();
  AdBroad* board = banner.board();
  EXPECT_EQ(banner.height(), 40);
  EXPECT_EQ(board->text(), QStringLiteral("欢迎使用rodedad."));
  // A text narrower than the banner: the second copy one width behind.
  const int width = board->width();
  ASSERT_GT(width, board->textWidth());
  EXPECT_EQ(board->firstX(), 0);
  EXPECT_EQ(board->secondX(), width);
  auto tick = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(std::chrono::milliseconds(50));
      QApplication::processEvents();
    }
  };
  tick(3);
  EXPECT_EQ(board->firstX(), -3);
  EXPECT_EQ(board->secondX(), width - 3);
  // The bell pauses the scrolling (and the notice queries) and resumes it.
  const int ticks = AdBroad::tickCount();
  QTest::mouseClick(banner.remindButton(), Qt::LeftButton);
  EXPECT_EQ(board->state(), 0);
  tick(5);
  EXPECT_EQ(board->firstX(), -3);
  EXPECT_EQ(AdBroad::tickCount(), ticks);
  QTest::mouseClick(banner.remindButton(), Qt::LeftButton);
  tick(1);
  EXPECT_EQ(board->firstX(), -4);
  // The same text again changes nothing; a new one starts at the left.
  board->setText(board->text());
  EXPECT_EQ(board->firstX(), -4);
  board->setText(QString());
  EXPECT_EQ(board->firstX(), -4);
  // A text wider than the banner: the second copy follows its end.
  const QString wide = QString(60, QChar(0x6d4b));
  board->setText(wide);
  EXPECT_EQ(board->firstX(), 0);
  EXPECT_GT(board->textWidth(), width);
  EXPECT_EQ(board->secondX(), board->textWidth());
  EXPECT_EQ(board->textWidth(), board->fontMetrics().horizontalAdvance(wide) + 10);
  // The first copy, once gone past its end, comes back behind the second.
  const int textWidth = board->textWidth();
  tick(textWidth + 1);
  EXPECT_EQ(board->firstX(), board->secondX() + textWidth);
}

// A paint device that keeps only how wide the glyphs it was asked to draw
// are, taken together (each drawn text's outline, as a paint engine without
// text of its own draws it).
class TextWidthRecorder : public QPaintDevice {
 public:
  explicit TextWidthRecorder(QSize size) : m_size(size) {}
  QPaintEngine* paintEngine() const override { return &m_engine; }
  qreal drawnWidth() const { return m_engine.width; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return m_size.width();
      case PdmHeight:
        return m_size.height();
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return 96;
      case PdmDepth:
        return 32;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      default:
        return 0;
    }
  }

 private:
  struct Engine : QPaintEngine {
    Engine() : QPaintEngine(AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath& path) override {
      if (inText) width += path.boundingRect().width();
    }
    void drawTextItem(const QPointF& at, const QTextItem& item) override {
      inText = true;
      QPaintEngine::drawTextItem(at, item);  // fills the glyphs' outline
      inText = false;
    }
    Type type() const override { return User; }
    bool inText = false;
    qreal width = 0;
  };
  mutable Engine m_engine;
  QSize m_size;
};

// The banner as it shows: its first copy drawn over a white ground.
QImage bannerPicture(AdBroad* board) {
  QImage picture(board->size(), QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::white);
  board->render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
  return picture;
}

TEST(NoticeBanner, AScrollStepDrawsOnlyWhatShowsOfALongText) {
  dvcommon::FakeClock clock;
  dvcommon::ScopedClock scoped(&clock);
  AdBroad board(nullptr);
  board.resize(900, 40);
  // Two hundred thousand characters of notices: some million pixels wide.
  QString notices;
  for (int i = 0; notices.size() < 200000; ++i)
    notices += QStringLiteral("第%1条通知：测区影像已处理完毕        ").arg(i);
  board.setText(notices);
  ASSERT_GT(board.textWidth(), 1000 * board.width());
  for (int step = 0; step < 3; ++step) {
    TextWidthRecorder drawn(board.size());
    board.render(&drawn);
    EXPECT_GT(drawn.drawnWidth(), board.width() / 2) << "something is drawn";
    EXPECT_LT(drawn.drawnWidth(), 8 * board.width()) << "a few screens, not the whole text";
    clock.advance(std::chrono::milliseconds(50));
    QApplication::processEvents();
  }
  EXPECT_EQ(board.firstX(), -3);
}

TEST(NoticeBanner, AMarkInOneNoticeChangesTheDirectionOfThatNoticeOnly) {
  // Each notice as the service object joins them, and how the line must
  // read: a direction override left open in one notice reaches neither the
  // separators nor the notices after it.
  const QString gap(8, QLatin1Char(' '));
  struct Case {
    QString notices;
    QString shown;  // the same glyphs in the order they must show
  } cases[] = {
      {QChar(0x202E) + QStringLiteral("甲乙") + gap + QStringLiteral("丙丁") + gap +
           QStringLiteral("戊己") + gap,
       QStringLiteral("乙甲") + gap + QStringLiteral("丙丁") + gap + QStringLiteral("戊己") + gap},
      {QStringLiteral("庚") + QChar(0x202D) + QStringLiteral("辛") + gap + QChar(0x202E) +
           QStringLiteral("壬癸") + gap + QStringLiteral("子丑") + gap,
       QStringLiteral("庚辛") + gap + QStringLiteral("癸壬") + gap + QStringLiteral("子丑") + gap},
  };
  for (const Case& c : cases) {
    AdBroad board(nullptr);
    board.resize(600, 40);
    board.setText(c.notices);
    // What a plain text in the right order looks like, drawn as the banner
    // draws a text: left-aligned, vertically centred, in its colour.
    QImage expected(board.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    {
      QPainter painter(&expected);
      painter.setFont(board.font());
      painter.setRenderHint(QPainter::TextAntialiasing);
      painter.setPen(QColor(61, 61, 61, 255));
      painter.drawText(QRect(0, 0, board.textWidth(), board.height()),
                       Qt::AlignLeft | Qt::AlignVCenter, c.shown);
    }
    EXPECT_EQ(board.textWidth(), board.fontMetrics().horizontalAdvance(c.shown) + 10);
    EXPECT_EQ(bannerPicture(&board), expected) << c.shown.toStdString();
  }
}

}  // namespace
