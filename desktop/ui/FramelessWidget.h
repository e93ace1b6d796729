// The frameless kit of the desktop: every window of the program draws its own
// title strip. FramelessWidget is a frameless dialog whose top strip drags
// the window and whose edges resize it, by the hit-test codes of HitTest.h;
// the window system moves or resizes it when it can, and the widget follows
// the mouse itself when it cannot (an X server without a window manager).
// Inside the drag exemptions the window's own child widgets get the mouse.
//
// The desktop's classes live in namespace desk: the sign-on library exports
// kit classes of the same names (FramelessDlg, ThisMessageBox).
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QVector>

#include <optional>

namespace desk {

class FramelessWidget : public QDialog {
  Q_OBJECT
 public:
  // A frameless dialog with the given parent; the top titleHeight pixels
  // drag it. The exemption list starts empty.
  FramelessWidget(int titleHeight, QWidget* parent);
  ~FramelessWidget() override;

  int titleHeight() const { return m_titleHeight; }
  // Rectangles in window coordinates where neither dragging nor resizing
  // happens; a derived window fills them and keeps them current.
  QVector<QRect>& dragExemptions() { return m_exemptions; }
  const QVector<QRect>& dragExemptions() const { return m_exemptions; }

  // The hit-test code of a point in window coordinates.
  int hitTestAt(const QPoint& windowPos) const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchWindow();
  bool pressAt(const QPoint& windowPos, const QPoint& globalPos);
  void followMouse(const QPoint& globalPos);
  void showEdgeCursor(int code);

  int m_titleHeight;
  QVector<QRect> m_exemptions;
  bool m_watching = false;
  bool m_edgeCursor = false;
  // A move or resize that the widget carries out itself.
  struct Drag {
    int code;
    QPoint pressGlobal;
    QRect startGeometry;
  };
  std::optional<Drag> m_drag;
};

}  // namespace desk
