// CDvBasicButton: a centred text over a skin picture that changes while the
// pointer is over it, with shade lines on all four edges; reqClicked() on a
// left press.
#pragma once

#include <QString>

#include "SignonMgr_export.h"
#include "basewidgetkit/CDvBasicWidget.h"

class QHBoxLayout;
class QLabel;

// GUI thread only; owned by its Qt parent. 278 x 35 until the user sets
// another size.
class SIGNONMGR_EXPORT CDvBasicButton : public CDvBasicWidget {
  Q_OBJECT
 public:
  CDvBasicButton(const QString& text, QWidget* parent);
  ~CDvBasicButton() override;

  QString text() const { return m_text; }
  bool isHover() const { return m_hover; }

  // Pictures of the two looks.
  static const char kHoverSkin[];
  static const char kNormalSkin[];

 signals:
  // A left press, and a left double click once more.
  void reqClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_hover = false;
  QLabel* m_label = nullptr;
  QString m_text;
  QHBoxLayout* m_layout = nullptr;
};
