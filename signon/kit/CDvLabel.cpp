/*
 * A QLabel that can set its text colour, emits reqClicked when a mouse release lands inside it,
 * and stretches the optional picture at m_imagePath over its whole area after the label's own
 * painting.
 */
#include "signon/CDvLabel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

CDvLabel::CDvLabel(QWidget* parent) : QLabel(parent) {}

CDvLabel::~CDvLabel() = default;

void CDvLabel::setTextColor(const QColor& color) {
  QPalette pal = palette();
  pal.setBrush(QPalette::All, QPalette::WindowText, QBrush(color));
  setPalette(pal);
}

void CDvLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the label emits nothing, even after a press inside.
  if (rect().contains(event->pos())) emit reqClicked();
  event->accept();
}

void CDvLabel::enterEvent(QEvent* event) { event->accept(); }

void CDvLabel::leaveEvent(QEvent* event) { event->accept(); }

void CDvLabel::paintEvent(QPaintEvent* event) {
  // The label's text is painted first, so the picture covers it.
  QLabel::paintEvent(event);
  if (m_imagePath.isEmpty()) return;
  const QPixmap pixmap(m_imagePath);
  if (pixmap.isNull()) return;
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  painter.drawPixmap(QRect(0, 0, width(), height()), pixmap);
}
