// RegisterWidget: the register dialog, opened from the login dialog's
// register link. Two forms, chosen by the sign-on manager's element flag
// (bit 4, read when the form is built and again at each submission):
//  - full: user name, phone number, SMS verification code, password twice;
//    the account is created with CPermitMgr::registerUser;
//  - short: user name, login name, password twice, no code;
//    CPermitMgr::registerUser1.
// The permit service judges the verification code; the form only refuses a
// registration before any code was sent. A successful registration closes
// the dialog and does not log the user in. GUI thread only; the permit
// calls block it.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "SignonMgr_export.h"
#include "signon/CheckNumBtn.h"
#include "signon/FramelessDlg.h"

// The form. Widgets carry object names for tests and tools: "userEdit",
// "phoneEdit", "codeEdit", "passwordEdit", "repeatEdit", "codeButton",
// "registerButton".
class SIGNONMGR_EXPORT RegisterContentWgt : public QWidget {
  Q_OBJECT
 public:
  explicit RegisterContentWgt(QWidget* parent);
  ~RegisterContentWgt() override;

  // True once the permit service has sent a code for this form.
  bool isCodeSent() const { return m_codeSent; }

 private slots:
  // Asks the permit service to send a code to the phone field's number.
  void getCheckNum_st();
  // The submission.
  void register_st();

 private:
  void createForm();
  void showText(const QString& text);

  QLineEdit m_userEdit;
  QLineEdit m_phoneEdit;
  QLineEdit m_codeEdit;
  QLineEdit m_passwordEdit;
  QLineEdit m_repeatEdit;
  CheckNumBtn m_codeButton;
  QPushButton m_registerButton;
  QWidget* m_codeIcon = nullptr;
  bool m_codeSent = false;
};

// The window: a frameless dialog of 379 x 350 titled "用户注册".
class SIGNONMGR_EXPORT RegisterWidget : public FramelessDlg {
 public:
  explicit RegisterWidget(QWidget* parent);
  ~RegisterWidget() override;
};
