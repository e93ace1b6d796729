// CLoginWidget: the login dialog of the sign-on library, a frameless shadow
// dialog of 379 x 320 with two pages in one window.
//
// The login page takes a user name and a password, offers "记住密码" and
// "自动登录", links to the register and reset-password dialogs, logs in
// through the sign-on manager and reports failures by message code. After a
// successful login the same window turns to the chooser page, where the
// user picks organisation and appliance and enters; exec() then returns 1.
// Closing the dialog ends exec() with 0.
//
// The sign-on manager creates it once (CSignonMgr::execLoginWidget). GUI
// thread only; the server calls of a login block the thread.
//
// Child widgets carry object names for tests and tools: "userEdit",
// "passwordEdit", "loginButton", "closeButton", "minButton", "rememberBox",
// "autoLoginBox", "registerLink", "resetLink", "loginPage", "chooserPage",
// "orgButton", "halvoLabel", "halvoButton", "enterButton", "logoutButton".
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "SignonMgr_export.h"
#include "signon/ShadowFrame.h"

class CBasicButton;
class CDvLabel;
class COrgSetWidget;
class CPushButton;
class QCheckBox;
class QCompleter;
class QLabel;
class QLineEdit;
class QPushButton;
class QStringListModel;
class QVBoxLayout;

class SIGNONMGR_EXPORT CLoginWidget : public ShadowFrame::CShadowFrame {
  Q_OBJECT
 public:
  explicit CLoginWidget(QWidget* parent);
  ~CLoginWidget() override;

  // Building blocks run once by the constructor, in this order.
  void createFrame();
  void createWidget();
  void createLayout();
  void createConnection();

  // The login: checks the fields, logs in through the sign-on manager and
  // turns to the chooser page, or shows the failure's message (result 5
  // opens the phone-binding dialog, and a successful binding logs in again).
  // Reached by the login button, Return or Enter in the password field, the
  // automatic login and a successful phone binding.
  void accept() override;
  // The steps of the login.
  bool userInfoCheck();
  // Shows the message of a login result; true only for 0.
  bool showErrorMsg(int code);
  void saveUserInfo();
  void refSubNameList();
  void loginSucceed();

  // Prepares the chooser page and shows it (true) or the login page (false).
  void showOgrWidget(bool show);
  // Kept for the host; does nothing.
  void changeToWebLogin();

  // The user ids of the completer, the last one used first.
  QStringList userList() const { return m_userList; }
  QString userId() const { return m_userId; }
  QString userDisplayName() const { return m_userDisplayName; }
  // The chooser page (null until first shown) and its popups (while open).
  QWidget* chooserPage() const { return m_chooserPage; }
  COrgSetWidget* orgPopup() const { return m_orgPopup; }
  COrgSetWidget* halvoPopup() const { return m_halvoPopup; }

 signals:
  bool reqLogin();
  void reqLogout();
  void reqIsShowed();
  void reqMsgToSysTray(int nType, QList<QVariant>* pMsgInfo = nullptr);
  void reqAutoLogin();
  void userLogin();

 private slots:
  void onUserNameEditChanged(QString strName);
  void onLoginAutoStateChanged(int nState);
  void onSetOrgClicked();
  void onEnterClicked();
  void onLogoutClicked();
  void onSetHalvoClicked();
  void registerLinked(QString);
  void resetLinked(QString);
  void onShowedEvent();
  void onAutoLogin();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  CDvLabel* m_iconLabel = nullptr;
  CDvLabel* m_titleLabel = nullptr;
  QLabel* m_userIconLabel = nullptr;
  QLabel* m_passwordIconLabel = nullptr;
  QLabel* m_registerLink = nullptr;
  QLabel* m_resetLink = nullptr;
  QLineEdit* m_userEdit = nullptr;
  QLineEdit* m_passwordEdit = nullptr;
  QPushButton* m_loginButton = nullptr;
  CPushButton* m_closeButton = nullptr;
  CPushButton* m_minButton = nullptr;
  QCheckBox* m_rememberBox = nullptr;
  QCheckBox* m_autoLoginBox = nullptr;
  QCompleter* m_completer = nullptr;
  QStringListModel* m_userListModel = nullptr;
  QStringList m_userList;
  QString m_userId;
  QString m_userName;
  QString m_password;
  QString m_userDisplayName;
  bool m_firstShow = true;
  QWidget* m_chooserPage = nullptr;
  QLabel* m_loginPage = nullptr;
  COrgSetWidget* m_orgPopup = nullptr;
  COrgSetWidget* m_halvoPopup = nullptr;
  QVBoxLayout* m_loginLayout = nullptr;
  QVBoxLayout* m_mainLayout = nullptr;
  CBasicButton* m_orgButton = nullptr;
  QLabel* m_halvoLabel = nullptr;
  CBasicButton* m_halvoButton = nullptr;
  QPushButton* m_enterButton = nullptr;
  QPushButton* m_logoutButton = nullptr;
  QVBoxLayout* m_chooserLayout = nullptr;
  QString m_skin;
};
