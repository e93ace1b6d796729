// main() of the GUI test binaries: one QApplication (offscreen unless the
// environment names another platform) around GoogleTest.
#include <QApplication>

#include <gtest/gtest.h>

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
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
