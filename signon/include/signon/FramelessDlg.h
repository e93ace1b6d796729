// FramelessDlg: a CShadowFrame with a title bar (icon, title, close button),
// the skin of the kit's look in its title band, a fixed default size of
// 400 x 400, the dialog font and a grey text colour. The base of the
// message box and of the account dialogs.
#pragma once

#include <QString>

#include "SignonMgr_export.h"
#include "signon/ShadowFrame.h"

class CDvLabel;
class CPushButton;
class QLabel;

// GUI thread only. Shares the meta-object (and the translation context) of
// CShadowFrame.
class SIGNONMGR_EXPORT FramelessDlg : public ShadowFrame::CShadowFrame {
 public:
  // `titleHeight`: height of the title band (30 or 40 in the library).
  FramelessDlg(int titleHeight, const QString& title, QWidget* parent);
  ~FramelessDlg() override;

  // Makes `content` (already a child of the dialog) the content area, placed
  // below the title band on every resize; it becomes translucent.
  void setContentWidget(QWidget* content);
  QWidget* contentWidget() const { return m_contentWidget; }

  int titleHeight() const { return m_titleHeight; }
  QString title() const { return m_title; }
  QLabel* titleBar() const { return m_titleBar; }
  CDvLabel* iconLabel() const { return m_iconLabel; }
  CDvLabel* titleLabel() const { return m_titleLabel; }
  CPushButton* closeButton() const { return m_closeButton; }

  // Building blocks run once by the constructor.
  void createWidget();
  void createLayout();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The shadow, the skin scaled over the dialog, white below the title band.
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_titleHeight;
  QString m_title;
  QLabel* m_titleBar = nullptr;
  QWidget* m_contentWidget = nullptr;
  CDvLabel* m_iconLabel = nullptr;
  CDvLabel* m_titleLabel = nullptr;
  CPushButton* m_closeButton = nullptr;
};
