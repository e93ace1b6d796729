// The kit's picture button, label, skin button, verification-code button
// and the titled frameless dialog, driven by real events; the countdown in
// fake time.
#include <QCoreApplication>
#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

#include "dvcommon/Clock.h"
#include "signon/CDvBasicButton.h"
#include "signon/CDvLabel.h"
#include "signon/CPushButton.h"
#include "signon/CheckNumBtn.h"
#include "signon/FramelessDlg.h"
#include "signon/KitLook.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;

namespace {

// Builds every picture name the push button switches between (plain, _hover and _pressed for
// close, min, max and restore), adds the field icons, and checks that each loads from the resource
// tree.
TEST(KitResources, PicturesResolveAtTheirPaths) {
  QStringList paths;
  for (const char* name : {"close", "min", "max", "restore"})
    for (const char* variant : {"", "_hover", "_pressed"})
      paths << QString(":/Image/SysButton/%1%2").arg(name, variant);
  for (const char* name : {"checknum", "phonenum", "user", "passwd1", "密码", "用户名"})
    paths << QString(":/Image/SysButton/") + QString::fromUtf8(name);
  for (const QString& path : paths) {
    // Loaded by name without extension, as the buttons do.
    EXPECT_FALSE(QPixmap(path).isNull()) << path.toStdString();
  }
  // The close picture is 30 by 30, the size given to the push button and to the dialog's close
  // button further down.
  EXPECT_EQ(QPixmap(":/Image/SysButton/close").size(), QSize(30, 30));
  EXPECT_FALSE(QPixmap(QString::fromUtf8(CDvBasicButton::kNormalSkin)).isNull());
  EXPECT_FALSE(QPixmap(QString::fromUtf8(CDvBasicButton::kHoverSkin)).isNull());
}

// A release at (40, 10) lies outside the 30-by-30 button, so it is ignored: clicked does not fire
// and the button stays Pressed, which lets the next press start over.
TEST(CPushButton, ClickNeedsPressAndReleaseInside) {
  CPushButton button;
  button.setImageName(":/Image/SysButton/close");
  button.resize(30, 30);
  QSignalSpy clicked(&button, &QAbstractButton::clicked);
  QSignalSpy pressed(&button, &QAbstractButton::pressed);

  hoverEnter(&button);
  EXPECT_EQ(button.state(), CPushButton::Hover);
  EXPECT_EQ(button.currentImagePath(), ":/Image/SysButton/close_hover");
  press(&button, QPoint(10, 10));
  EXPECT_EQ(button.state(), CPushButton::Pressed);
  EXPECT_EQ(button.currentImagePath(), ":/Image/SysButton/close_pressed");
  release(&button, QPoint(40, 10));  // outside: nothing changes
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_EQ(button.state(), CPushButton::Pressed);

  press(&button, QPoint(10, 10));
  // (29, 29) is the last pixel inside the 30-by-30 widget, so this release counts as inside:
  // clicked(false) fires once and the state returns to Normal.
  release(&button, QPoint(29, 29));
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_FALSE(clicked.at(0).at(0).toBool());
  EXPECT_EQ(button.state(), CPushButton::Normal);
  EXPECT_EQ(pressed.count(), 0);  // only clicked(false), no pressed/released

  release(&button, QPoint(10, 10));  // a release without a press
  EXPECT_EQ(clicked.count(), 1);
  // A right-button press and release must not click; only the left button does.
  press(&button, QPoint(10, 10), Qt::RightButton);
  release(&button, QPoint(10, 10), Qt::RightButton);
  EXPECT_EQ(clicked.count(), 1);
  hoverLeave(&button);
  EXPECT_EQ(button.state(), CPushButton::Normal);
}

// With no picture name the button paints nothing, so every pixel of the translucent render keeps
// alpha 0. Once a picture is set, hovering must paint its _hover variant.
TEST(CPushButton, PaintsItsPictureOrNothing) {
  CPushButton button;
  button.setAttribute(Qt::WA_TranslucentBackground);
  button.resize(30, 30);
  const QImage blank = render(&button);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(qAlpha(blank.pixel(x, y)), 0);
  button.setImageName(":/Image/SysButton/close");
  hoverEnter(&button);  // the red hover ground of the close picture
  // Pixel (4, 15) falls in the red ground of the close picture's hover variant. Red above 200 and
  // green below 60 show that this variant was drawn.
  const QRgb ground = render(&button).pixel(4, 15);
  EXPECT_GT(qRed(ground), 200);
  EXPECT_LT(qGreen(ground), 60);
}

// Unlike the push button, the label clicks on a release inside with any mouse button. The left
// release at x 70 is past the 60-pixel width and is ignored. The right release at (59, 19), the
// last inside pixel, emits reqClicked.
TEST(CDvLabel, ReleaseInsideOfAnyButtonClicks) {
  CDvLabel label;
  label.resize(60, 20);
  QSignalSpy clicked(&label, &CDvLabel::reqClicked);
  press(&label, QPoint(5, 5));
  release(&label, QPoint(70, 5));  // dragged out
  EXPECT_EQ(clicked.count(), 0);
  press(&label, QPoint(5, 5), Qt::RightButton);
  release(&label, QPoint(59, 19), Qt::RightButton);
  EXPECT_EQ(clicked.count(), 1);
}

// A plain QLabel with the same text, size and a red WindowText in every colour group is the
// reference: without an image the two renders must match pixel for pixel.
TEST(CDvLabel, EmptyImagePaintsLikeAPlainLabelAndImageCovers) {
  CDvLabel dvLabel;
  QLabel plain;
  for (QLabel* l : {static_cast<QLabel*>(&dvLabel), &plain}) {
    l->setText("标题");
    l->resize(80, 24);
  }
  dvLabel.setTextColor(Qt::red);
  QPalette pal = plain.palette();
  pal.setBrush(QPalette::All, QPalette::WindowText, QBrush(Qt::red));
  plain.setPalette(pal);
  EXPECT_EQ(render(&dvLabel), render(&plain));
  // setTextColor must reach the Inactive group too, not just the active one.
  EXPECT_EQ(dvLabel.palette().color(QPalette::Inactive, QPalette::WindowText), QColor(Qt::red));

  // An image path makes the label cover its area with the picture: the centre pixel (40, 12)
  // becomes opaque and bluer than it is red.
  dvLabel.setImagePath(":/DvSource/DvSkin2.0/显示列表按钮.png");
  const QImage covered = render(&dvLabel);
  EXPECT_EQ(qAlpha(covered.pixel(40, 12)), 255);
  EXPECT_GT(qBlue(covered.pixel(40, 12)), qRed(covered.pixel(40, 12)));  // the blue skin
}

TEST(CDvBasicButton, LeftPressesAndDoubleClicksEmit) {
  CDvBasicButton button("确定", nullptr);
  // The button is built at 278 by 35, with shading on all four sides and white text when disabled.
  EXPECT_EQ(button.size(), QSize(278, 35));
  EXPECT_EQ(button.shadeFlags(), DvType::DV_SHADE_TOP | DvType::DV_SHADE_BOTTOM |
                                     DvType::DV_SHADE_LEFT | DvType::DV_SHADE_RIGHT);
  EXPECT_EQ(button.palette().color(QPalette::Disabled, QPalette::ButtonText), QColor(Qt::white));
  QSignalSpy clicked(&button, &CDvBasicButton::reqClicked);
  // A right press and release emit nothing. The left double click then emits twice, as the
  // trailing comment says.
  press(&button, QPoint(10, 10), Qt::RightButton);
  release(&button, QPoint(10, 10), Qt::RightButton);
  EXPECT_EQ(clicked.count(), 0);
  doubleClick(&button, QPoint(10, 10));
  EXPECT_EQ(clicked.count(), 2);  // the first press and the double click
}

TEST(CDvBasicButton, HoverSwitchesTheSkinAndRepaintsOncePerChange) {
  CDvBasicButton button("确定", nullptr);
  button.show();
  // On a real X server paints come only once the window is mapped, and its
  // first exposure paints as well: count from after it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button, testsupport::kEventWaitMs));
  int paints = 0;
  // An event filter that only counts the paint events reaching the button and passes each one on
  // by returning false.
  struct Counter : QObject {
    int* n;
    explicit Counter(int* c) : n(c) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++*n;
      return false;
    }
  } counter(&paints);
  button.installEventFilter(&counter);
  // (139, 17) is the centre of the 278-by-35 button; it is sampled on the normal skin for
  // comparison after hovering.
  const QRgb normal = render(&button).pixel(139, 17);
  // Paints still pending from show and render are flushed before the counter is zeroed, so only
  // paints caused by hovering are counted.
  QApplication::processEvents();
  paints = 0;

  hoverEnter(&button);
  QApplication::processEvents();
  hoverEnter(&button);  // entering again without leaving changes nothing
  ASSERT_TRUE(waitFor([&] { return paints >= 1; }));
  QTest::qWait(100);  // time for a second paint, which must not come
  EXPECT_EQ(paints, 1);
  EXPECT_TRUE(button.isHover());
  EXPECT_NE(render(&button).pixel(139, 17), normal);

  hoverLeave(&button);
  // Leaving restores the normal skin, so the centre pixel matches the first sample again.
  EXPECT_FALSE(button.isHover());
  EXPECT_EQ(render(&button).pixel(139, 17), normal);
}

// Moves the fake clock on and runs the timer calls that it made due.
void advanceClock(dvcommon::FakeClock& fake, std::chrono::milliseconds by) {
  fake.advance(by);
  QCoreApplication::processEvents();
}

// With the fake clock installed through ScopedClock, only advanceClock moves the countdown.
// startCountdown disables the button and sets the count to 90 without touching the text.
TEST(CheckNumBtn, CountsDownNinetySecondsOfClockTimeThenStops) {
  using namespace std::chrono_literals;
  dvcommon::FakeClock fake;
  dvcommon::ScopedClock scoped(&fake);
  CheckNumBtn button("点击获取验证码", nullptr);
  EXPECT_EQ(button.width(), 150);
  button.startCountdown();
  EXPECT_FALSE(button.isEnabled());
  EXPECT_EQ(button.count(), 90);
  // 999 ms stays just short of the first one-second tick.
  advanceClock(fake, 999ms);
  EXPECT_EQ(button.text(), "点击获取验证码");  // unchanged until the first tick

  // One tick a second: 89 at 1 s down to 0 at 90 s, ready again at 91 s.
  advanceClock(fake, 1ms);
  // At second s the text reads 90 - s: 89 at s = 1, 0 at s = 90. The advance after the last check
  // reaches 91 s, where the button is enabled again with its first text.
  for (int second = 1; second <= 90; ++second) {
    ASSERT_EQ(button.text(), QString("验证码已经发送 %1").arg(90 - second))
        << "at " << second << " s";
    ASSERT_FALSE(button.isEnabled());
    advanceClock(fake, 1s);
  }
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(button.text(), "点击获取验证码");
  EXPECT_FALSE(button.isCounting());  // the timer ends with the countdown
  // 300 more seconds must change nothing, because the timer stopped with the countdown.
  advanceClock(fake, 300s);
  EXPECT_EQ(button.text(), "点击获取验证码");

  // Several seconds passing at once tick once each.
  button.startCountdown();
  // One 30-second advance yields 30 ticks, so the text shows 90 - 30 = 60.
  advanceClock(fake, 30s);
  EXPECT_EQ(button.text(), "验证码已经发送 60");
}

// setErrorState after one tick enables the button, shows the error text and stops the timer, so
// 120 more seconds leave the text alone.
TEST(CheckNumBtn, ErrorStateEndsCountdownForGood) {
  using namespace std::chrono_literals;
  dvcommon::FakeClock fake;
  dvcommon::ScopedClock scoped(&fake);
  CheckNumBtn button("点击获取验证码", nullptr);
  button.startCountdown();
  advanceClock(fake, 1s);
  button.setErrorState();
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(button.text(), "错误，请重试");
  EXPECT_FALSE(button.isCounting());
  advanceClock(fake, 120s);  // no later tick changes the text
  EXPECT_EQ(button.text(), "错误，请重试");
}

// Calls the tick slot tmclick_st directly, with no clock: 30 calls bring the count from 90 to 60.
// A second startCountdown resets it to 90, so the next tick shows 89.
TEST(CheckNumBtn, NewCountdownRestartsFromNinety) {
  CheckNumBtn button("点击获取验证码", nullptr);
  button.startCountdown();
  for (int i = 0; i < 30; ++i) button.tmclick_st();
  EXPECT_EQ(button.text(), "验证码已经发送 60");
  button.startCountdown();
  EXPECT_EQ(button.count(), 90);
  button.tmclick_st();
  EXPECT_EQ(button.text(), "验证码已经发送 89");
  QSignalSpy clicked(&button, &QAbstractButton::clicked);
  button.setErrorState();
  // After setErrorState a plain left click emits clicked once, as for any push button.
  QTest::mouseClick(&button, Qt::LeftButton);  // ordinary push button again
  EXPECT_EQ(clicked.count(), 1);
}

// The fixture resets the kit look to its default after each test, since the skin test installs its
// own look and later dialogs would otherwise pick it up.
class FramelessDlgTest : public ::testing::Test {
 protected:
  void TearDown() override { signonkit::setKitLook({}); }
};

TEST_F(FramelessDlgTest, BuildsTitleBarAndPlacesContentBelowIt) {
  // With 40 as the first argument, the content is placed from y 40, while the title bar itself
  // stays 32 high. Font, text colour, title, close button and icon are checked before anything is
  // shown.
  FramelessDlg dialog(40, "注册账号", nullptr);
  EXPECT_EQ(dialog.size(), QSize(400, 400));
  EXPECT_EQ(dialog.font().family(), "Microsoft YaHei");
  EXPECT_EQ(dialog.font().pointSize(), 11);
  EXPECT_EQ(dialog.font().weight(), QFont::Light);
  // On Linux the Windows UI family is drawn with the system's CJK font.
  EXPECT_TRUE(QFontInfo(dialog.font()).family().contains("CJK"))
      << QFontInfo(dialog.font()).family().toStdString();
  EXPECT_EQ(dialog.palette().color(QPalette::Active, QPalette::WindowText), QColor(100, 100, 100));
  EXPECT_EQ(dialog.titleLabel()->text(), "注册账号");
  EXPECT_EQ(dialog.titleLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));
  EXPECT_EQ(dialog.closeButton()->imageName(), ":/Image/SysButton/close");
  EXPECT_EQ(dialog.closeButton()->size(), QSize(30, 30));
  EXPECT_EQ(dialog.iconLabel()->size(), QSize(20, 20));

  // setContentWidget makes the child translucent and keeps it a child rather than a window.
  auto* content = new QWidget(&dialog);
  dialog.setContentWidget(content);
  EXPECT_TRUE(content->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(content->isWindow());
  dialog.setFixedSize(420, 300);
  dialog.show();
  // Layout runs through events after show, so the test waits until the content fills the full
  // 420-pixel width and 300 - 40 = 260 pixels of height.
  ASSERT_TRUE(waitFor([&] { return content->geometry() == QRect(0, 40, 420, 260); }));
  EXPECT_EQ(dialog.titleBar()->geometry(), QRect(0, 0, 420, 32));  // its fixed height holds
}

// Clicking the close button hides the dialog and emits rejected exactly once.
TEST_F(FramelessDlgTest, CloseButtonClosesRejected) {
  FramelessDlg dialog(30, "", nullptr);
  dialog.show();
  QSignalSpy rejected(&dialog, &QDialog::rejected);
  QTest::mouseClick(dialog.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(rejected.count(), 1);
}

TEST_F(FramelessDlgTest, SkinShowsInTitleBandOnlyAndIconFromLook) {
  // Writes an 8-by-8 red PNG into a temporary folder and installs it as the skin, with the user
  // picture as icon and the third look field left empty.
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QTemporaryDir folder;
  const QString skin = folder.filePath("skin.png");
  ASSERT_TRUE(red.save(skin));
  signonkit::setKitLook({skin, ":/Image/SysButton/user", ""});
  FramelessDlg dialog(30, "标题", nullptr);
  EXPECT_EQ(dialog.iconLabel()->imagePath(), ":/Image/SysButton/user");
  dialog.show();
  const QImage image = render(&dialog);
  // The red skin appears only in the title band at the top, so (200, 5) is red while body pixels
  // stay white, even 3 pixels from the left edge.
  EXPECT_EQ(image.pixel(200, 5), qRgb(255, 0, 0));        // title band
  EXPECT_EQ(image.pixel(200, 200), qRgb(255, 255, 255));  // body
  EXPECT_EQ(image.pixel(3, 200), qRgb(255, 255, 255));    // white down to the edge
}

}  // namespace
