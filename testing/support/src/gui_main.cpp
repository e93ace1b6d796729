// main() of the GUI test binaries: one QApplication (offscreen unless the
// environment names another platform) around GoogleTest. Its end waits for
// Qt's network thread, which web views start (dvcommon/QtNetworkThread.h).
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "dvcommon/QtNetworkThread.h"
#include "testsupport/wait.h"

namespace {
QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform reports every window's size hints as unsupported;
// that line says nothing about the code under test.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith("This plugin does not support propagateSizeHints")) return;
  g_defaultHandler(type, context, message);
}

// The forced end of the wait for Qt's network thread: a teardown under it
// would crash the program after its tests; the run fails instead, since a
// thread that does not end is a fault of its own.
[[noreturn]] void endWithNetworkThreadRunning() {
  std::fflush(stdout);
  std::fprintf(stderr,
               "gui_main: Qt's network thread (\"Qt bearer thread\") did not end within %d s "
               "at the program's end; the program ends without its teardown\n",
               testsupport::kEventWaitMs / 1000);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  g_defaultHandler = qInstallMessageHandler(messageHandler);
  QApplication app(argc, argv);
  // Before any test makes a network access manager (a web view does).
  if (!dvcommon::awaitQtNetworkThreadAtEnd(testsupport::kEventWait, endWithNetworkThreadRunning)) {
    std::fprintf(stderr, "gui_main: Qt's network thread runs before the tests begin\n");
    return EXIT_FAILURE;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
