/*
 * A fixed 278 by 35 clickable button, shaded on all four sides by CDvBasicWidget, with its text
 * centred in a label. Entering and leaving the widget toggle m_hover and repaint, which swaps the
 * background picture. A left press or double click emits reqClicked.
 */
#include "signon/CDvBasicButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

// paintEvent picks one of these by m_hover and reads it with QString::fromUtf8, so the bytes must
// stay UTF-8.
const char CDvBasicButton::kHoverSkin[] = ":/DvSource/DvSkin2.0/工程列表按钮.png";
const char CDvBasicButton::kNormalSkin[] = ":/DvSource/DvSkin2.0/显示列表按钮.png";

CDvBasicButton::CDvBasicButton(const QString& text, QWidget* parent)
    : CDvBasicWidget(parent, DvType::DV_SHADE_TOP | DvType::DV_SHADE_BOTTOM |
                                 DvType::DV_SHADE_LEFT | DvType::DV_SHADE_RIGHT),
      m_text(text) {
  setFixedSize(278, 35);
  QPalette pal = palette();
  pal.setBrush(QPalette::All, QPalette::ButtonText, QBrush(QColor(255, 255, 255, 255)));
  setPalette(pal);
  m_label = new QLabel(m_text);
  m_layout = new QHBoxLayout;
  m_layout->addWidget(m_label, 0, Qt::AlignCenter);
  m_layout->setContentsMargins(0, 0, 0, 0);
  setLayout(m_layout);
}

CDvBasicButton::~CDvBasicButton() = default;

void CDvBasicButton::enterEvent(QEvent*) {
  // The guard skips a repaint when the hover state has not changed.
  if (m_hover) return;
  m_hover = true;
  update();
}

void CDvBasicButton::leaveEvent(QEvent*) {
  if (!m_hover) return;
  m_hover = false;
  update();
}

void CDvBasicButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit reqClicked();
}

void CDvBasicButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt delivers the second press of a double click here, not to mousePressEvent, so emitting again
  // keeps each left press counted: a double click gives two reqClicked signals.
  if (event->button() == Qt::LeftButton) emit reqClicked();
}

void CDvBasicButton::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    const QPixmap skin(QString::fromUtf8(m_hover ? kHoverSkin : kNormalSkin));
    if (m_hover) {
      // A pen with an empty brush strokes nothing, so the hovered button has no outline; the
      // normal state uses the default 1-pixel pen with antialiasing.
      painter.setPen(QPen(QBrush(), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    } else {
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setPen(QPen());
    }
    // A missing picture leaves the button without a background.
    painter.setBrush(skin.isNull() ? QBrush() : QBrush(skin));
    painter.drawRect(rect());
  }
  // The inner block ends this QPainter before the base class paints, so two painters are never
  // open on the widget at once.
  CDvBasicWidget::paintEvent(event);
}
