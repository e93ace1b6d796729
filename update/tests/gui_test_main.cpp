// main() of the updater's in-process tests: one QApplication (offscreen
// unless the environment names another platform) around GoogleTest.
#include <QApplication>

#include <gtest/gtest.h>

#include "releasewatch/logger.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Lines the parts log go to update.log in the test's folder.
  release_watch::Logger::useUpdaterLogFile();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
