// CSysTray: the desktop's icon in the system tray, with the menu that ends
// the program. Where the system has no tray, nothing of it is made
// (isPresent() is false) and the main window's close button ends the
// program instead of hiding it. GUI thread only.
#pragma once

#include <QAction>
#include <QSystemTrayIcon>

namespace desk {

class CSysTray : public QSystemTrayIcon {
  Q_OBJECT
 public:
  // parent: the main window.
  explicit CSysTray(QObject* parent);

  bool isPresent() const { return m_exitAction != nullptr; }
  QAction* exitAction() const { return m_exitAction; }

 signals:
  void reqClose();

 public slots:
  void onCloseAction();

 private:
  QAction* m_exitAction = nullptr;
};

}  // namespace desk
