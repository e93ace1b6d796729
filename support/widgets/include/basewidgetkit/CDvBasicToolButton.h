// CDvBasicToolButton: a tool button of icon and text in three layouts, with
// hover and pressed backgrounds.
#pragma once

#include <QString>
#include <QWidget>

#include "BaseWidgetKit_export.h"

class QHBoxLayout;
class QLabel;

// Layout of a tool button.
enum TOOL_BTN_TYPE {
  TOOL_BTN_ICON_TEXT = 0,  // icon, 10 pixels, text
  TOOL_BTN_ICON = 1,       // icon only
  TOOL_BTN_TEXT = 2,       // text only
};

// GUI thread only; owned by its Qt parent.
class BASEWIDGETKIT_EXPORT CDvBasicToolButton : public QWidget {
  Q_OBJECT
 public:
  // Icon and text (layout TOOL_BTN_ICON_TEXT).
  CDvBasicToolButton(QString iconPath, QString text, QWidget* parent);
  // Text only (layout TOOL_BTN_TEXT).
  CDvBasicToolButton(QString text, QWidget* parent);
  ~CDvBasicToolButton() override;

  // Create the labels of a layout type and put them in the button's layout.
  void createWidget(TOOL_BTN_TYPE type);
  void createLayout(TOOL_BTN_TYPE type);

  // Shows the picture at `path` (no effect on a button without an icon).
  void setIcon(QString path);
  const QString& getText() const { return m_text; }
  // Hides (true) or shows the text (no effect on a button without text).
  void hideText(bool hide);

  // Set the pressed or hover state; repaint only when it changes. A press
  // keeps the button pressed until setPress(false).
  void setPress(bool pressed);
  void setOver(bool over);
  // Whether the pressed background is painted.
  void setPressOn(bool show) { m_pressShows = show; }
  // An inactive button ignores presses, paints no background and greys its
  // text (for good). No repaint.
  void setActive(bool active) { m_active = active; }

  bool isPressed() const { return m_pressed; }
  bool isOver() const { return m_over; }
  bool isActive() const { return m_active; }
  QLabel* textLabel() const { return m_textLabel; }
  QLabel* iconLabel() const { return m_iconLabel; }

  // The hover background (the three numbers are not used) and the pressed
  // background, painted on the button.
  void painterinfo(int, int, int);
  void painterPressed();

 signals:
  // A left press on an active button: the button itself, then clicked().
  void reqParent(void* button);
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool m_over = false;
  bool m_pressed = false;
  bool m_pressShows = true;
  bool m_active = true;
  QString m_iconPath;
  QString m_text;
  QLabel* m_textLabel = nullptr;
  QLabel* m_iconLabel = nullptr;
  TOOL_BTN_TYPE m_type = TOOL_BTN_ICON_TEXT;
  QHBoxLayout* m_layout = nullptr;
};
