/*
 * A frameless, translucent QDialog base that paints a soft shadow around a white body and lets the
 * user move and resize the window with the mouse. A left press first asks the window system to
 * move or resize, using a hit-test code computed from where the pointer is. When that does not
 * start, the frame handles the drag itself. Moves without a press set m_direction and the cursor
 * from the border band under the pointer. A pressed drag then resizes by that direction or moves
 * the window by the offset stored at press time. A frame with a Fixed size policy on either axis
 * skips both the system gesture and the border detection.
 */
#include "signon/ShadowFrame.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include <cmath>

namespace ShadowFrame {

// Bands are kGripWidth pixels wide at each edge, with x and y relative to the frame; for a width
// w, x = w - kGripWidth + 1 already counts as right. Any point in no band is the caption.
int hitTestCode(const QPoint& local, const QSize& size) {
  const int x = local.x();
  const int y = local.y();
  const int w = size.width();
  const int h = size.height();
  const bool left = x >= 0 && x <= kGripWidth - 1;
  const bool right = x >= w - (kGripWidth - 1) && x <= w;
  const bool top = y >= 0 && y <= kGripWidth - 1;
  const bool bottom = y >= h - (kGripWidth - 1) && y <= h;
  // Each later test overrides the earlier ones, as the system expects.
  int code = HTCAPTION;
  if (left) code = HTLEFT;
  if (right) code = HTRIGHT;
  if (top) code = HTTOP;
  if (bottom) code = HTBOTTOM;
  // A corner point ends on the corner code. In a frame so small that the bands overlap, right wins
  // over left and bottom over top, because those tests come later.
  if (left && top) code = HTTOPLEFT;
  if (right && top) code = HTTOPRIGHT;
  if (left && bottom) code = HTBOTTOMLEFT;
  if (right && bottom) code = HTBOTTOMRIGHT;
  return code;
}

// Turns a side or corner code into the Qt edges that QWindow::startSystemResize takes; HTCAPTION
// and any other code give no edges.
Qt::Edges edgesForHitCode(int code) {
  switch (code) {
    case HTLEFT:
      return Qt::LeftEdge;
    case HTRIGHT:
      return Qt::RightEdge;
    case HTTOP:
      return Qt::TopEdge;
    case HTBOTTOM:
      return Qt::BottomEdge;
    case HTTOPLEFT:
      return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT:
      return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT:
      return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return Qt::Edges();
  }
}

// This is the same band test in global coordinates against the frame's inclusive corners. Corners
// are tested before sides and the first match returns, so the order of the ifs decides the grip
// where bands overlap.
Direction gripAt(const QPoint& global, const QPoint& topLeft, const QPoint& bottomRight) {
  const int x = global.x();
  const int y = global.y();
  // Each band covers band + 1 = kGripWidth pixels, for example from topLeft.x() to topLeft.x() +
  // kGripWidth - 1.
  const int band = kGripWidth - 1;
  const bool left = topLeft.x() <= x && x <= topLeft.x() + band;
  const bool right = bottomRight.x() - band <= x && x <= bottomRight.x();
  const bool top = topLeft.y() <= y && y <= topLeft.y() + band;
  const bool bottom = bottomRight.y() - band <= y && y <= bottomRight.y();
  if (left && top) return LEFTTOP;
  if (right && bottom) return RIGHTBOTTOM;
  if (left && bottom) return LEFTBOTTOM;
  if (right && top) return RIGHTTOP;
  if (left) return LEFT;
  if (right) return RIGHT;
  if (top) return UP;
  if (bottom) return DOWN;
  return NONE;
}

Qt::CursorShape cursorForDirection(Direction direction) {
  switch (direction) {
    case UP:
    case DOWN:
      return Qt::SizeVerCursor;
    case LEFT:
    case RIGHT:
      return Qt::SizeHorCursor;
    case LEFTTOP:
    case RIGHTBOTTOM:
      return Qt::SizeFDiagCursor;
    case LEFTBOTTOM:
    case RIGHTTOP:
      return Qt::SizeBDiagCursor;
    case NONE:
      break;
  }
  // NONE, and any value outside the enum, falls through to the arrow cursor.
  return Qt::ArrowCursor;
}

Qt::Edges edgesForDirection(Direction direction) {
  switch (direction) {
    case UP:
      return Qt::TopEdge;
    case DOWN:
      return Qt::BottomEdge;
    case LEFT:
      return Qt::LeftEdge;
    case RIGHT:
      return Qt::RightEdge;
    case LEFTTOP:
      return Qt::TopEdge | Qt::LeftEdge;
    case LEFTBOTTOM:
      return Qt::BottomEdge | Qt::LeftEdge;
    case RIGHTBOTTOM:
      return Qt::BottomEdge | Qt::RightEdge;
    case RIGHTTOP:
      return Qt::TopEdge | Qt::RightEdge;
    case NONE:
      break;
  }
  return Qt::Edges();
}

// Moves the edges named by direction to the pointer, with all coordinates global. The top or left
// edge moves only while the remaining height or width stays above the minimum. The bottom and
// right edges are set to the pointer less one, because QRect's bottom and right are inclusive.
QRect resizedGeometry(const QRect& current, const QPoint& pointer, Direction direction,
                      const QSize& minimum) {
  QRect rect = current;
  const int x = pointer.x();
  const int y = pointer.y();
  const auto moveTop = [&] {
    // Worked example: with top 100, bottom 299 and a minimum height of 100, a pointer at y 150
    // gives 299 - 150 = 149 > 100, so the top moves to 150; at y 220 the result is 79 and the top
    // stays.
    if (current.bottom() - y > minimum.height()) rect.setTop(y);
  };
  const auto moveLeft = [&] {
    if (current.right() - x > minimum.width()) rect.setLeft(x);
  };
  switch (direction) {
    case UP:
      moveTop();
      break;
    case DOWN:
      rect.setBottom(y - 1);
      break;
    case LEFT:
      moveLeft();
      break;
    case RIGHT:
      rect.setRight(x - 1);
      break;
    case LEFTTOP:
      moveLeft();
      moveTop();
      break;
    case LEFTBOTTOM:
      // Here, and in RIGHTTOP, the left or top edge follows the pointer without the minimum check
      // that moveLeft and moveTop apply.
      rect.setLeft(x);
      rect.setBottom(y - 1);
      break;
    case RIGHTBOTTOM:
      rect.setRight(x - 1);
      rect.setBottom(y - 1);
      break;
    case RIGHTTOP:
      rect.setTop(y);
      rect.setRight(x - 1);
      break;
    case NONE:
      break;
  }
  return rect;
}

// Alpha falls with the square root of the ring index: ring 0 gives 150, ring 1 gives 100, ring 4
// gives 50 and ring 9 gives 0; the cast truncates, so ring 2 gives 79.
int shadowAlpha(int ring) {
  return static_cast<int>(150 - 50 * std::sqrt(static_cast<double>(ring)));
}

CShadowFrame::CShadowFrame(QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags | Qt::Dialog | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_MouseTracking);
}

CShadowFrame::~CShadowFrame() = default;

// Fixed on either axis counts as fixed, which turns off both nonClientHitTest and detectEdge.
bool CShadowFrame::isSizeFixed() const {
  const QSizePolicy policy = sizePolicy();
  return policy.horizontalPolicy() == QSizePolicy::Fixed ||
         policy.verticalPolicy() == QSizePolicy::Fixed;
}

// Returns true and fills result only for points on the frame itself, with no child widget under
// them. Any free point outside the border bands is the caption, so the whole free area moves the
// window.
bool CShadowFrame::nonClientHitTest(const QPoint& globalPos, long* result) const {
  if (isSizeFixed()) return false;
  const QPoint local = globalPos - frameGeometry().topLeft();
  // Points over a child widget are left to that child, so buttons and fields keep their clicks.
  if (childAt(local)) return false;
  *result = hitTestCode(local, size());
  return true;
}

bool CShadowFrame::startSystemGesture(const QPoint& globalPos) {
  long code = 0;
  if (!nonClientHitTest(globalPos, &code)) return false;
  QWindow* window = windowHandle();
  if (!window) return false;
  // startSystemMove and startSystemResize return false where the platform cannot perform them, and
  // mousePressEvent then falls back to its own drag.
  if (code == HTCAPTION) return window->startSystemMove();
  return window->startSystemResize(edgesForHitCode(static_cast<int>(code)));
}

// The body is the widget's rect inset by kShadowWidth on every side. Ring i is a 1-pixel outline i
// pixels further out: ring 0 traces the body's edge and the last ring lies one pixel inside the
// widget's edge.
void CShadowFrame::paintEvent(QPaintEvent*) {
  const int w = width();
  const int h = height();
  QPainterPath body;
  body.setFillRule(Qt::WindingFill);
  body.addRect(kShadowWidth, kShadowWidth, w - 2 * kShadowWidth, h - 2 * kShadowWidth);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillPath(body, QBrush(Qt::white));
  for (int i = 0; i < kShadowWidth; ++i) {
    QPainterPath ring;
    ring.setFillRule(Qt::WindingFill);
    ring.addRect(kShadowWidth - i, kShadowWidth - i, w - 2 * kShadowWidth + 2 * i,
                 h - 2 * kShadowWidth + 2 * i);
    painter.setPen(QColor(0, 0, 0, shadowAlpha(i)));
    painter.drawPath(ring);
  }
}

// Runs only on moves without a press. It stores the grip under the pointer in m_direction, which
// mousePressEvent and mouseMoveEvent read later.
void CShadowFrame::detectEdge(const QPoint& globalPos) {
  if (isSizeFixed()) return;
  const QPoint topLeft = mapToGlobal(QPoint(0, 0));
  // The inclusive bottom-right pixel, so the right and bottom bands end on the widget's last
  // column and row.
  const QPoint bottomRight = mapToGlobal(QPoint(width() - 1, height() - 1));
  const Direction grip = gripAt(globalPos, topLeft, bottomRight);
  m_direction = grip;
  setCursor(cursorForDirection(grip));
}

void CShadowFrame::dragResize(int globalX, int globalY, int direction) {
  if (direction == NONE) return;
  // The current rect is taken in global coordinates because the pointer is global and setGeometry
  // on a top-level window uses screen coordinates.
  const QRect current(mapToGlobal(QPoint(0, 0)), mapToGlobal(QPoint(width() - 1, height() - 1)));
  setGeometry(resizedGeometry(current, QPoint(globalX, globalY), static_cast<Direction>(direction),
                              minimumSize()));
}

void CShadowFrame::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QDialog::mousePressEvent(event);
    return;
  }
  // Where the window system can move or resize the window, it does so for
  // every point the hit test gives to the caption or a border.
  if (startSystemGesture(event->globalPos())) {
    event->accept();
    return;
  }
  // This is the fallback when no system gesture started: a press on a grip found by detectEdge
  // starts the frame's own resize.
  if (m_direction != NONE) {
    m_pressed = true;
    event->accept();
    return;
  }
  // Otherwise only presses no lower than kMoveBandBottom start a move. The offset keeps the
  // grabbed point under the pointer: grabbing 40 pixels right of and 10 below the frame's corner
  // keeps the corner at the pointer minus (40, 10).
  if (event->pos().y() <= kMoveBandBottom) {
    m_dragOffset = event->globalPos() - frameGeometry().topLeft();
    m_pressed = true;
    event->accept();
  }
}

void CShadowFrame::mouseMoveEvent(QMouseEvent* event) {
  if (!m_pressed) {
    detectEdge(event->globalPos());
    event->accept();
    return;
  }
  // buttons() must be exactly the left button; with any other button also held, the move goes to
  // QDialog.
  if (event->buttons() != Qt::LeftButton) {
    QDialog::mouseMoveEvent(event);
    return;
  }
  // m_direction was fixed when the press happened, because detectEdge does not run while pressed,
  // so a resize keeps its edge even after the pointer leaves the band.
  if (m_direction == NONE)
    move(event->globalPos() - m_dragOffset);
  else
    dragResize(event->globalX(), event->globalY(), m_direction);
  event->accept();
}

void CShadowFrame::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QDialog::mouseReleaseEvent(event);
    return;
  }
  m_pressed = false;
  // After a resize the cursor stays as it was until the next move without a press recomputes it.
  if (m_direction == NONE) setCursor(Qt::ArrowCursor);
  event->accept();
}

}  // namespace ShadowFrame
