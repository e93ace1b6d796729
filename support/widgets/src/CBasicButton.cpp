/*
 * Defines a text button whose rounded background is painted according to its style and state.
 * Style 0 and style 1 each pick brushes for hover, selected and plain; any other style draws only
 * the outline. Hover and leave events set m_hover. A mouse press clears hover, marks the button
 * selected and emits the pointer click signal before the plain one. Only setFocus(false) takes the
 * selection away again.
 */
#include "basewidgetkit/CBasicButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

CBasicButton::CBasicButton(QString text, QWidget* parent, int style)
    : QWidget(parent), m_text(std::move(text)), m_style(style) {
  createWidget();
  createLayout();
}

CBasicButton::~CBasicButton() = default;

void CBasicButton::createWidget() {
  // The label has no parent here; setLayout in createLayout reparents it to the button.
  m_label = new QLabel(m_text);
  m_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
}

void CBasicButton::createLayout() {
  auto* layout = new QHBoxLayout;
  layout->addWidget(m_label);
  setLayout(layout);
}

void CBasicButton::setText(QString text) {
  m_text = std::move(text);
  m_label->setText(m_text);
}

void CBasicButton::setHover(bool hover) {
  m_hover = hover;
  update();
}

// Clearing hover here means a change of selection shows the selected or plain brush at once, not
// the hover brush, which would otherwise win.
void CBasicButton::setFocus(bool selected) {
  m_hover = false;
  update();
  m_focus = selected;
  update();
}

// Any mouse button counts as a press. The pointer signal comes first, so a listener such as a grid
// can clear the other buttons before the plain signal is seen.
void CBasicButton::mousePressEvent(QMouseEvent*) {
  m_hover = false;
  update();
  m_focus = true;
  update();
  emit reqClicked(static_cast<void*>(this));
  emit reqClicked();
}

void CBasicButton::enterEvent(QEvent*) {
  m_hover = true;
  update();
}

void CBasicButton::leaveEvent(QEvent*) {
  m_hover = false;
  update();
}

void CBasicButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // A pen width of 0 is a cosmetic pen, one device pixel wide at any scale.
  painter.setPen(QPen(QColor(42, 58, 87), 0));
  // In both painters hover is checked before focus, so a hovered, selected button shows the hover
  // brush.
  if (m_style == 0)
    scholaPainter(painter);
  else if (m_style == 1)
    forgeonPainter(painter);
  else
    painter.setBrush(Qt::NoBrush);
  // Qt 4's drawRoundRect(x, y, w, h, 25, 25): roundness in percent of half
  // the side.
  painter.drawRoundedRect(QRectF(2, 2, width() - 4, height() - 4), 25, 25, Qt::RelativeSize);
}

namespace {
// The buttons' gradient runs from the button's position in its parent (plus
// 4) to its size less 8, as the original look has it.
QLinearGradient buttonGradient(const QWidget* w, QColor first, QColor second) {
  // The gradient uses the button's coordinates in its parent for its start point but its own width
  // and height for its end point.
  QLinearGradient gradient(w->x() + 4, w->y() + 4, w->width() - 8, w->height() - 8);
  gradient.setColorAt(0, first);
  gradient.setColorAt(1, second);
  return gradient;
}
}  // namespace

// When hovered, style 0 shows a pale gradient. When selected it uses a solid blue, and otherwise
// the darker blue-to-green gradient.
void CBasicButton::scholaPainter(QPainter& painter) {
  if (m_hover)
    painter.setBrush(buttonGradient(this, QColor(150, 255, 255), QColor(232, 255, 255)));
  else if (m_focus)
    painter.setBrush(QColor(16, 178, 254));
  else
    painter.setBrush(buttonGradient(this, QColor(62, 160, 211), QColor(45, 191, 118)));
}

// When hovered, style 1 shows a solid gray. When selected it uses a solid blue, and otherwise a
// near-flat dark gradient.
void CBasicButton::forgeonPainter(QPainter& painter) {
  if (m_hover)
    painter.setBrush(QColor(153, 153, 153));
  else if (m_focus)
    painter.setBrush(QColor(41, 130, 198));
  else
    painter.setBrush(buttonGradient(this, QColor(57, 57, 65), QColor(53, 53, 61)));
}
