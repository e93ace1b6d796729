// The verification-code button's whole countdown in real time (91 s).
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "signon/CheckNumBtn.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;

TEST(CheckNumBtnRealTime, ReenablesExactlyAtTheNinetyFirstTick) {
  CheckNumBtn button("点击获取验证码", nullptr);
  QStringList texts;
  QElapsedTimer clock;
  clock.start();
  button.startCountdown();
  QString last = button.text();
  qint64 enabledAt = -1;
  // Not before its 90 s; a loaded machine may run the ticks late.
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
