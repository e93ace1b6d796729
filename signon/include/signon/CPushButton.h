// CPushButton: a push button drawn entirely from one of three pictures
// (normal, hover, pressed) and clicked on a release inside it.
#pragma once

#include <QPushButton>
#include <QString>

#include "SignonMgr_export.h"

// GUI thread only; owned by its Qt parent.
class SIGNONMGR_EXPORT CPushButton : public QPushButton {
  Q_OBJECT
 public:
  enum State { Normal = 0, Hover = 1, Pressed = 2 };

  explicit CPushButton(QWidget* parent = nullptr);
  ~CPushButton() override;

  // Path of the normal picture without extension (":/Image/SysButton/close");
  // the hover and pressed pictures add "_hover" and "_pressed". The next
  // paint uses it; an empty name paints nothing.
  void setImageName(const QString& name) { m_imageName = name; }
  QString imageName() const { return m_imageName; }
  // The picture path the button paints in its current state.
  QString currentImagePath() const;
  State state() const { return static_cast<State>(m_state); }

  // A mouse click emits only clicked(false), on a left release inside the
  // button after a left press on it; keys work as for QPushButton.

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Swallows moves, so dragging over the button never moves the frame.
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_state = Normal;
  QString m_imageName;
  bool m_mousePressed = false;
};
