// CheckNumBtn: the button beside a phone-number field that requests an SMS
// verification code and then counts down 90 seconds before it can be
// pressed again.
#pragma once

#include <QPushButton>
#include <QString>

#include "SignonMgr_export.h"
#include "dvcommon/ClockTimer.h"

// GUI thread only; the countdown runs on the GUI thread's event loop, on a
// timer that follows dvcommon::clock() (tests run it in fake time).
// Ready (enabled, "点击获取验证码") -> counting (disabled, one tick a second,
// "验证码已经发送 N" from 89 down to 0) -> ready again at the 91st tick; or
// error (enabled, "错误，请重试") on setErrorState().
class SIGNONMGR_EXPORT CheckNumBtn : public QPushButton {
  Q_OBJECT
 public:
  // Seconds a countdown lasts.
  static constexpr int kCountdownSeconds = 90;

  // 150 pixels wide; the dialogs pass "点击获取验证码" and connect clicked()
  // to their request of a code.
  CheckNumBtn(const QString& text, QWidget* parent);
  ~CheckNumBtn() override;

  // Disables the button and (re)starts the countdown from 90; the text
  // changes at the first tick.
  void startCountdown();
  // Ends a countdown at once: enabled, "错误，请重试".
  void setErrorState();

  // Seconds left in the countdown.
  int count() const { return m_count; }
  bool isCounting() const { return m_timer.isActive(); }

 public slots:
  // One tick of the countdown.
  void tmclick_st();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  dvcommon::ClockTimer m_timer;
  int m_count = 0;
};
