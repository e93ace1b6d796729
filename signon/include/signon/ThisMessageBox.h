// ThisMessageBox: a short modal message with one OK button ("确定"), in the
// library's frameless look; 250 x 150, or as wide as the text and 200 high
// when the text is wider than 250 pixels.
#pragma once

#include <QString>

#include "SignonMgr_export.h"
#include "signon/FramelessDlg.h"

class QLabel;
class QPushButton;

// GUI thread only. The caller runs exec(); OK accepts, the close button
// rejects.
class SIGNONMGR_EXPORT ThisMessageBox : public FramelessDlg {
 public:
  ThisMessageBox(const QString& text, QWidget* parent);
  ~ThisMessageBox() override;

  QLabel* textLabel() const { return m_textLabel; }
  QPushButton* okButton() const { return m_okButton; }

 private:
  QLabel* m_textLabel = nullptr;
  QPushButton* m_okButton = nullptr;
};
