#include "app/TitleBar.h"

#include <QPainter>

namespace desk {

TitleBar::TitleBar(QWidget* parent)
    : QLabel(parent), m_background(QStringLiteral(":/Resources/titlebar.png")),
      m_logo(QStringLiteral(":/Resources/logo.png")) {
  setAutoFillBackground(true);
  QFont font = this->font();
  font.setPixelSize(15);
  font.setWeight(62);
  setFont(font);
}

bool TitleBar::commandLineLogin(const QString&, const QString&) { return false; }

void TitleBar::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.drawPixmap(rect(), m_background);
  painter.drawPixmap(QRect(0, 0, 197, 94), m_logo);
}

}  // namespace desk
