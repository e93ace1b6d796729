#include "core/GuiMessage.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace desk {

void showMessageBox(const QString& title, const QString& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  auto show = [title, text] {
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
    // Closing it never ends the program, also when it is the last window
    // shown (the main window in the tray).
    box.setAttribute(Qt::WA_QuitOnClose, false);
    box.exec();
  };
  if (QThread::currentThread() == app->thread()) {
    show();
  } else {
    QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
  }
}

}  // namespace desk
