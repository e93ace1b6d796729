// CBasicMsgDlg: a titled modal message (300 x 150) with a close button and an
// OK button ("确定").
#pragma once

#include <QString>

#include "SignonMgr_export.h"
#include "signon/ShadowFrame.h"

class CDvBasicButton;
class CPushButton;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// GUI thread only. The caller runs exec(); OK accepts, the close button
// closes (rejected).
class SIGNONMGR_EXPORT CBasicMsgDlg : public ShadowFrame::CShadowFrame {
  Q_OBJECT
 public:
  CBasicMsgDlg(QString title, QString text, QWidget* parent);
  ~CBasicMsgDlg() override;

  QString title() const { return m_title; }
  QString text() const { return m_text; }
  QLabel* titleLabel() const { return m_titleLabel; }
  QLabel* textLabel() const { return m_textLabel; }
  CPushButton* closeButton() const { return m_closeButton; }
  CDvBasicButton* okButton() const { return m_okButton; }

 protected:
  // The shadow frame, then the look's background picture (if any) over the
  // dialog.
  void paintEvent(QPaintEvent* event) override;

 private slots:
  void onOkBtnCLicked();

 private:
  QString m_title;
  QString m_text;
  QHBoxLayout* m_titleRow = nullptr;
  CPushButton* m_closeButton = nullptr;
  QLabel* m_titleLabel = nullptr;
  QLabel* m_textLabel = nullptr;
  CDvBasicButton* m_okButton = nullptr;
  QVBoxLayout* m_mainLayout = nullptr;
};
