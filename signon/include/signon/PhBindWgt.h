// PhBindWgt: the phone-binding dialog. The login dialog opens it modally when
// the hub refuses a login with 5 (the account has no verified phone): the
// user has a code sent to a phone number and binds that phone to the account
// with CPermitMgr::bindPhone, which judges the code. A successful binding
// accepts the dialog (exec() returns 1) and the login dialog logs in again.
// GUI thread only; the permit calls block it.
#pragma once

#include <QString>

#include "SignonMgr_export.h"
#include "signon/FramelessDlg.h"

class CheckNumBtn;
class QLineEdit;
class QPushButton;

// Object names: "phoneEdit", "codeEdit", "codeButton", "bindButton".
class SIGNONMGR_EXPORT PhBindWgt : public FramelessDlg {
  Q_OBJECT
 public:
  // userName: the login name whose account gets the phone.
  PhBindWgt(QString userName, QWidget* parent);
  ~PhBindWgt() override;

  QString userName() const { return m_userName; }
  // True once the permit service has sent a code for this dialog.
  bool isCodeSent() const { return m_codeSent; }

 private slots:
  void getCheckNum_st();
  // Binds the phone; silently nothing while no code was sent or the code
  // field is empty.
  void bindPh_st();

 private:
  QLineEdit* m_phoneEdit = nullptr;
  QLineEdit* m_codeEdit = nullptr;
  CheckNumBtn* m_codeButton = nullptr;
  QPushButton* m_bindButton = nullptr;
  bool m_codeSent = false;
  QString m_userName;
};
