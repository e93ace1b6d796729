// The bare operation under the desktop's start: a Qt program that shows one
// frameless 1100 x 740 window and runs its event loop (ends on SIGTERM).
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window(nullptr, Qt::FramelessWindowHint);
  window.setMinimumSize(1100, 740);
  window.show();
  return app.exec();
}
