// The frameless shadow frame: its hit-test, grip and resize tables as pure
// functions, and the frame itself driven by mouse events (offscreen, where
// the window system offers no move or resize of its own, so the frame's
// handlers do the work).
#include <QLabel>
#include <QWindow>

#include <gtest/gtest.h>

#include "signon/ShadowFrame.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;
using namespace ShadowFrame;

namespace {

// The codes must equal the Windows non-client hit-test values (caption 2, and edges and corners 10
// to 17), because nonClientHitTest reports them through its code argument.
TEST(ShadowFrameTables, HitTestCodesCarryTheirWindowsValues) {
  EXPECT_EQ(HTCAPTION, 2);
  EXPECT_EQ(HTLEFT, 10);
  EXPECT_EQ(HTRIGHT, 11);
  EXPECT_EQ(HTTOP, 12);
  EXPECT_EQ(HTTOPLEFT, 13);
  EXPECT_EQ(HTTOPRIGHT, 14);
  EXPECT_EQ(HTBOTTOM, 15);
  EXPECT_EQ(HTBOTTOMLEFT, 16);
  EXPECT_EQ(HTBOTTOMRIGHT, 17);
}

TEST(ShadowFrameTables, HitTest) {
  // With w = 200, the left band is x 0 to 2, and the right band starts at w - 2 = 198 and still
  // holds x = 200. The top band is y 0 to 2, and the bottom band starts at h - 2 = 98. Points just
  // inside these bands, such as (3, 50) or (197, 50), are caption, and so is x = -1, which is not
  // left.
  const QSize size(200, 100);  // w = 200, h = 100
  struct Case {
    QPoint local;
    int code;
  } cases[] = {
      {{100, 50}, HTCAPTION},     {{1, 1}, HTTOPLEFT},     {{1, 50}, HTLEFT},
      {{0, 50}, HTLEFT},          {{2, 50}, HTLEFT},       {{3, 50}, HTCAPTION},
      {{199, 99}, HTBOTTOMRIGHT}, {{198, 50}, HTRIGHT},    {{197, 50}, HTCAPTION},
      {{200, 50}, HTRIGHT},       {{100, 0}, HTTOP},       {{100, 2}, HTTOP},
      {{100, 3}, HTCAPTION},      {{100, 98}, HTBOTTOM},   {{100, 97}, HTCAPTION},
      {{199, 1}, HTTOPRIGHT},     {{1, 99}, HTBOTTOMLEFT}, {{-1, 50}, HTCAPTION},
  };
  // The failure message names the point that failed.
  for (const Case& c : cases)
    EXPECT_EQ(hitTestCode(c.local, size), c.code) << c.local.x() << "," << c.local.y();
}

TEST(ShadowFrameTables, EdgesOfHitCodesAndGrips) {
  // Caption and NONE both give no edges, meaning a move or nothing rather than a resize. Corners
  // give two edges.
  EXPECT_EQ(edgesForHitCode(HTCAPTION), Qt::Edges());
  EXPECT_EQ(edgesForHitCode(HTLEFT), Qt::LeftEdge);
  EXPECT_EQ(edgesForHitCode(HTBOTTOMRIGHT), Qt::BottomEdge | Qt::RightEdge);
  EXPECT_EQ(edgesForHitCode(HTTOPRIGHT), Qt::TopEdge | Qt::RightEdge);
  EXPECT_EQ(edgesForDirection(NONE), Qt::Edges());
  EXPECT_EQ(edgesForDirection(LEFTBOTTOM), Qt::LeftEdge | Qt::BottomEdge);
  EXPECT_EQ(edgesForDirection(UP), Qt::TopEdge);
}

TEST(ShadowFrameTables, GripsAndCursors) {
  // Grips are three pixels deep inside the inclusive corners. x 100 to 102 is left and 297 to 299
  // is right, so 103 and 296 give none, as do the outside points 99 and 300. Where two bands meet,
  // as at (102, 197), the grip is the corner.
  const QPoint tl(100, 100), br(299, 199);  // a 200 x 100 frame
  struct Case {
    QPoint global;
    Direction grip;
    Qt::CursorShape cursor;
  } cases[] = {
      {{101, 101}, LEFTTOP, Qt::SizeFDiagCursor},
      {{298, 198}, RIGHTBOTTOM, Qt::SizeFDiagCursor},
      {{102, 197}, LEFTBOTTOM, Qt::SizeBDiagCursor},
      {{297, 102}, RIGHTTOP, Qt::SizeBDiagCursor},
      {{100, 150}, LEFT, Qt::SizeHorCursor},
      {{102, 150}, LEFT, Qt::SizeHorCursor},
      {{103, 150}, NONE, Qt::ArrowCursor},
      {{297, 150}, RIGHT, Qt::SizeHorCursor},
      {{296, 150}, NONE, Qt::ArrowCursor},
      {{200, 100}, UP, Qt::SizeVerCursor},
      {{200, 199}, DOWN, Qt::SizeVerCursor},
      {{200, 150}, NONE, Qt::ArrowCursor},
      {{99, 150}, NONE, Qt::ArrowCursor},
      {{300, 150}, NONE, Qt::ArrowCursor},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gripAt(c.global, tl, br), c.grip) << c.global.x() << "," << c.global.y();
    // Left-top and right-bottom take the F-diagonal cursor; left-bottom and right-top take the
    // B-diagonal cursor.
    EXPECT_EQ(cursorForDirection(c.grip), c.cursor);
  }
}

TEST(ShadowFrameTables, ResizeFollowsThePointer) {
  // QRect corners are inclusive. A new top or left edge lands on the pointer, while a new bottom
  // or right edge lands one pixel before it: RIGHTBOTTOM to (150, 150) gives the corner (149,
  // 149).
  const QRect current(QPoint(100, 100), QPoint(299, 199));  // 200 x 100
  const QSize minimum(50, 40);
  struct Case {
    Direction grip;
    QPoint pointer;
    QRect expected;
  } cases[] = {
      {UP, {150, 80}, QRect(QPoint(100, 80), QPoint(299, 199))},      // upward: grows
      {UP, {150, 158}, QRect(QPoint(100, 158), QPoint(299, 199))},    // 199 - 158 = 41 > 40
      {UP, {150, 159}, current},                                      // 199 - 159 = 40: stops
      {DOWN, {150, 250}, QRect(QPoint(100, 100), QPoint(299, 249))},  // one pixel before
      {LEFT, {60, 150}, QRect(QPoint(60, 100), QPoint(299, 199))},
      {LEFT, {249, 150}, current},  // 299 - 249 = 50: stops
      {RIGHT, {400, 150}, QRect(QPoint(100, 100), QPoint(399, 199))},
      {LEFTTOP, {90, 90}, QRect(QPoint(90, 90), QPoint(299, 199))},
      {LEFTTOP, {280, 190}, current},
      {LEFTBOTTOM, {290, 300}, QRect(QPoint(290, 100), QPoint(299, 299))},  // no minimum test
      {RIGHTTOP, {350, 195}, QRect(QPoint(100, 195), QPoint(349, 199))},    // no minimum test
      {RIGHTBOTTOM, {150, 150}, QRect(QPoint(100, 100), QPoint(149, 149))},
      {NONE, {0, 0}, current},
  };
  // A change is dropped whole when the new size is not above the minimum. UP to 159 leaves 199 -
  // 159 = 40, which is not above 40, so current is returned. LEFTBOTTOM and RIGHTTOP skip that
  // test: LEFTBOTTOM to 290 keeps a width of 10.
  for (const Case& c : cases)
    EXPECT_EQ(resizedGeometry(current, c.pointer, c.grip, minimum), c.expected)
        << "grip " << c.grip << " to " << c.pointer.x() << "," << c.pointer.y();
}

// Ring 0 lies next to the body and ring 9 at the widget's edge. The alpha values only fall
// outward, from 150 to 0.
TEST(ShadowFrameTables, ShadowRingsFadeOutward) {
  const int expected[] = {150, 100, 79, 63, 50, 38, 27, 17, 8, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(shadowAlpha(i), expected[i]) << i;
}

// Each test gets a fresh frame of 300 x 240 at (200, 150), with a minimum size of 100 x 80,
// already shown and visible.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame.setGeometry(200, 150, 300, 240);
    frame.setMinimumSize(100, 80);
    frame.show();
    ASSERT_TRUE(waitFor([&] { return frame.isVisible(); }));
  }
  // Mouse move without a button (mouse tracking), press, drag and release
  // at global points.
  void hover(QPoint g) {
    // Relies on the frame's mouse tracking. With no button held, only the grip and the cursor may
    // change.
    sendMouseGlobal(&frame, QEvent::MouseMove, g, Qt::NoButton, Qt::NoButton);
  }
  void pressAt(QPoint g, Qt::MouseButton b = Qt::LeftButton) {
    sendMouseGlobal(&frame, QEvent::MouseButtonPress, g, b, b);
  }
  // A move event carries no triggering button of its own, only the held buttons b.
  void dragTo(QPoint g, Qt::MouseButtons b = Qt::LeftButton) {
    sendMouseGlobal(&frame, QEvent::MouseMove, g, Qt::NoButton, b);
  }
  void releaseAt(QPoint g, Qt::MouseButton b = Qt::LeftButton) {
    sendMouseGlobal(&frame, QEvent::MouseButtonRelease, g, b, Qt::NoButton);
  }
  // Maps from the frame's current position, so after a move it follows the frame.
  QPoint global(int x, int y) const { return frame.mapToGlobal(QPoint(x, y)); }

  CShadowFrame frame;
};

TEST_F(FrameTest, IsAFramelessTranslucentDialogWithMouseTracking) {
  EXPECT_TRUE(frame.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(frame.windowFlags() & Qt::WindowType_Mask, Qt::Dialog);
  EXPECT_TRUE(frame.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(frame.hasMouseTracking());
  EXPECT_EQ(frame.direction(), NONE);
  EXPECT_STREQ(frame.metaObject()->className(), "ShadowFrame::CShadowFrame");
  // Offscreen (and X11 without a window manager) there is no system move:
  // the frame's own handlers move it, as the tests below expect.
  ASSERT_TRUE(frame.windowHandle());
  // Checked only offscreen, where startSystemMove returns false, so the drags below depend on the
  // frame's own handlers.
  if (QGuiApplication::platformName() == "offscreen") {
    EXPECT_FALSE(frame.windowHandle()->startSystemMove());
  }
}

TEST_F(FrameTest, PaintsWhiteBodyInsideFadingShadow) {
  // The ten shadow rings lie at x 0 to 9, so (11, 120) is already inside the white body.
  const QImage image = render(&frame);
  EXPECT_EQ(image.pixel(150, 120), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(11, 120), qRgb(255, 255, 255));
  // Outside the body the rings fade outward: alpha falls from the body's
  // edge to (almost) nothing at the widget's edge, on every side.
  for (QPoint step : {QPoint(1, 0), QPoint(0, 1)}) {
    const QPoint inner = step.x() ? QPoint(9, 120) : QPoint(150, 9);
    // 256 is above any alpha, so the first ring always passes.
    int previous = 256;
    for (int i = 0; i < 10; ++i) {
      const int alpha = qAlpha(image.pixel(inner - step * i));
      EXPECT_LE(alpha, previous) << i;
      previous = alpha;
    }
    // These are tolerances rather than exact table values: the innermost ring (150 in the table)
    // must be at least 100, and the outermost must be at most 8.
    EXPECT_GE(qAlpha(image.pixel(inner)), 100);
    EXPECT_LE(qAlpha(image.pixel(inner - step * 9)), 8);
  }
  const int w = frame.width(), h = frame.height();
  EXPECT_LE(qAlpha(image.pixel(w - 1, h / 2)), 8);
  EXPECT_GE(qAlpha(image.pixel(w - 10, h / 2)), 100);
  // The corner pixel is fully transparent.
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

TEST_F(FrameTest, PressInTopBandMovesAndLowerStartsNothing) {
  const QPoint start = frame.pos();
  hover(global(150, 100));
  EXPECT_EQ(frame.direction(), NONE);
  // Local y = 100 is still in the move band, while y = 101 lies below it.
  pressAt(global(150, 100));  // y = 100: a move
  EXPECT_TRUE(frame.isDragging());
  dragTo(global(150, 100) + QPoint(30, 20));
  EXPECT_EQ(frame.pos(), start + QPoint(30, 20));
  releaseAt(frame.mapToGlobal(QPoint(150, 100)));
  EXPECT_FALSE(frame.isDragging());
  // After the release, the cursor is back to the arrow.
  EXPECT_EQ(frame.cursor().shape(), Qt::ArrowCursor);

  const QPoint moved = frame.pos();
  pressAt(global(150, 101));  // y = 101: nothing
  EXPECT_FALSE(frame.isDragging());
  dragTo(global(150, 101) + QPoint(40, 40));
  EXPECT_EQ(frame.pos(), moved);
  releaseAt(global(150, 101));
}

TEST_F(FrameTest, RightButtonNeitherMovesNorResizes) {
  const QRect before = frame.geometry();
  // Only the left button starts a move or a resize, so a right-button drag must leave the geometry
  // unchanged.
  pressAt(global(150, 20), Qt::RightButton);
  EXPECT_FALSE(frame.isDragging());
  dragTo(global(150, 20) + QPoint(30, 30), Qt::RightButton);
  releaseAt(global(180, 50), Qt::RightButton);
  EXPECT_EQ(frame.geometry(), before);
}

TEST_F(FrameTest, EdgeGripsSetCursorAndResize) {
  const QRect before = frame.geometry();  // global, inclusive corners
  hover(global(150, 1));
  EXPECT_EQ(frame.direction(), UP);
  EXPECT_EQ(frame.cursor().shape(), Qt::SizeVerCursor);
  pressAt(global(150, 1));
  EXPECT_TRUE(frame.isDragging());
  // The top edge follows the pointer up 25 pixels, and the bottom stays put.
  dragTo(QPoint(before.center().x(), before.top() - 25));  // upward: grows
  EXPECT_EQ(frame.geometry(),
            QRect(QPoint(before.left(), before.top() - 25), before.bottomRight()));
  const int bottom = frame.geometry().bottom();
  dragTo(QPoint(before.center().x(), bottom - 80));  // 80 is not above the minimum: stays
  EXPECT_EQ(frame.geometry().top(), before.top() - 25);
  // 81 is above 80, so the top moves to bottom - 81, giving a height of 82.
  dragTo(QPoint(before.center().x(), bottom - 81));
  EXPECT_EQ(frame.geometry().top(), bottom - 81);
  releaseAt(QPoint(before.center().x(), bottom - 81));
  EXPECT_FALSE(frame.isDragging());

  // The bottom-left corner moves its left edge without the minimum test.
  const QRect now = frame.geometry();
  // Local (1, h - 2) lies in both the left band and the bottom band, so the grip is the corner.
  hover(global(1, frame.height() - 2));
  EXPECT_EQ(frame.direction(), LEFTBOTTOM);
  EXPECT_EQ(frame.cursor().shape(), Qt::SizeBDiagCursor);
  pressAt(global(1, frame.height() - 2));
  dragTo(QPoint(now.right() - 10, now.bottom() + 31));
  EXPECT_EQ(frame.geometry().left(), now.right() - 10);
  // The bottom lands one pixel before the pointer. The left edge lands on the pointer even though
  // the width drops to 11, below the minimum of 100.
  EXPECT_EQ(frame.geometry().bottom(), now.bottom() + 30);
  releaseAt(QPoint(now.right() - 10, now.bottom() + 31));
}

TEST_F(FrameTest, FixedSizePolicyKeepsCursorAndSystemHitTest) {
  // A fixed policy turns off every grip: no direction and an arrow cursor.
  frame.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  hover(global(1, 1));
  EXPECT_EQ(frame.direction(), NONE);
  EXPECT_EQ(frame.cursor().shape(), Qt::ArrowCursor);
  long code = -1;
  // Returns false and leaves code at its -1 sentinel, so no hit-test code is reported.
  EXPECT_FALSE(frame.nonClientHitTest(global(1, 1), &code));
  EXPECT_EQ(code, -1);
  // A press near the edge is a move press within the top band.
  const QPoint start = frame.pos();
  // (1, 1) would be a resize corner on a resizable frame; here it is a move press.
  pressAt(global(1, 1));
  dragTo(global(1, 1) + QPoint(5, 7));
  EXPECT_EQ(frame.pos(), start + QPoint(5, 7));
  releaseAt(frame.mapToGlobal(QPoint(1, 1)));

  // One fixed direction is enough.
  frame.setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  EXPECT_FALSE(frame.nonClientHitTest(global(1, 1), &code));
}

TEST_F(FrameTest, SystemHitTestOnResizableFrameLeavesChildrenToQt) {
  // The label covers local x 100 to 149 and y 100 to 129, so (120, 110) falls on it.
  auto* child = new QLabel("子", &frame);
  child->setGeometry(100, 100, 50, 30);
  child->show();
  const int w = frame.width(), h = frame.height();
  struct Case {
    QPoint local;
    long code;
  } cases[] = {{{1, 1}, HTTOPLEFT},
               {{1, h / 2}, HTLEFT},
               {{w - 1, h - 1}, HTBOTTOMRIGHT},
               {{w / 2, 60}, HTCAPTION},
               {{w / 2, h - 1}, HTBOTTOM}};
  // Every edge point returns true with its code, and (w/2, 60) in the move band returns caption.
  for (const Case& c : cases) {
    long code = 0;
    EXPECT_TRUE(frame.nonClientHitTest(global(c.local.x(), c.local.y()), &code));
    EXPECT_EQ(code, c.code) << c.local.x() << "," << c.local.y();
  }
  long code = -1;
  // A point on the child returns false with code untouched, which leaves the event to Qt and the
  // label.
  EXPECT_FALSE(frame.nonClientHitTest(global(120, 110), &code));
  EXPECT_EQ(code, -1);
}

}  // namespace
