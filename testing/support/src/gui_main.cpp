// main() of the GUI test binaries: one QApplication (offscreen unless the
// environment names another platform) around GoogleTest. Its end waits for
// Qt's network thread, which web views start (dvcommon/QtNetworkThread.h).
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/qt_network_end.h"

namespace {
QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform reports every window's size hints as unsupported;
// that line says nothing about the code under test.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith("This plugin does not support propagateSizeHints")) return;
  g_defaultHandler(type, context, message);
}
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  g_defaultHandler = qInstallMessageHandler(messageHandler);
  QApplication app(argc, argv);
  // Before any test makes a network access manager (a web view does).
  if (!testsupport::AwaitQtNetworkThreadAtEnd("gui_main")) return EXIT_FAILURE;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
