// CBasicButton: a painted rounded button with a centred text, two colour
// styles, hover and selected looks and an attached id.
#pragma once

#include <QString>
#include <QWidget>

#include <utility>

#include "BaseWidgetKit_export.h"

class QLabel;
class QPainter;

// GUI thread only; owned by its Qt parent.
class BASEWIDGETKIT_EXPORT CBasicButton : public QWidget {
  Q_OBJECT
 public:
  // Style 0 paints the light "schola" look, 1 the dark "forgeon" look, any
  // other value the outline only.
  CBasicButton(QString text, QWidget* parent, int style);
  ~CBasicButton() override;

  // The text shown centred on the button.
  void setText(QString text);
  QString getText() const { return m_text; }

  // Free text carried by the button (the grid keeps the item id here).
  void setUserData(QString data) { m_userData = std::move(data); }
  QString getUserData() const { return m_userData; }

  // Sets the hover look and repaints.
  void setHover(bool hover);
  // Clears hover and sets the selected look to `selected`, repainting. Hides
  // QWidget::setFocus on purpose: the button takes no keyboard focus.
  void setFocus(bool selected);

  bool isHover() const { return m_hover; }
  bool isSelected() const { return m_focus; }
  int style() const { return m_style; }

 signals:
  // Emitted on every mouse press (any button), the pointer first.
  void reqClicked(void* button);
  void reqClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void createWidget();
  void createLayout();
  void scholaPainter(QPainter& painter);
  void forgeonPainter(QPainter& painter);

  bool m_hover = false;
  bool m_focus = false;
  QString m_text;
  QLabel* m_label = nullptr;
  QString m_userData;
  int m_style = 0;
};
