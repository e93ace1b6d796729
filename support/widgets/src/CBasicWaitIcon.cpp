/*
 * Implements a wait indicator: a label whose picture turns a quarter turn on each 200 ms tick
 * while the timer runs. stat() starts the timer and stop() halts it. Resizing rescales the stored
 * picture to the label. Each tick rotates that stored picture again and shows it, so after four
 * ticks the picture is back in its first orientation.
 */
#include "basewidgetkit/CBasicWaitIcon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QTransform>

// The timer has no Qt parent; it is held by m_timer and deleted with the widget.
CBasicWaitIcon::CBasicWaitIcon(QWidget* parent) : QWidget(parent), m_timer(new QTimer) {
  m_label = new QLabel;
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_label);
  setLayout(layout);
  m_timer->setInterval(200);
  connect(m_timer.get(), &QTimer::timeout, this, &CBasicWaitIcon::onTimeOutFunc);
  // The picture is loaded here but reaches the label only on the first tick.
  m_pixmap.load(":/ICON/wait.png");
}

CBasicWaitIcon::~CBasicWaitIcon() = default;

void CBasicWaitIcon::stat() { m_timer->start(); }

void CBasicWaitIcon::stop() { m_timer->stop(); }

bool CBasicWaitIcon::isTurning() const { return m_timer->isActive(); }

void CBasicWaitIcon::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A label of no size would scale the picture to nothing for good.
  if (m_label->size().isEmpty()) return;
  // The stored picture itself is replaced, so each resize scales the previous result, not the
  // original file.
  m_pixmap = m_pixmap.scaled(m_label->size(), Qt::KeepAspectRatio, Qt::FastTransformation);
}

void CBasicWaitIcon::onTimeOutFunc() {
  // Rotating the current picture rather than the original accumulates the turns: 90°, 180°, 270°,
  // then back to 0°.
  m_pixmap = m_pixmap.transformed(QTransform().rotate(90), Qt::SmoothTransformation);
  m_label->setPixmap(m_pixmap);
}
