// A GUI test program on the GUI test main (gui_main.cpp) for
// gui_main_end_test.cc: its one test makes a network access manager, as a
// web view does, so that Qt's network thread runs at the program's end.
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

#include "dvcommon/QtNetworkThread.h"

namespace {

TEST(GuiNetworkChild, ANetworkAccessManagerStartsQtsNetworkThread) {
  QNetworkAccessManager manager;
  EXPECT_TRUE(dvcommon::qtNetworkThreadRuns());
}

}  // namespace
