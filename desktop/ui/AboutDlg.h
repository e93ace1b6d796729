// The about dialog: the plain-look frameless dialog with the program's
// version and three contact lines, painted by AboutConWgt. The main window
// makes a new one for every request (parented to itself, not modal).
#pragma once

#include <QStringList>
#include <QWidget>

#include "ui/FramelessDlg.h"

namespace desk {

class AboutConWgt : public QWidget {
  Q_OBJECT
 public:
  explicit AboutConWgt(QWidget* parent) : QWidget(parent) {}

  // The four lines as painted: "软件版本：<version>" and the contact lines.
  static QStringList lines();

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class AboutDlg : public FramelessDlg {
  Q_OBJECT
 public:
  explicit AboutDlg(QWidget* parent);
  AboutConWgt* content() const { return m_content; }

 private:
  AboutConWgt* m_content;
};

}  // namespace desk
