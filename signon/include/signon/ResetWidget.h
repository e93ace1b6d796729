// ResetWidget: the reset-password dialog, opened from the login dialog's
// reset link. Two forms, chosen by the sign-on manager's element flag
// (bit 4, read when the window and form are built and again at each
// submission):
//  - full: phone number, SMS verification code, new password twice;
//    CPermitMgr::resetPasswd (the service judges the code);
//  - short: login name, old password, new password twice;
//    CPermitMgr::resetPasswd1.
// Every password field hides what is typed. Each submission ends with one
// message box; the dialog closes after it when the password was set.
// GUI thread only; the permit calls block it.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "SignonMgr_export.h"
#include "signon/CheckNumBtn.h"
#include "signon/FramelessDlg.h"

class QGridLayout;

// The form. Object names: "phoneEdit", "codeEdit", "oldPasswordEdit",
// "newPasswordEdit", "repeatEdit", "codeButton", "resetButton".
class SIGNONMGR_EXPORT ResetContentWgt : public QWidget {
  Q_OBJECT
 public:
  explicit ResetContentWgt(QWidget* parent);
  ~ResetContentWgt() override;

  // True once the permit service has sent a code for this form.
  bool isCodeSent() const { return m_codeSent; }

 private slots:
  void getCheckNum_st();
  void reset_st();

 private:
  void createForm();

  QLineEdit m_phoneEdit;
  QLineEdit m_codeEdit;
  QLineEdit m_newPasswordEdit;
  QLineEdit m_repeatEdit;
  QLineEdit m_oldPasswordEdit;
  CheckNumBtn m_codeButton;
  QPushButton m_resetButton;
  QWidget* m_codeIcon = nullptr;
  QWidget* m_oldPasswordIcon = nullptr;
  QGridLayout* m_grid = nullptr;
  bool m_codeSent = false;
};

// The window: a frameless dialog titled "找回密码", 379 x 350 (full form) or
// 379 x 250 (short form).
class SIGNONMGR_EXPORT ResetWidget : public FramelessDlg {
 public:
  explicit ResetWidget(QWidget* parent);
  ~ResetWidget() override;
};
