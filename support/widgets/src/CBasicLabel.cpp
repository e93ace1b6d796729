/*
 * Provides a QLabel that acts as a clickable item. A release inside the label emits three
 * reqClicked overloads in turn: the plain one, the one carrying the user data, and the one
 * carrying the label. The user data, value list and score map are stored only for Qt::UserRole. A
 * style sheet paints a gradient background while the pointer hovers.
 */
#include "basewidgetkit/CBasicLabel.h"

#include <QMouseEvent>

// m_palette holds a copy of the palette as it was at construction.
CBasicLabel::CBasicLabel(QWidget* parent) : QLabel(parent), m_palette(palette()) {
  setStyleSheet(
      "QLabel:hover { background: qlineargradient(x1: 1, y1: 1, x2: 0, y2: 0, stop: 0 "
      "rgb(1,77,187), stop: 0.4 grey, stop: 1 white) }");
}

CBasicLabel::~CBasicLabel() = default;

void CBasicLabel::setData(QVariant value, int role) {
  if (role == Qt::UserRole) m_userData = std::move(value);
}

QVariant CBasicLabel::getData(int role) const {
  return role == Qt::UserRole ? m_userData : QVariant();
}

// Other roles leave the stored list unchanged; the score-map overload below follows the same rule.
void CBasicLabel::setDatas(const QList<QVariant>& values, const int& role) {
  if (role == Qt::UserRole) m_values = values;
}

void CBasicLabel::setDatas(const ScoreMap& scores, const int& role) {
  if (role == Qt::UserRole) m_scores = scores;
}

void CBasicLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside (pressed inside, dragged out) is no click.
  if (rect().contains(event->pos())) {
    emit reqClicked();
    emit reqClicked(m_userData);
    emit reqClicked(this);
  }
  // The release is accepted in both cases, so it never propagates to the parent.
  event->accept();
}

void CBasicLabel::enterEvent(QEvent* event) {
  setCursor(Qt::ClosedHandCursor);
  event->accept();
}

void CBasicLabel::leaveEvent(QEvent* event) { event->accept(); }
