#include "core/GuiMessage.h"

#include <QMessageBox>
#include <QPushButton>

#include "dvcommon/GuiThread.h"

namespace desk {

void showMessageBox(const QString& title, const QString& text) {
  auto show = [title, text] {
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
    // The button reads as on every box of the desktop.
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    // Closing it never ends the program, also when it is the last window
    // shown (the main window in the tray).
    box.setAttribute(Qt::WA_QuitOnClose, false);
    box.exec();
  };
  if (dvcommon::onGuiThread()) {
    show();
  } else {
    dvcommon::postToGuiThread(show);
  }
}

}  // namespace desk
