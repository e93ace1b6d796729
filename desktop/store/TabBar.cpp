/*
 * Paints a strip of sub-category tabs and turns clicks on it into a current index. Tab width and
 * visible count are worked out from the widget width on each paint and click, and showArrows is
 * rerun on every setTabs and resize. Only a click emits currentChanged; setCurrentIndex repaints
 * silently.
 */
#include "store/TabBar.h"

#include <QMouseEvent>
#include <QPainter>

namespace desk {

TTabBar::TTabBar(QWidget* parent)
    : QWidget(parent),
      m_left(new QPushButton(this)),
      m_right(new QPushButton(this)),
      m_count(new QLabel(this)) {
  m_left->setFixedSize(20, 20);
  m_right->setFixedSize(20, 20);
  // The arrows stay hidden until showArrows finds more tabs than whole 100 px slots.
  m_left->hide();
  m_right->hide();
  QFont barFont = font();
  barFont.setPixelSize(14);
  setFont(barFont);
}

double TTabBar::tabWidth() const {
  // Example: width 450 with 6 tabs fails allFit (600 > 450), so n = 4 and each tab is (450 - 40) /
  // 4 = 102.5 px.
  if (allFit()) return 100.0;
  const int n = width() / 100;
  return n > 0 ? (width() - 40) / static_cast<double>(n) : 0.0;
}

int TTabBar::visibleTabs() const { return allFit() ? m_tabs.size() : width() / 100; }

void TTabBar::showArrows() {
  // Equivalent to !allFit(): with integer division, width / 100 < size exactly when width < 100 *
  // size.
  const bool show = width() / 100 < m_tabs.size();
  m_left->setVisible(show);
  m_right->setVisible(show);
}

void TTabBar::setTabs(const QStringList& tabs) {
  m_tabs = tabs;
  showArrows();
}

void TTabBar::setCurrentIndex(int index) {
  m_current = index;
  update();
}

void TTabBar::setCount(int count) {
  m_count->setText(
      QStringLiteral(
          "<font size = \"2\">当前类别下软件共<font color=\"#148eed\">%1</font>款</font>")
          .arg(count));
}

void TTabBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The count label takes the bottom third, 200 px wide, below the tab text row.
  m_count->setGeometry(0, static_cast<int>(height() / 3.0 * 2), 200,
                       static_cast<int>(height() / 3.0));
  showArrows();
}

void TTabBar::paintEvent(QPaintEvent*) {
  // With no tabs or a single one, nothing is painted.
  if (m_tabs.size() < 2) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const double t = tabWidth();
  const int c = m_current;
  const int v = visibleTabs();
  const int y = static_cast<int>(height() * 0.5);
  QPen grey(QColor(61, 61, 61, 255));
  grey.setCosmetic(true);
  painter.setPen(grey);
  painter.drawLine(0, y, static_cast<int>(c * t), y);
  painter.drawLine(static_cast<int>((c + 1) * t), y, static_cast<int>(v * t), y);
  for (int i = 0; i < v && i < m_tabs.size(); ++i) {
    if (i == c) continue;
    painter.drawText(QRect(static_cast<int>(i * t), 0, static_cast<int>(t), y), Qt::AlignCenter,
                     m_tabs[i]);
  }
  // The current tab's underline, and its text after it, are drawn in blue and last, over the grey.
  painter.setPen(QPen(QColor(0, 153, 250, 255), 2));
  painter.drawLine(static_cast<int>(c * t), y, static_cast<int>((c + 1) * t), y);
  if (c >= 0 && c < m_tabs.size())
    painter.drawText(QRect(static_cast<int>(c * t), 0, static_cast<int>(t), y), Qt::AlignCenter,
                     m_tabs[c]);
}

void TTabBar::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  // Only the upper half, the tab text row, selects a tab.
  if (event->pos().y() >= height() * 0.5) return;
  const double t = tabWidth();
  if (t <= 0) return;
  // With a tab width of 102.5, x = 300 gives index 2.
  const int index = static_cast<int>(event->pos().x() / t);
  if (index < 0 || index >= m_tabs.size()) return;
  m_current = index;
  update();
  emit currentChanged(index);
}

}  // namespace desk
