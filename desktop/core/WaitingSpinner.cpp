/*
 * Draws the spinner as m_numberOfLines rounded bars around the widget's centre and turns it with a
 * timer: each timeout advances m_counter, the index of the leading bar, and repaints. Bars behind
 * the leader fade through lineColor. start() and stop() show or hide the widget, run the timer
 * and, when asked, disable or enable the parent. WaitingMessageBox builds a spinner on itself and
 * starts it at once.
 */
#include "core/WaitingSpinner.h"

#include <QHBoxLayout>
#include <QPainter>

#include <cmath>

namespace desk {

WaitingSpinnerWidget::WaitingSpinnerWidget(QWidget* parent, bool centreOnParent,
                                           bool disableParentWhileSpinning)
    : QWidget(parent),
      m_timer(this),
      m_centreOnParent(centreOnParent),
      m_disableParentWhileSpinning(disableParentWhileSpinning) {
  connect(&m_timer, &QTimer::timeout, this, &WaitingSpinnerWidget::rotate);
  updateSize();
  // With the defaults, 1000 / (20 × 1.5707963…) truncates to a 31 ms step.
  m_timer.setInterval(static_cast<int>(1000 / (m_numberOfLines * m_revolutionsPerSecond)));
  hide();
}

void WaitingSpinnerWidget::setLineWidth(int width) {
  m_lineWidth = width;
  updateSize();
}

void WaitingSpinnerWidget::updateSize() {
  // Only the inner radius and bar length set the side: 2 × (10 + 10) = 40 px with the defaults.
  const int size = 2 * (m_innerRadius + m_lineLength);
  setFixedSize(size, size);
}

void WaitingSpinnerWidget::centre() {
  if (parentWidget() && m_centreOnParent)
    move(parentWidget()->width() / 2 - width() / 2, parentWidget()->height() / 2 - height() / 2);
}

void WaitingSpinnerWidget::start() {
  centre();
  show();
  if (parentWidget() && m_disableParentWhileSpinning) parentWidget()->setEnabled(false);
  // A second start() while the timer runs keeps the current position; m_counter is reset only when
  // the timer was stopped.
  if (!m_timer.isActive()) {
    m_timer.start();
    m_counter = 0;
  }
}

void WaitingSpinnerWidget::stop() {
  hide();
  if (parentWidget() && m_disableParentWhileSpinning) parentWidget()->setEnabled(true);
  if (m_timer.isActive()) {
    m_timer.stop();
    m_counter = 0;
  }
}

void WaitingSpinnerWidget::rotate() {
  if (++m_counter >= m_numberOfLines) m_counter = 0;
  update();
}

QColor WaitingSpinnerWidget::lineColor(int distance, int lines, double trailFadePercent,
                                       double minOpacityPercent, const QColor& color) {
  if (distance == 0) return color;
  const double minAlpha = minOpacityPercent / 100.0;
  // Example: 20 lines at 80 % fade give trail = ceil(19 × 0.8) = 16; bars further behind than that
  // get the minimum alpha.
  const int trail = static_cast<int>(std::ceil((lines - 1) * trailFadePercent / 100.0));
  QColor result = color;
  if (distance > trail) {
    result.setAlphaF(minAlpha);
    return result;
  }
  const double alpha = color.alphaF();
  // The fade is linear over trail + 1 steps: with alpha 1, a 10 % minimum and distance 8, 1 − 8 ×
  // 0.9 / 17 ≈ 0.58.
  const double faded = alpha - distance * (alpha - minAlpha) / (trail + 1);
  result.setAlphaF(qBound(0.0, faded, 1.0));
  return result;
}

void WaitingSpinnerWidget::paintEvent(QPaintEvent*) {
  centre();
  QPainter painter(this);
  painter.fillRect(rect(), Qt::transparent);
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (m_counter >= m_numberOfLines) m_counter = 0;
  painter.setPen(Qt::NoPen);
  for (int i = 0; i < m_numberOfLines; ++i) {
    painter.save();
    painter.translate(m_innerRadius + m_lineLength, m_innerRadius + m_lineLength);
    painter.rotate(360.0 * i / m_numberOfLines);
    painter.translate(m_innerRadius, 0);
    // The bar at index m_counter leads; with m_counter 3, bar 5 is 3 − 5 + 20 = 18 steps behind.
    int distance = m_counter - i;
    if (distance < 0) distance += m_numberOfLines;
    painter.setBrush(lineColorFor(distance));
    painter.drawRoundedRect(QRect(0, -(m_lineWidth / 2), m_lineLength, m_lineWidth), m_roundness,
                            m_roundness, Qt::RelativeSize);
    painter.restore();
  }
}

WaitingMessageBox::WaitingMessageBox(QWidget* parent) : QDialog(parent) {
  setFixedSize(250, 150);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setWindowOpacity(0.5);
  // The spinner centres itself on the box and disables the box while it spins.
  m_spinner = new WaitingSpinnerWidget(this, true, true);
  m_spinner->setColor(QColor(38, 137, 121, 255));
  m_spinner->setLineWidth(5);
  auto* layout = new QHBoxLayout;
  layout->addWidget(m_spinner, 0);
  setLayout(layout);
  // The box is disabled from here on; only accept() ends a modal run.
  m_spinner->start();
}

}  // namespace desk
