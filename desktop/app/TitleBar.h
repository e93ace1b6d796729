// TitleBar: the 96-px band across the top of the main window with the
// product's background and logo.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

namespace desk {

class TitleBar : public QLabel {
  Q_OBJECT
 public:
  explicit TitleBar(QWidget* parent);

  // The command-line sign-on with a user name and a hub login token; true
  // when it signed on.
  bool commandLineLogin(const QString& user, const QString& token);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap m_background;
  QPixmap m_logo;
};

}  // namespace desk
