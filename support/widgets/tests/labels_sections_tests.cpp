// The clickable label, the icon group, the expandable section, the wait
// icon and the tool button, with the kit's compiled pictures.
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "basewidgetkit/CBasicBtnGroup.h"
#include "basewidgetkit/CBasicExpandWidget.h"
#include "basewidgetkit/CBasicLabel.h"
#include "basewidgetkit/CBasicWaitIcon.h"
#include "basewidgetkit/CDvBasicToolButton.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;

namespace {

// The expand widget loads the first two pictures and the wait icon the third. The wait picture is
// 32 x 32, which matches the size the wait-icon test gives its widget.
TEST(KitResources, PicturesResolveAtTheirPaths) {
  for (const char* path : {":/ICON/说明.png", ":/ICON/说明_展开.png", ":/ICON/wait.png"}) {
    const QImage image(QString::fromUtf8(path));
    EXPECT_FALSE(image.isNull()) << path;
  }
  EXPECT_EQ(QImage(":/ICON/wait.png").size(), QSize(32, 32));
}

// The signals arrive in the order the label emits them: plain first, then the user data, then the
// label itself.
TEST(BasicLabel, ReleaseInsideEmitsThreeSignalsInOrder) {
  CBasicLabel label(nullptr);
  label.resize(50, 20);
  label.setData(QVariant("u1"), Qt::UserRole);
  QStringList order;
  QObject::connect(&label, qOverload<>(&CBasicLabel::reqClicked), [&] { order << "plain"; });
  QObject::connect(&label, qOverload<QVariant>(&CBasicLabel::reqClicked),
                   [&](QVariant v) { order << "data:" + v.toString(); });
  QObject::connect(&label, qOverload<CBasicLabel*>(&CBasicLabel::reqClicked),
                   [&](CBasicLabel* l) { order << (l == &label ? "self" : "other"); });
  press(&label, QPoint(5, 5));
  // For a 50 x 20 label, (49, 19) is the last pixel inside rect(), so it counts as a click.
  release(&label, QPoint(49, 19));  // the edge counts as inside
  EXPECT_EQ(order, (QStringList{"plain", "data:u1", "self"}));

  order.clear();
  press(&label, QPoint(5, 5));
  // x = 50 is one past the right edge, so the release is outside and nothing is emitted.
  release(&label, QPoint(50, 5));  // dragged out
  EXPECT_TRUE(order.isEmpty());
}

// Role 0 is passed to each setter to show that only Qt::UserRole stores anything. Reads for other
// roles return an invalid QVariant.
TEST(BasicLabel, OnlyTheUserRoleStoresData) {
  CBasicLabel label(nullptr);
  label.setData(QVariant(7), Qt::UserRole);
  label.setData(QVariant(9), 0);
  EXPECT_EQ(label.getData(Qt::UserRole).toInt(), 7);
  EXPECT_FALSE(label.getData(0).isValid());

  const QList<QVariant> values{1, "b"};
  label.setDatas(values, 0);
  EXPECT_TRUE(label.getDatas().isEmpty());
  label.setDatas(values, Qt::UserRole);
  EXPECT_EQ(label.getDatas(), values);

  const CBasicLabel::ScoreMap scores{{1, 0.5f}, {2, 1.5f}};
  label.setDatas(scores, Qt::UserRole);
  EXPECT_EQ(label.getScoreMap(), scores);

  // Entering the label switches the cursor to the closed hand.
  hoverEnter(&label);
  EXPECT_EQ(label.cursor().shape(), Qt::ClosedHandCursor);
}

// The three items are an enabled picture, another enabled picture and a disabled one. Clicks must
// come back as the item's value, not its position.
TEST(BasicBtnGroup, ClickReportsItemValueAndCustomData) {
  QList<BtnItemInfo> list{{":/ICON/wait.png", "一", true, 10},
                          {":/ICON/说明.png", "二", true, 20},
                          {":/ICON/wait.png", "三", false, 30}};
  CBasicBtnGroup group(list, nullptr);
  group.show();
  ASSERT_EQ(group.labels().size(), 3);
  EXPECT_EQ(group.labels()[1]->toolTip(), "二");
  EXPECT_FALSE(group.labels()[1]->pixmap(Qt::ReturnByValue).isNull());
  QSignalSpy clicked(&group, &CBasicBtnGroup::reqClicked);

  QTest::mouseClick(group.labels()[1], Qt::LeftButton);
  ASSERT_EQ(clicked.count(), 1);
  // The second label maps to index 1, whose value is 20.
  EXPECT_EQ(clicked.at(0).at(0).toInt(), 20);
  // No custom data has been set yet, and an empty QVariant converts to an empty string.
  EXPECT_EQ(clicked.at(0).at(1).toString(), "");  // the initial custom data

  // The role-0 call is ignored, so the next click carries "set".
  group.setCustomData("ignored", 0);
  group.setCustomData("set", Qt::UserRole);
  QTest::mouseClick(group.labels()[1], Qt::LeftButton);
  ASSERT_EQ(clicked.count(), 2);
  EXPECT_EQ(clicked.at(1).at(1).toString(), "set");

  // The third item is disabled, so its label receives no mouse events and the count stays at 2.
  QTest::mouseClick(group.labels()[2], Qt::LeftButton);  // disabled item
  EXPECT_EQ(clicked.count(), 2);
}

// Clicking the icon twice opens and then folds the section, and the icon picture follows each
// change.
TEST(BasicExpandWidget, IconClicksFoldContentInAndOut) {
  CBasicExpandWidget section("标题", nullptr);
  auto* layout = new QVBoxLayout;
  layout->addWidget(new QLabel("内容"));
  section.setContentLayout(layout);
  // setContentLayout zeroes the margins of the layout it is given.
  EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
  section.show();
  const QImage folded = section.iconLabel()->pixmap(Qt::ReturnByValue).toImage();
  EXPECT_FALSE(folded.isNull());
  EXPECT_FALSE(section.contentWidget()->isVisible());

  QTest::mouseClick(section.iconLabel(), Qt::LeftButton);
  EXPECT_TRUE(section.isExpanded());
  EXPECT_TRUE(section.contentWidget()->isVisible());
  const QImage open = section.iconLabel()->pixmap(Qt::ReturnByValue).toImage();
  // The shown pixmap is compared with the open picture from the resources, converted to the same
  // image format first.
  EXPECT_EQ(open, QImage(QString::fromUtf8(":/ICON/说明_展开.png")).convertToFormat(open.format()));
  EXPECT_NE(open, folded);

  section.setExpanded(true);  // already open: nothing visible changes
  EXPECT_TRUE(section.contentWidget()->isVisible());
  EXPECT_EQ(section.iconLabel()->pixmap(Qt::ReturnByValue).toImage(), open);

  QTest::mouseClick(section.iconLabel(), Qt::LeftButton);
  EXPECT_FALSE(section.isExpanded());
  EXPECT_FALSE(section.contentWidget()->isVisible());
  // Folding again restores exactly the picture the section started with.
  EXPECT_EQ(section.iconLabel()->pixmap(Qt::ReturnByValue).toImage(), folded);
}

TEST(BasicWaitIcon, TurnsAQuarterPerTickAndIsBackAfterFour) {
  CBasicWaitIcon icon;
  icon.resize(32, 32);
  icon.show();
  // The test waits for the stored picture to be loaded and scaled to the shown 32 x 32 widget
  // before taking it as the start.
  ASSERT_TRUE(waitFor([&] { return !icon.pixmap().isNull(); }));
  const QImage start = icon.pixmap().toImage();

  icon.stat();
  EXPECT_TRUE(icon.isTurning());
  // The real 200 ms timer turns the picture.
  ASSERT_TRUE(waitFor([&] { return icon.pixmap().toImage() != start; }));
  icon.stop();
  EXPECT_FALSE(icon.isTurning());

  // Four quarter turns bring the same picture back.
  QImage current = icon.pixmap().toImage();
  int turns = 0;
  // After the timer stops, at most four direct ticks return the picture to its start, since each
  // tick adds a quarter turn.
  while (current != start && turns < 4) {
    // Calling the slot by name works because it is a Qt slot known to the meta-object system.
    QMetaObject::invokeMethod(&icon, "onTimeOutFunc");
    current = icon.pixmap().toImage();
    ++turns;
  }
  EXPECT_EQ(current, start);
  // Four more ticks make one full turn and must land on the start picture again.
  for (int i = 0; i < 4; ++i) QMetaObject::invokeMethod(&icon, "onTimeOutFunc");
  EXPECT_EQ(icon.pixmap().toImage(), start);
  EXPECT_FALSE(icon.findChild<QLabel*>()->pixmap(Qt::ReturnByValue).isNull());
}

// This button has both an icon and text. The test covers its text-label size, left-button presses,
// press stickiness and the hover background.
TEST(DvBasicToolButton, LeftPressOnActiveButtonPressesAndEmits) {
  CDvBasicToolButton button(":/ICON/wait.png", "工具", nullptr);
  button.resize(120, 40);
  button.show();
  ASSERT_TRUE(button.iconLabel() && button.textLabel());
  // The text label's height is 70 % of 40, truncated to 28.
  EXPECT_EQ(button.textLabel()->size(), QSize(120, 28));  // 70 % of the height
  QSignalSpy parent(&button, &CDvBasicToolButton::reqParent);
  QSignalSpy clicked(&button, &CDvBasicToolButton::clicked);

  // A right press is ignored, so neither signal fires and the button stays unpressed.
  press(&button, QPoint(5, 5), Qt::RightButton);
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_FALSE(button.isPressed());

  press(&button, QPoint(5, 5));
  release(&button, QPoint(5, 5));
  EXPECT_EQ(parent.count(), 1);
  EXPECT_EQ(parent.at(0).at(0).value<void*>(), &button);
  EXPECT_EQ(clicked.count(), 1);
  // The release handler does nothing, so the button stays pressed until setPress(false).
  EXPECT_TRUE(button.isPressed());  // a release does not unpress
  button.setPress(false);
  EXPECT_FALSE(button.isPressed());

  hoverEnter(&button);
  EXPECT_TRUE(button.isOver());
  // The hover background: the gradient's middle colour at the centre.
  const QRgb centre = render(&button).pixel(60, 20);
  // At the centre, the diagonal hover gradient is near its middle stop, whose green is 172.
  EXPECT_NEAR(qGreen(centre), 172, 25);
  hoverLeave(&button);
  EXPECT_FALSE(button.isOver());
}

// A text-only button has no icon label. The test checks the text margins and that an inactive
// button ignores presses.
TEST(DvBasicToolButton, InactiveButtonIgnoresPressesAndGreysItsText) {
  CDvBasicToolButton button("文字", nullptr);
  button.resize(80, 30);
  ASSERT_EQ(button.iconLabel(), nullptr);
  EXPECT_EQ(button.textLabel()->contentsMargins(), QMargins(10, 0, 10, 0));
  // setIcon only stores the path when there is no icon label to update.
  button.setIcon(":/ICON/wait.png");  // no icon label: no harm
  button.setActive(false);
  QSignalSpy clicked(&button, &CDvBasicToolButton::clicked);
  press(&button, QPoint(5, 5));
  EXPECT_EQ(clicked.count(), 0);
  EXPECT_FALSE(button.isPressed());
  // Rendering runs paintEvent, which sets the grey style sheet on an inactive button.
  render(&button);
  EXPECT_EQ(button.textLabel()->styleSheet(), "color:grey;");
  button.setActive(true);
  render(&button);
  // Making the button active again does not take the grey away.
  EXPECT_EQ(button.textLabel()->styleSheet(), "color:grey;");  // for good
  button.hideText(true);
  // hideText hides the text label instead of removing it.
  EXPECT_TRUE(button.textLabel()->isHidden());
}

}  // namespace
