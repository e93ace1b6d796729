#include "signon/CheckNumBtn.h"

#include <QMouseEvent>

CheckNumBtn::CheckNumBtn(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFixedWidth(150);
  m_timer.setInterval(1000);
  connect(&m_timer, &dvcommon::ClockTimer::timeout, this, &CheckNumBtn::tmclick_st);
}

CheckNumBtn::~CheckNumBtn() = default;

void CheckNumBtn::startCountdown() {
  m_count = kCountdownSeconds;
  m_timer.start();
  setEnabled(false);
}

void CheckNumBtn::setErrorState() {
  m_timer.stop();
  setEnabled(true);
  setText(tr("错误，请重试"));
}

void CheckNumBtn::tmclick_st() {
  --m_count;
  if (m_count < 0) {
    // The countdown is over; the timer stops with it, so that no later tick
    // rewrites the text or enables the button behind the dialog's back.
    m_timer.stop();
    setEnabled(true);
    setText(tr("点击获取验证码"));
    return;
  }
  setText(tr("验证码已经发送 %1").arg(m_count));
}

void CheckNumBtn::mousePressEvent(QMouseEvent* event) { QAbstractButton::mousePressEvent(event); }
