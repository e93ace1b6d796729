/*
 * Makes the tray icon with a single menu action, which is re-emitted as reqClose, and only does so
 * where the system has a tray.
 */
#include "app/SysTray.h"

#include <QMenu>
#include <QWidget>

namespace desk {

CSysTray::CSysTray(QObject* parent) : QSystemTrayIcon(parent) {
  // Returning here leaves m_exitAction null, and isPresent() reports that.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  auto* window = qobject_cast<QWidget*>(parent);
  m_exitAction = new QAction(tr("&退出"), parent);
  auto* menu = new QMenu(window);
  menu->addAction(m_exitAction);
  setContextMenu(menu);
  setIcon(QIcon(QStringLiteral(":/Resources/Kelmoranet.png")));
  show();
  connect(m_exitAction, &QAction::triggered, this, &CSysTray::onCloseAction);
}

void CSysTray::onCloseAction() { emit reqClose(); }

}  // namespace desk
