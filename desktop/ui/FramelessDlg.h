// FramelessDlg: the fixed-size frameless dialog of the desktop with a painted
// title bar (DlgTitleBar and its close button) and one content widget below
// it; the base of the desktop's message boxes, the about and add-program
// dialogs, the configuration dialog and the download list.
//
// Two looks: the plain look (title height 113, 456 x 400, no title, the
// background ":/Resources/titlebar2.png") and the titled look (the given
// title height, 400 x 400, the title on ":/Resources/titlebar.png"). Labels
// draw dark grey text (100, 100, 100); the font is "Microsoft YaHei", 11 pt,
// light. Closing one never ends the program, also when it has no parent and
// is the last window shown (the main window in the tray).
//
// Threads: GUI thread only.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>

#include "ui/FramelessWidget.h"

namespace desk {

class DlgTitleBar : public QLabel {
  Q_OBJECT
 public:
  // The close button closes the dialog on the press (not on the release), so
  // a dialog in a modal run ends rejected.
  class CloseBtn : public QPushButton {
   public:
    explicit CloseBtn(QWidget* parent) : QPushButton(parent) {}

   protected:
    void mousePressEvent(QMouseEvent* event) override;
  };

  // The titled look: title on ":/Resources/titlebar.png".
  DlgTitleBar(const QString& title, QWidget* parent);
  // The plain look: no title, ":/Resources/titlebar2.png".
  explicit DlgTitleBar(QWidget* parent);

  QString title() const { return m_title; }
  CloseBtn* closeButton() { return &m_closeBtn; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  DlgTitleBar(const QString& title, const QString& background, QWidget* parent);

  QString m_title;
  CloseBtn m_closeBtn;
  QPixmap m_background;
};

class FramelessDlg : public FramelessWidget {
  Q_OBJECT
 public:
  // The plain look.
  explicit FramelessDlg(QWidget* parent);
  // The titled look.
  FramelessDlg(int titleHeight, const QString& title, QWidget* parent);

  // The widget below the title bar; the caller makes it with the dialog as
  // its parent. It fills (0, title height, width, height - title height).
  void setContentWidget(QWidget* content);
  QWidget* contentWidget() const { return m_content; }
  DlgTitleBar* titleBar() const { return m_titleBar; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setUpLook();

  int m_titleHeight;
  DlgTitleBar* m_titleBar;
  QWidget* m_content = nullptr;
};

// A push button with a meta-object of its own, for the add-program form.
class KmDlgBtn : public QPushButton {
  Q_OBJECT
 public:
  // No parent: the layout that receives it adopts it.
  explicit KmDlgBtn(const QString& text) : QPushButton(text) {}
};

// The desktop's modal message box with one OK button "确定": 250 x 150, or
// as wide as the text and 200 high when the text is wider than 250 pixels.
// exec() gives 1 after OK and 0 after the title bar's close button.
class TextMessageBox : public FramelessDlg {
  Q_OBJECT
 public:
  TextMessageBox(const QString& text, QWidget* parent);
  QLabel* textLabel() const { return m_label; }
  QPushButton* okButton() const { return m_ok; }

 private:
  QLabel* m_label = nullptr;
  QPushButton* m_ok = nullptr;
};

// The message box of the kit and the second one of the title bar and the
// main window: the same box under the desktop's two names.
class ThisMessageBox : public TextMessageBox {
  Q_OBJECT
 public:
  using TextMessageBox::TextMessageBox;
};

class PopMessageBox : public TextMessageBox {
  Q_OBJECT
 public:
  using TextMessageBox::TextMessageBox;
};

}  // namespace desk
