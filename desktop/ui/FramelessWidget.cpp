/*
 * Carries out dragging and edge resizing for frameless dialogs by watching the native window's
 * mouse events. event() installs the filter once the native window exists. eventFilter sends left
 * presses to pressAt, which asks hitTestAt for the code and hands caption or edge presses to the
 * window system, keeping a Drag record only when the system declines. While that record exists,
 * moves with the left button held go to followMouse, which recomputes the geometry from the press
 * snapshot; a release, or a move without the button, ends it. Hover moves without buttons set the
 * resize cursor through showEdgeCursor.
 */
#include "ui/FramelessWidget.h"

#include <QMouseEvent>
#include <QWindow>

#include "ui/HitTest.h"

namespace desk {

FramelessWidget::FramelessWidget(int titleHeight, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), m_titleHeight(titleHeight) {}

FramelessWidget::~FramelessWidget() = default;

// hitTest returns client for points inside any exemption or outside the size, so the filter leaves
// those to the child widgets.
int FramelessWidget::hitTestAt(const QPoint& windowPos) const {
  return hitTest(windowPos, size(), m_titleHeight, m_exemptions);
}

bool FramelessWidget::event(QEvent* e) {
  // The native window exists from the first show (or winId()) on; its mouse
  // events are seen before any child widget gets them, as the system's
  // hit test comes before the window's own handling.
  if (e->type() == QEvent::WinIdChange || e->type() == QEvent::Show) watchWindow();
  return QDialog::event(e);
}

void FramelessWidget::watchWindow() {
  // Repeated Show events install nothing twice, and nothing happens while windowHandle() is still
  // null.
  if (m_watching || !windowHandle()) return;
  windowHandle()->installEventFilter(this);
  m_watching = true;
}

bool FramelessWidget::eventFilter(QObject* watched, QEvent* e) {
  // Events of other watched objects go to the base handling untouched.
  if (watched != windowHandle()) return QDialog::eventFilter(watched, e);
  switch (e->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(e);
      // Returning true swallows the press so no child widget sees it; a client hit returns false
      // and the press reaches the widgets normally.
      if (mouse->button() == Qt::LeftButton) return pressAt(mouse->pos(), mouse->globalPos());
      break;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(e);
      if (m_drag) {
        if (mouse->buttons() & Qt::LeftButton) {
          followMouse(mouse->globalPos());
          return true;
        }
        // The button was released without a release event reaching the filter, so the stale record
        // is dropped and the move is treated as a hover.
        m_drag.reset();
      }
      // Only a hover with no button held changes the cursor, so a child's own drag keeps its
      // cursor.
      if (mouse->buttons() == Qt::NoButton) showEdgeCursor(hitTestAt(mouse->pos()));
      break;
    }
    case QEvent::MouseButtonRelease:
      if (m_drag) {
        m_drag.reset();
        return true;
      }
      break;
    case QEvent::Leave:
      // Leaving the window restores the arrow if an edge cursor was set.
      showEdgeCursor(kHitClient);
      break;
    default:
      break;
  }
  return QDialog::eventFilter(watched, e);
}

bool FramelessWidget::pressAt(const QPoint& windowPos, const QPoint& globalPos) {
  const int code = hitTestAt(windowPos);
  // A maximized or full-screen window neither moves nor resizes; the press goes on to the
  // children.
  if (code == kHitClient || isMaximized() || isFullScreen()) return false;
  QWindow* window = windowHandle();
  const bool bySystem =
      code == kHitCaption ? window->startSystemMove() : window->startSystemResize(edgesOf(code));
  // startSystemMove and startSystemResize return false where the platform cannot do it. The press
  // point and starting geometry let followMouse compute each position from the start rather than
  // by adding up deltas.
  if (!bySystem) m_drag = Drag{code, globalPos, geometry()};
  return true;
}

void FramelessWidget::followMouse(const QPoint& globalPos) {
  // Example: press at (500, 300) with geometry at (100, 100), mouse now at (520, 290): delta (20,
  // -10), and a caption drag puts the top left at (120, 90).
  const QPoint delta = globalPos - m_drag->pressGlobal;
  QRect r = m_drag->startGeometry;
  if (m_drag->code == kHitCaption) {
    move(r.topLeft() + delta);
    return;
  }
  const Qt::Edges edges = edgesOf(m_drag->code);
  const QSize least = minimumSize();
  const QSize most = maximumSize();
  if (edges & Qt::LeftEdge) {
    // Left and top edges keep the opposite edge fixed. Example: width 400, delta.x 50, minimum
    // width 380: the width is bounded to 380 rather than 350, and left becomes right + 1 - 380.
    const int width = qBound(least.width(), r.width() - delta.x(), most.width());
    r.setLeft(r.right() + 1 - width);
  }
  // Right and bottom edges change only the size; the top left stays.
  if (edges & Qt::RightEdge) r.setWidth(qBound(least.width(), r.width() + delta.x(), most.width()));
  if (edges & Qt::TopEdge) {
    const int height = qBound(least.height(), r.height() - delta.y(), most.height());
    r.setTop(r.bottom() + 1 - height);
  }
  if (edges & Qt::BottomEdge)
    r.setHeight(qBound(least.height(), r.height() + delta.y(), most.height()));
  // A single setGeometry applies position and size together.
  setGeometry(r);
}

void FramelessWidget::showEdgeCursor(int code) {
  Qt::CursorShape shape = Qt::ArrowCursor;
  switch (code) {
    case kHitLeft:
    case kHitRight:
      shape = Qt::SizeHorCursor;
      break;
    case kHitTop:
    case kHitBottom:
      shape = Qt::SizeVerCursor;
      break;
    case kHitTopLeft:
    case kHitBottomRight:
      shape = Qt::SizeFDiagCursor;
      break;
    case kHitTopRight:
    case kHitBottomLeft:
      shape = Qt::SizeBDiagCursor;
      break;
    default:
      break;
  }
  // A window of fixed size has nothing to resize.
  if (minimumSize() == maximumSize()) shape = Qt::ArrowCursor;
  // m_edgeCursor records whether this widget set an edge cursor, so unsetCursor runs only to undo
  // that shape.
  const bool edge = shape != Qt::ArrowCursor;
  if (edge) {
    setCursor(shape);
  } else if (m_edgeCursor) {
    unsetCursor();
  }
  m_edgeCursor = edge;
}

}  // namespace desk
