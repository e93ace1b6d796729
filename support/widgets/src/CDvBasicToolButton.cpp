/*
 * Implements a flat tool button made of an icon label, a text label or both. It paints a hover
 * gradient or a pressed background under them. Hover sets m_over and a left press sets m_pressed,
 * and both repaint only when the value changes. Nothing unpresses the button except
 * setPress(false). While inactive it ignores presses, and the first paint greys its text for good.
 */
#include "basewidgetkit/CDvBasicToolButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

CDvBasicToolButton::CDvBasicToolButton(QString iconPath, QString text, QWidget* parent)
    : QWidget(parent), m_iconPath(std::move(iconPath)), m_text(std::move(text)) {
  // The icon path must already be stored before createWidget, which loads the pixmap from
  // m_iconPath.
  createWidget(TOOL_BTN_ICON_TEXT);
  createLayout(TOOL_BTN_ICON_TEXT);
}

CDvBasicToolButton::CDvBasicToolButton(QString text, QWidget* parent)
    : QWidget(parent), m_text(std::move(text)) {
  createWidget(TOOL_BTN_TEXT);
  createLayout(TOOL_BTN_TEXT);
}

CDvBasicToolButton::~CDvBasicToolButton() = default;

void CDvBasicToolButton::createWidget(TOOL_BTN_TYPE type) {
  m_type = type;
  // Only the labels the type needs are created; the others stay null, and later members check them
  // before use.
  if (type == TOOL_BTN_ICON_TEXT || type == TOOL_BTN_ICON) {
    m_iconLabel = new QLabel(this);
    m_iconLabel->setPixmap(QPixmap(m_iconPath));
  }
  if (type == TOOL_BTN_ICON_TEXT || type == TOOL_BTN_TEXT) m_textLabel = new QLabel(m_text, this);
}

void CDvBasicToolButton::createLayout(TOOL_BTN_TYPE type) {
  m_layout = new QHBoxLayout;
  m_layout->setContentsMargins(0, 0, 0, 0);
  switch (type) {
    case TOOL_BTN_ICON_TEXT: {
      auto* inner = new QHBoxLayout;
      // Inside the inner layout the icon and text sit 10 px apart.
      if (m_iconLabel) inner->addWidget(m_iconLabel);
      inner->addSpacing(10);
      if (m_textLabel) inner->addWidget(m_textLabel);
      m_layout->addLayout(inner);
      break;
    }
    case TOOL_BTN_ICON:
      // With a stretch factor of 2, the icon takes the spare width in the icon-only layout.
      if (m_iconLabel) m_layout->addWidget(m_iconLabel, 2);
      break;
    case TOOL_BTN_TEXT:
      if (m_textLabel) {
        // Margins of 10 px on each side keep a text-only button's text away from its edges.
        m_textLabel->setContentsMargins(10, 0, 10, 0);
        m_layout->addWidget(m_textLabel);
      }
      break;
  }
  setLayout(m_layout);
}

void CDvBasicToolButton::setIcon(QString path) {
  m_iconPath = std::move(path);
  if (m_iconLabel) m_iconLabel->setPixmap(QPixmap(m_iconPath));
}

void CDvBasicToolButton::hideText(bool hide) {
  if (m_textLabel) m_textLabel->setVisible(!hide);
}

void CDvBasicToolButton::setPress(bool pressed) {
  // Returning when the value is unchanged avoids a repaint.
  if (m_pressed == pressed) return;
  m_pressed = pressed;
  update();
}

void CDvBasicToolButton::setOver(bool over) {
  if (m_over == over) return;
  m_over = over;
  update();
}

void CDvBasicToolButton::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The text label is fixed to the full width and 70 % of the height, truncated to an int. For
  // example, a 120 x 40 button gives a 120 x 28 label.
  if (m_textLabel) m_textLabel->setFixedSize(width(), static_cast<int>(height() * 0.7));
}

void CDvBasicToolButton::enterEvent(QEvent*) { setOver(true); }

void CDvBasicToolButton::leaveEvent(QEvent*) { setOver(false); }

void CDvBasicToolButton::mousePressEvent(QMouseEvent* event) {
  // An ignored event propagates to the parent widget, so a right press or a press on an inactive
  // button reaches whatever is underneath.
  if (!m_active || event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // The button stays pressed after this, because mouseReleaseEvent does nothing.
  setPress(true);
  emit reqParent(static_cast<void*>(this));
  emit clicked();
}

void CDvBasicToolButton::mouseReleaseEvent(QMouseEvent*) {}

void CDvBasicToolButton::paintEvent(QPaintEvent* event) {
  // Hover is checked first, so an active, pressed button under the pointer shows the hover
  // gradient. The pressed background needs m_pressShows as well.
  if (m_active && m_over)
    painterinfo(0, 0, 0);
  else if (m_active && m_pressed && m_pressShows)
    painterPressed();
  // Greyed for good; set once, since a new style sheet repaints the label
  // and with it this button.
  if (!m_active && m_textLabel && m_textLabel->styleSheet() != QLatin1String("color:grey;"))
    m_textLabel->setStyleSheet("color:grey;");
  // The base paint comes after the custom background, so the style sheet and the child labels draw
  // on top of it.
  QWidget::paintEvent(event);
}

void CDvBasicToolButton::painterinfo(int, int, int) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  // The gradient runs diagonally from the top-left to the bottom-right corner, passing through its
  // middle colour at the centre.
  QLinearGradient gradient(0, 0, width(), height());
  gradient.setColorAt(0, QColor(59, 165, 225));
  gradient.setColorAt(0.5, QColor(34, 172, 160));
  gradient.setColorAt(1, QColor(30, 206, 105));
  painter.setBrush(gradient);
  // The rectangle is inset 3 px at the top and bottom. With Qt::RelativeSize the corner radii are
  // percentages, not pixels.
  painter.drawRoundedRect(QRect(0, 3, width(), height() - 6), 3, 3, Qt::RelativeSize);
}

void CDvBasicToolButton::painterPressed() {
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  // This gradient is vertical only, so every column of the pressed background looks the same.
  QLinearGradient gradient(0, 0, 0, height());
  gradient.setColorAt(0, QColor(39, 46, 54));
  gradient.setColorAt(0.5, QColor(38, 45, 53));
  gradient.setColorAt(1, QColor(39, 46, 54));
  painter.setBrush(gradient);
  painter.drawRect(rect());
}
