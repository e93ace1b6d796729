/*
 * A QPushButton drawn only from pictures: a base image name plus a suffix chosen by m_state, which
 * the mouse events switch between Normal, Hover and Pressed. A left press followed by a release
 * inside the button emits clicked(false).
 */
#include "signon/CPushButton.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

CPushButton::CPushButton(QWidget* parent) : QPushButton(parent) {}

CPushButton::~CPushButton() = default;

// For example the base ":/Image/SysButton/close" in the Pressed state gives
// ":/Image/SysButton/close_pressed".
QString CPushButton::currentImagePath() const {
  switch (m_state) {
    case Hover:
      return m_imageName + "_hover";
    case Pressed:
      return m_imageName + "_pressed";
    default:
      return m_imageName;
  }
}

void CPushButton::paintEvent(QPaintEvent*) {
  // Without a name, or when the picture fails to load, nothing is painted at all, not even the
  // standard button look.
  if (m_imageName.isEmpty()) return;
  // The picture is found by trying the image formats' extensions.
  const QPixmap pixmap(currentImagePath());
  if (pixmap.isNull()) return;
  QPainter painter(this);
  painter.drawPixmap(rect(), pixmap);
}

void CPushButton::enterEvent(QEvent* event) {
  m_state = Hover;
  update();
  event->accept();
}

void CPushButton::leaveEvent(QEvent* event) {
  m_state = Normal;
  update();
  event->accept();
}

void CPushButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    m_mousePressed = true;
    m_state = Pressed;
    update();
  }
  event->accept();
}

void CPushButton::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the button leaves m_mousePressed set and the Pressed look on until
  // leaveEvent or a later release inside.
  if (m_mousePressed && rect().contains(event->pos())) {
    m_mousePressed = false;
    m_state = Normal;
    update();
    // The click is emitted here because the base QPushButton mouse handlers are never called.
    emit clicked(false);
  }
  event->accept();
}

void CPushButton::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
