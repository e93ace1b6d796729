// The verification-code button's whole countdown in real time (91 s).
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "signon/CheckNumBtn.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;

TEST(CheckNumBtnRealTime, ReenablesExactlyAtTheNinetyFirstTick) {
  // A loaded machine runs the ticks late, never early. The ticks shown are
  // judged against the real time passed: at most 1.5 s a tick, and 2 s
  // besides for the tick under way. Late timers stay far within that; a
  // countdown of 2.3 s a tick falls behind it by its third tick.
  constexpr qint64 kMostMsPerTick = 1500;
  constexpr qint64 kSlackMs = 2000;
  CheckNumBtn button("点击获取验证码", nullptr);
  QStringList texts;
  QElapsedTimer clock;
  clock.start();
  button.startCountdown();
  QString last = button.text();
  qint64 enabledAt = -1;
  while (clock.elapsed() < 90000 + testsupport::kEventWaitMs) {
    QTest::qWait(50);
    if (button.text() != last) {
      last = button.text();
      texts << last;
    }
    if (button.isEnabled()) {
      enabledAt = clock.elapsed();
      break;
    }
    const qint64 now = clock.elapsed();
    ASSERT_LE(now, (texts.size() + 1) * kMostMsPerTick + kSlackMs)
        << texts.size() << " ticks after " << now << " ms; the last text: " << last.toStdString();
  }
  ASSERT_GE(enabledAt, 0) << "never enabled again";
  EXPECT_GE(enabledAt, 90500);
  ASSERT_EQ(texts.size(), 91);
  EXPECT_EQ(texts.first(), "验证码已经发送 89");
  EXPECT_EQ(texts.at(89), "验证码已经发送 0");
  EXPECT_EQ(texts.last(), "点击获取验证码");
  QTest::qWait(1500);
  EXPECT_EQ(button.text(), "点击获取验证码");
  EXPECT_TRUE(button.isEnabled());
}
