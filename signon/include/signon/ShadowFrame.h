// ShadowFrame::CShadowFrame: the frameless, translucent dialog under every
// window of the sign-on library. It paints a white body with a soft
// ten-pixel shadow, moves when dragged by its top band and, unless its size
// policy is fixed, resizes at a three-pixel grip along its edges.
//
// The grip, hit-test and resize rules are pure functions below, so that
// they can be checked without a window. The hit test answers with the
// Windows WM_NCHITTEST codes; on Linux a press that the hit test gives to
// the caption or a border starts the window system's own move or resize
// (QWindow::startSystemMove / startSystemResize), and where the platform
// has none (offscreen, X11 without a window manager) the frame moves and
// resizes itself from its mouse handlers.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>

#include "SignonMgr_export.h"

namespace ShadowFrame {

// The grip under the pointer.
enum Direction {
  UP = 0,
  DOWN = 1,
  LEFT = 2,
  RIGHT = 3,
  LEFTTOP = 4,
  LEFTBOTTOM = 5,
  RIGHTBOTTOM = 6,
  RIGHTTOP = 7,
  NONE = 8,
};

// Answers of the system hit test, with their Windows values.
enum HitCode {
  HTCAPTION = 2,
  HTLEFT = 10,
  HTRIGHT = 11,
  HTTOP = 12,
  HTTOPLEFT = 13,
  HTTOPRIGHT = 14,
  HTBOTTOM = 15,
  HTBOTTOMLEFT = 16,
  HTBOTTOMRIGHT = 17,
};

// Width of the transparent shadow margin around the body, in pixels.
inline constexpr int kShadowWidth = 10;
// Width of the resize grip along each edge, in pixels.
inline constexpr int kGripWidth = 3;
// A press with no grip under it moves the frame when it lies at local y <=
// this value.
inline constexpr int kMoveBandBottom = 100;

// The hit-test code of the local point `local` on a frame of `size` (no
// child there, size policy not fixed): HTCAPTION, overridden in turn by
// HTLEFT (x 0..2), HTRIGHT (x w-2..w), HTTOP (y 0..2), HTBOTTOM (y h-2..h)
// and then the four corners.
SIGNONMGR_EXPORT int hitTestCode(const QPoint& local, const QSize& size);
// The window edges a border hit code resizes; none for HTCAPTION and
// unknown codes.
SIGNONMGR_EXPORT Qt::Edges edgesForHitCode(int code);

// The grip under the global point `global` on a frame whose corners are the
// global points `topLeft` and `bottomRight` (inclusive); each band is
// kGripWidth pixels wide; corners first, then edges, else NONE.
SIGNONMGR_EXPORT Direction gripAt(const QPoint& global, const QPoint& topLeft,
                                  const QPoint& bottomRight);
// The cursor shown over a grip.
SIGNONMGR_EXPORT Qt::CursorShape cursorForDirection(Direction direction);
// The window edges a grip resizes; none for NONE.
SIGNONMGR_EXPORT Qt::Edges edgesForDirection(Direction direction);
// The new global geometry when grip `direction` of the frame at `current`
// (inclusive corners) is dragged to the global point `pointer`. Top and left
// follow the pointer only while the frame stays larger than `minimum`
// (except at the bottom-left and top-right corners); right and bottom end
// one pixel before the pointer. NONE returns `current`.
SIGNONMGR_EXPORT QRect resizedGeometry(const QRect& current, const QPoint& pointer,
                                       Direction direction, const QSize& minimum);
// Alpha of the shadow ring `ring` pixels outside the body (0..9):
// 150 - 50 * sqrt(ring), truncated.
SIGNONMGR_EXPORT int shadowAlpha(int ring);

// GUI thread only; owned by its Qt parent (or by the caller for a top-level
// dialog).
class SIGNONMGR_EXPORT CShadowFrame : public QDialog {
  Q_OBJECT
 public:
  // A frameless dialog (`flags` plus Qt::Dialog and Qt::FramelessWindowHint)
  // with a translucent background and mouse tracking.
  explicit CShadowFrame(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
  ~CShadowFrame() override;

  // The system hit test for the global point `globalPos`: false (not
  // handled) when either size policy is fixed or a child widget lies there;
  // otherwise *result is the hit code (hitTestCode) and the result true.
  bool nonClientHitTest(const QPoint& globalPos, long* result) const;

  // A move or resize started by a left press is under way.
  bool isDragging() const { return m_pressed; }
  // The grip found under the pointer by the last mouse move.
  Direction direction() const { return static_cast<Direction>(m_direction); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  // The white body inside the shadow margin and the ten fading rings.
  void paintEvent(QPaintEvent* event) override;

 private:
  bool isSizeFixed() const;
  // Hands a press to the window system's move or resize; false when the
  // hit test leaves the point to Qt or the platform cannot do it.
  bool startSystemGesture(const QPoint& globalPos);
  void detectEdge(const QPoint& globalPos);
  void dragResize(int globalX, int globalY, int direction);

  bool m_pressed = false;
  int m_direction = NONE;
  QPoint m_dragOffset;
};

}  // namespace ShadowFrame
