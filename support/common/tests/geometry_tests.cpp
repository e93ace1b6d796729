// Map-sheet geometry of CDvCommon: point lists, block grids and the sheets
// that blocks touch.
#include <gtest/gtest.h>

#include "dvcommon/DvCommon.h"

#include <cmath>
#include <limits>
#include <vector>

namespace {

CDvCommon& common() { return *CDvCommon::GetSinglePton(); }

// ptTransfer splits the text at '|' into an x half and a y half, each split at ';'. For example,
// "1.5;2;x" appends 1.5, 2 and 0 after the 9, and "3;;-4e2" appends 3, 0 for the empty field, and
// -400.
TEST(CommonGeometry, PtTransferAppendsBothHalves) {
  QList<double> xs{9.0};
  QList<double> ys;
  common().ptTransfer(xs, ys, "1.5;2;x|3;;-4e2");
  EXPECT_EQ(xs, (QList<double>{9.0, 1.5, 2.0, 0.0}));  // appended to; a non-number gives 0
  EXPECT_EQ(ys, (QList<double>{3.0, 0.0, -400.0}));

  QList<double> onlyX, noY;
  common().ptTransfer(onlyX, noY, "1;2");  // no '|': no y half, no harm
  EXPECT_EQ(onlyX, (QList<double>{1.0, 2.0}));
  EXPECT_TRUE(noY.isEmpty());
}

TEST(CommonGeometry, CalBlockAlignsTheGridToTheBlockSize) {
  struct Case {
    const char* what;
    float x, y, width, height, bw, bh;
    // Each inner vector is one grid row, flattened as x,y pairs of block origins: {10, 0, 20, 0}
    // is two blocks at y 0.
    std::vector<std::vector<float>> rows;
  };
  const Case cases[] = {
      {"x off the grid adds a column", 10.5f, 0, 20, 10, 10, 10, {{10, 0, 20, 0, 30, 0}}},
      {"x on the grid", 10, 0, 20, 10, 10, 10, {{10, 0, 20, 0}}},
      {"two rows", 0, 5, 10, 10, 10, 10, {{0, 0}, {0, 10}}},
      {"partial block rounds up", 0, 0, 25, 5, 10, 10, {{0, 0, 10, 0, 20, 0}}},
      {"negative x truncates toward zero", -15, 0, 10, 10, 10, 10, {{-10, 0}}},
      {"no height, no rows", 0, 0, 10, 0, 10, 10, {}},
      {"block width 0: nothing", 0, 0, 10, 10, 0, 10, {}},
      {"negative block height: nothing", 0, 0, 10, 10, 10, -1, {}},
      {"NaN block size: nothing", 0, 0, 10, 10, std::numeric_limits<float>::quiet_NaN(), 10, {}},
      {"grid too large to hold: nothing", 0, 0, 1e30f, 1e30f, 1e-6f, 1e-6f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeded with {-1} so that a call which cleared the output instead of appending to it would
    // fail.
    std::vector<std::vector<float>> rows{{-1}};  // rows are appended, not cleared
    common().calBlock(rows, c.x, c.y, c.width, c.height, c.bw, c.bh);
    std::vector<std::vector<float>> expected{{-1}};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(rows, expected);
  }
}

// A block gets a sheet's id for each corner lying strictly inside that sheet. The spanning block's
// corners (5,5), (15,5) and (5,15) fall in sheets 1, 2 and 3; its corner (15,15) falls in none.
TEST(CommonGeometry, BlockUserRelationCountsCornersStrictlyInside) {
  const std::vector<SheetScope> sheets = {
      {0, 10, 10, 0, 1},   // x 0..10, y 0..10
      {10, 20, 10, 0, 2},  // x 10..20
      {0, 10, 20, 10, 3},  // y 10..20
  };
  Block inFirst;
  inFirst.value = 77;
  inFirst.x1 = 1, inFirst.y1 = 1, inFirst.x2 = 2, inFirst.y2 = 2;
  Block spanning;
  spanning.x1 = 5, spanning.y1 = 5, spanning.x2 = 15, spanning.y2 = 15;
  Block onBorders;  // every corner on a sheet border: in none
  onBorders.x1 = 0, onBorders.y1 = 0, onBorders.x2 = 10, onBorders.y2 = 10;
  Block known;
  known.x1 = 1, known.y1 = 1, known.x2 = 2, known.y2 = 2;
  // The ids are merged into a std::set, so an id already held appears once and an unrelated one
  // (9) stays.
  known.sheetIds = {1, 9};
  std::vector<Block> blocks = {inFirst, spanning, onBorders, known};

  common().blockUserRelation(sheets, blocks);
  EXPECT_EQ(blocks[0].sheetIds, (std::set<int>{1}));
  EXPECT_EQ(blocks[0].value, 77);  // not the library's to touch
  EXPECT_EQ(blocks[1].sheetIds, (std::set<int>{1, 2, 3}));
  EXPECT_TRUE(blocks[2].sheetIds.empty());
  EXPECT_EQ(blocks[3].sheetIds, (std::set<int>{1, 9}));  // kept once

  // An empty block list is a valid input and stays empty.
  std::vector<Block> none;
  common().blockUserRelation(sheets, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
