// The shaded widget, the painted button and the grid chooser, driven with
// real mouse and hover events.
#include <QGridLayout>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "basewidgetkit/CBasicButton.h"
#include "basewidgetkit/CDvBasicWidget.h"
#include "basewidgetkit/CGridContentWidget.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;

namespace {

QImage shaded(QFlags<DvType::DV_SHADE_TYPE> flags) {
  CDvBasicWidget w(nullptr, flags);
  w.setAttribute(Qt::WA_TranslucentBackground);
  w.resize(40, 20);
  return render(&w);
}

TEST(ShadedWidget, EdgesAreDrawnOnlyForTheirFlags) {
  const QImage none = shaded({});
  const QImage all = shaded(DvType::DV_SHADE_TOP | DvType::DV_SHADE_BOTTOM | DvType::DV_SHADE_LEFT |
                            DvType::DV_SHADE_RIGHT);
  const QImage bottom = shaded(DvType::DV_SHADE_BOTTOM);
  // Mid-points of the four edges.
  for (QPoint p : {QPoint(20, 0), QPoint(20, 19), QPoint(0, 10), QPoint(39, 10)}) {
    EXPECT_EQ(qAlpha(none.pixel(p)), 0) << p.x() << "," << p.y();
    EXPECT_GT(qAlpha(all.pixel(p)), 0) << p.x() << "," << p.y();
  }
  EXPECT_GT(qAlpha(bottom.pixel(20, 19)), 0);
  EXPECT_EQ(qAlpha(bottom.pixel(20, 0)), 0);
  EXPECT_EQ(qAlpha(bottom.pixel(0, 10)), 0);
  EXPECT_EQ(qAlpha(bottom.pixel(20, 10)), 0);  // the middle stays empty
}

TEST(ShadedWidget, LaterEdgeRepaintsEarlierOnesWithItsGradient) {
  const QImage top = shaded(DvType::DV_SHADE_TOP);
  const QImage topBottom = shaded(DvType::DV_SHADE_TOP | DvType::DV_SHADE_BOTTOM);
  const QColor dark(47, 53, 55);
  auto distance = [&](QRgb p) {
    return std::abs(qRed(p) - dark.red()) + std::abs(qGreen(p) - dark.green()) +
           std::abs(qBlue(p) - dark.blue());
  };
  // The bottom line lies past its gradient's end: the dark end colour.
  EXPECT_LE(distance(topBottom.pixel(20, 19)), 3);
  // Alone, the top line lies inside its own gradient (gray into dark); with
  // the bottom flag the path is drawn once more in the bottom's gradient:
  // the top line becomes darker and more opaque.
  EXPECT_GT(distance(top.pixel(20, 0)), 30);
  EXPECT_LT(distance(topBottom.pixel(20, 0)), distance(top.pixel(20, 0)));
  EXPECT_GT(qAlpha(topBottom.pixel(20, 0)), qAlpha(top.pixel(20, 0)));
}

TEST(BasicButton, PressSelectsAndEmitsPointerThenPlainSignal) {
  CBasicButton button("甲", nullptr, 0);
  button.resize(130, 35);
  QList<QString> order;
  QObject::connect(&button, qOverload<void*>(&CBasicButton::reqClicked), [&](void* b) {
    EXPECT_EQ(b, &button);
    order << "pointer";
  });
  QObject::connect(&button, qOverload<>(&CBasicButton::reqClicked), [&] { order << "plain"; });
  hoverEnter(&button);
  EXPECT_TRUE(button.isHover());
  press(&button, QPoint(10, 10), Qt::RightButton);  // any button counts
  EXPECT_EQ(order, (QList<QString>{"pointer", "plain"}));
  EXPECT_FALSE(button.isHover());
  EXPECT_TRUE(button.isSelected());
  release(&button, QPoint(10, 10), Qt::RightButton);
  EXPECT_TRUE(button.isSelected());  // stays selected until setFocus(false)
  button.setHover(true);
  button.setFocus(false);
  EXPECT_FALSE(button.isHover());
  EXPECT_FALSE(button.isSelected());
  hoverEnter(&button);
  hoverLeave(&button);
  EXPECT_FALSE(button.isHover());
}

// The colour at the button's centre for a style and state.
QRgb centreColour(int style, bool hover, bool selected) {
  CBasicButton button("", nullptr, style);
  button.setAttribute(Qt::WA_TranslucentBackground);
  button.resize(130, 35);
  button.setFocus(selected);
  if (hover) button.setHover(true);
  return render(&button).pixel(65, 17);
}

TEST(BasicButton, BrushFollowsStyleAndStateWithHoverWinning) {
  struct Case {
    int style;
    bool hover, selected;
    QRgb expected;  // 0: transparent
  } cases[] = {
      {1, true, false, qRgb(153, 153, 153)},
      {1, true, true, qRgb(153, 153, 153)},  // hover wins over selected
      {1, false, true, qRgb(41, 130, 198)},
      {0, false, true, qRgb(16, 178, 254)},
      {2, false, false, 0},  // outline only
      {2, true, true, 0},
  };
  for (const Case& c : cases) {
    const QRgb got = centreColour(c.style, c.hover, c.selected);
    if (c.expected == 0)
      EXPECT_EQ(qAlpha(got), 0) << "style " << c.style;
    else
      EXPECT_EQ(got, c.expected) << "style " << c.style << " hover " << c.hover;
  }
  // Style 0 unselected is a gradient: neither of the solid colours.
  const QRgb plain = centreColour(0, false, false);
  EXPECT_EQ(qAlpha(plain), 255);
  EXPECT_NE(plain, qRgb(16, 178, 254));
  // The outline of a style-2 button is drawn.
  CBasicButton outline("", nullptr, 2);
  outline.setAttribute(Qt::WA_TranslucentBackground);
  outline.resize(130, 35);
  EXPECT_GT(qAlpha(render(&outline).pixel(65, 2)), 0);
}

QList<DvCommonName> items(int n) {
  QList<DvCommonName> list;
  for (int i = 0; i < n; ++i)
    list << DvCommonName(i, QString("名称%1").arg(i), QString("id%1").arg(i));
  return list;
}

TEST(GridContentWidget, PlacesButtonsRowByRow) {
  struct Case {
    int count, columns;
    QList<QPoint> cells;  // (row, column) per button
  } cases[] = {
      {5, 3, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}},
      {3, 0, {{1, 0}, {2, 0}, {3, 0}}},  // no columns: a row each, from row 1
      {2, 1, {{0, 0}, {1, 0}}},
      {0, 3, {}},
  };
  for (const Case& c : cases) {
    CGridContentWidget grid(items(c.count), c.columns, 1, nullptr);
    ASSERT_EQ(grid.buttons().size(), c.count);
    ASSERT_EQ(grid.layout(), grid.gridLayout());
    for (int i = 0; i < c.count; ++i) {
      CBasicButton* button = grid.buttons().at(i);
      int row, column, rowSpan, columnSpan;
      grid.gridLayout()->getItemPosition(grid.gridLayout()->indexOf(button), &row, &column,
                                         &rowSpan, &columnSpan);
      EXPECT_EQ(QPoint(row, column), c.cells.at(i)) << c.count << "/" << c.columns << " #" << i;
      EXPECT_EQ(button->size(), QSize(130, 35));
      EXPECT_EQ(button->getText(), QString("名称%1").arg(i));
      EXPECT_EQ(button->getUserData(), QString("id%1").arg(i));
      EXPECT_EQ(button->style(), 1);
    }
  }
}

TEST(GridContentWidget, ClickChoosesOneItemAndReportsItsId) {
  CGridContentWidget grid(items(4), 2, 0, nullptr);
  grid.show();
  QSignalSpy chosen(&grid, &CGridContentWidget::reqItemClicked);
  const QList<CBasicButton*>& b = grid.buttons();

  QTest::mouseClick(b[1], Qt::LeftButton);
  QTest::mouseClick(b[2], Qt::LeftButton);
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_EQ(chosen.at(1).at(0).toString(), "id2");
  EXPECT_FALSE(b[1]->isSelected());
  EXPECT_TRUE(b[2]->isSelected());
  EXPECT_EQ(grid.currId(), "id2");

  QTest::mouseClick(b[2], Qt::LeftButton);  // again: emitted again
  ASSERT_EQ(chosen.count(), 3);
  EXPECT_EQ(chosen.at(2).at(0).toString(), "id2");
  EXPECT_TRUE(b[2]->isSelected());
}

TEST(GridContentWidget, SetCurrIdSelectsFirstMatchOrClearsAll) {
  QList<DvCommonName> list = items(4);
  list[3].id = "id1";  // a second item with the same id
  CGridContentWidget grid(list, 2, 1, nullptr);
  QSignalSpy chosen(&grid, &CGridContentWidget::reqItemClicked);
  const QList<CBasicButton*>& b = grid.buttons();
  b[0]->setFocus(true);
  b[3]->setFocus(true);

  EXPECT_TRUE(grid.setCurrId("id1"));
  EXPECT_FALSE(b[0]->isSelected());
  EXPECT_TRUE(b[1]->isSelected());
  EXPECT_TRUE(b[3]->isSelected());  // buttons after the match are left alone
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).toString(), "id1");
  EXPECT_EQ(grid.currId(), "id1");

  EXPECT_FALSE(grid.setCurrId("nobody"));
  for (CBasicButton* button : b) EXPECT_FALSE(button->isSelected());
  EXPECT_EQ(chosen.count(), 1);  // nothing emitted
  EXPECT_EQ(grid.currId(), "id1");
}

}  // namespace
