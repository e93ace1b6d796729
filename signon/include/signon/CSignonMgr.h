// CSignonMgr: the sign-on manager, the one object of the sign-on library that
// a host program (the desktop) talks to. It keeps the host's settings for a
// login, runs the login dialog, logs the user in on the hub server through
// the hub client, looks the member up through the member manager, keeps the
// state of the current login (token, password, member record, memberships,
// appliances), writes the SessionBlock of the host's process for the
// programs started below it (sessionblock/SessionBlock.h) and relays the
// login dialog's signals.
//
// Threads: every member runs on the host's GUI thread. The hub login blocks
// it up to 15 s, each member look-up up to 10 s. Only the creation of the
// instance is safe from any thread.
//
// Traces go to QtLog.txt with the tag "[SignonMgr===>>]"; the token is
// traced masked (dvcommon::maskSecret), the password never.
//
// The host initialises the hub client and hands its current channel to the
// permit and member managers before any login (CPermitMgr::initPermitMgr,
// CMemberMgr::initMemberMgr).
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <string>

#include "SignonMgr_export.h"
#include "dvcommon/DvCommonName.h"
#include "dvcommon/DvSingleton.h"
#include "membermgr/MemberRecords.h"

class CLoginWidget;

// An appliance ("工作集群") offered by the chooser.
struct HalvoInfo {
  // index 0 marks the appliance taken when the user does not choose one;
  // name and id are carried along.
  DvCommonName head;
  // The appliance; look-ups compare its id.
  DvCommonName halvo;
};

class SIGNONMGR_EXPORT CSignonMgr : public QObject {
  Q_OBJECT
  DV_DECLARE_SINGLETON(CSignonMgr)

 public:
  // Feature bits of setElementFlag (the desktop passes 3 or 7).
  enum ElementFlag : int {
    ELEMENT_REGISTER_LINK = 1,    // the login dialog shows "注册账号"
    ELEMENT_RESET_LINK = 2,       // the login dialog shows "忘记密码"
    ELEMENT_SHORT_FORMS = 4,      // register and reset dialogs in their short forms
    ELEMENT_REGISTER_LOCKED = 8,  // the register link answers "该版本未开放权限"
    ELEMENT_RESET_LOCKED = 16,    // the reset link answers "该版本未开放权限"
  };

  // Closes and removes the SessionBlock (when this process created it).
  ~CSignonMgr() override;

  // ---- set-up ----

  // Stores the reserved address, the update-server address ("host:12324"),
  // the auto-update switch and the channel text, and rewrites the
  // SessionBlock. Called before every login. Returns 0.
  int initSignonMgr(QString reservedAddress, QString updateAddress, int autoUpdate,
                    QString channelCom);
  // Stores the look of the dialogs (title-bar icon, title, skin picture; the
  // background picture becomes empty) and the two choices: autoSetOrg (the
  // chooser picks the organisation and enters by itself) and chooseHalvo
  // (the chooser offers an appliance). The kit's windows use the same look
  // (signon/KitLook.h). Returns 0.
  int initUISetting(QString logIcon, QString title, QString skin, bool autoSetOrg,
                    bool chooseHalvo);
  // The feature bits (ElementFlag); 3 unless set.
  void setElementFlag(int flags);
  int getElementFlag() const;
  // The style of the chooser's buttons (CBasicButton style); 1 unless set.
  void setModel(int model);
  int getModel() const;

  // ---- the login dialog ----

  // Creates the login dialog on the first call (parentless, kept for the
  // life of the manager, deleted before the QApplication ends) and relays
  // its reqLogin, reqLogout and reqMsgToSysTray; runs it modally and
  // returns QDialog::exec()'s result: 1 when the user entered from the
  // chooser page (signed on, organisation chosen), 0 when it was closed.
  int execLoginWidget();
  // Turns the login dialog (when it exists) to its chooser page (true) or
  // its login page (false).
  void showOgrWidget(bool show);
  // The login dialog; null before the first execLoginWidget.
  CLoginWidget* loginWidget() const { return m_loginWidget; }

  // ---- logins and logout ----

  // Hub login by name and password (hubclient::Login). Returns its result
  // unchanged: 0 success, 1 wrong user name, 2 wrong password, 3 already
  // logged in, 5 phone not yet bound, 97 another login active, 99 client not
  // running or call failed, any other server result as it comes. On 0: the
  // token and password are kept, isUserLogin() becomes true,
  // reqInitLogined() is emitted and the member is looked up; when the
  // look-up succeeds reqInitHalvoData() is emitted and the SessionBlock
  // rewritten (a failed look-up is traced only). Any other result changes
  // nothing. error is not written. Emits reqRegistRequest(false) first.
  int userLogin(QString user, QString password, QString& error);
  // Adopts a hub login token obtained elsewhere (no hub login, no signal,
  // isUserLogin() and the password untouched), looks the member up and, on
  // success, rewrites the SessionBlock. Always returns 0.
  int userLogin(std::string user, std::string token);
  // Hub logout with the kept token (hubclient::Logout): clears the current
  // user (index -1, name and id empty), emits reqLogout1(), clears the
  // token, clears isUserLogin() only when the logout returned 0, and turns
  // the login dialog back to its login page. Returns the logout's result
  // (99 when the hub client is not running, 97 after an application login,
  // else 0). The SessionBlock is not rewritten. Safe with nobody signed on.
  int userLogout();
  // Looks the member `no` up (three-argument CMemberMgr::getUserName) into
  // the member record; the result is dropped.
  void setCurUser(QString no);

  // ---- organisations ----

  // The automatic choice among the memberships of the last look-up: the
  // first of type 0; else the first of type 1 whose company id is not the
  // root code "RX000000"; else the first of type 1; other types are ignored.
  // False (out untouched) when there is none.
  bool autoChooseOrg(OrgInfo& out);
  // The first company of the member record whose id is id; {-1, "", ""}
  // when none.
  DvCommonName getOrgName(QString id) const;
  // Copies every company of the member record whose id is orgId into its
  // current company (the last match wins); only the local record changes.
  void setCurrentOrg(QString uid, QString orgId);

  // ---- appliances ----

  void setHalvoData(const QMap<QString, QList<HalvoInfo>>& data);
  // The appliance list becomes the list kept under key (unchanged when key
  // is unknown).
  void setHalvoList(QString key);
  QList<HalvoInfo> getHalvoInfoList() const;
  // The appliance part of every entry of the list, in order.
  QList<DvCommonName> getHalvoList();
  // Copies the first entry whose appliance id is id into out; false (out
  // untouched) when none.
  bool getHalvoInfo(QString id, HalvoInfo& out) const;
  // The current appliance becomes the last entry whose appliance id is id;
  // no match leaves it.
  void setCurrHalvo(QString id);
  HalvoInfo getCurrHalvo() const;
  void setHasHalvo(bool has);
  bool isHasHalvo() const;
  bool isChooseHalvo() const;
  bool isAutoSetOrg() const;

  // ---- what the host and the dialogs read ----

  // The user part of the member record; its id is the member's user id
  // (empty while nobody is signed on and after a logout).
  const DvCommonName& getCurUser() const;
  // The member record of the last successful look-up (owned by the manager).
  const CtrUserInfo& getUserInfo() const;
  // The password of the last successful userLogin by name and password.
  QString getPassword() const;
  // The hub login token of the current login.
  QString getToken() const;
  QString getTitle() const;
  // The look shared with the kit (signon/KitLook.h).
  QString getSkin() const;
  QString getLogIcon() const;
  QString getBackGroundImage() const;
  QString getChannelCom() const;
  // True after a successful userLogin by name and password until a logout
  // that returned 0.
  bool isUserLogin() const;
  // Emits reqRegistRequest(state); the login dialog calls it with true
  // before it opens a register or reset dialog.
  void registRequest(bool state);

  // ---- the SessionBlock ----

  // Creates the block of this process (called once, by the constructor). A
  // failure leaves no block; every rewrite is then skipped.
  void initSessionBlock();
  // Rewrites bytes 0-515 of the block from the current values: reserved
  // address, update address, the member's user id, the token (each cut to
  // 127 bytes, local code page) and the auto-update switch.
  void updateSessionBlock();
  // Closes and removes the block of this process now, when the manager
  // exists and this process created the block; later rewrites are skipped.
  // For a host that ends without running the destructors of its statics
  // (std::_Exit), which would leave the block, with the token, behind.
  static void removeSessionBlock();

 signals:
  // Relayed from the login dialog when the user entered from its chooser
  // page.
  bool reqLogin();
  // Relayed from the chooser page's logout button.
  void reqLogout();
  // Emitted by userLogout after the current user was cleared.
  void reqLogout1();
  // Emitted by userLogin(QString, QString, QString&) right after a
  // successful hub login.
  void reqInitLogined();
  // Emitted by the same after a successful member look-up.
  void reqInitHalvoData();
  // false at the start of every userLogin by name and password; true from
  // registRequest(true).
  void reqRegistRequest(bool bState);
  // Relayed from the login dialog.
  void reqMsgToSysTray(int nType, QList<QVariant>* pMsgInfo = nullptr);

 protected:
  CSignonMgr();

 private:
  void initConfigEvm();
  // Closes the block and removes it when this process created it.
  void closeSessionBlock();
  // Deletes the login dialog while the QApplication still stands.
  static void destroyLoginWidget();

  std::string m_token;
  bool m_loggedIn = false;
  CtrUserInfo m_userInfo;
  QList<OrgInfo> m_orgList;
  HalvoInfo m_curHalvo;
  QList<HalvoInfo> m_halvoList;
  QMap<QString, QList<HalvoInfo>> m_halvoData;
  QString m_title;
  CLoginWidget* m_loginWidget = nullptr;
  int m_model = 1;
  bool m_chooseHalvo = true;
  bool m_hasHalvo = false;
  bool m_autoSetOrg = false;
  QString m_reservedAddress;
  QString m_updateAddress;
  QString m_channelCom;
  // The SessionBlock's shared-memory descriptor (-1: none) and the process
  // that created it (only the creator removes it).
  int m_sessionFd = -1;
  long m_sessionOwner = 0;
  QString m_password;
  int m_autoUpdate = 0;
  int m_elementFlag = ELEMENT_REGISTER_LINK | ELEMENT_RESET_LINK;
};
