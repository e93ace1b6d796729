// The login store: what the login dialog remembers between runs, in the
// SQLite file "./login.ini" (current directory) with two tables:
//   tb_user      one row per user: id, user_id (unique), pass_word,
//                login_type (2 remember password, 1 automatic login),
//                login_state, tb_skin, cur_org, cur_halvo
//   tb_rec_user  the last user (at most one row)
// Every statement takes its texts as bound parameters. Texts are stored as
// their local-code-page bytes (dvcommon/LocalCodePage.h).
//
// Passwords are never stored in the clear. A password is kept only for a
// user whose login_type asks for it (remember password or automatic login),
// and then sealed (XChaCha20-Poly1305, bound to the user id) with a random
// key of the machine user kept in a separate file of mode 0600
// (loginKeyFilePath()). Otherwise pass_word is stored empty. A pass_word
// that cannot be opened (another key, a foreign value) reads as empty.
// The store file is created with mode 0600 and set to it when it exists.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>

#include "SignonMgr_export.h"
#include "dvcommon/DvSingleton.h"

// One row of tb_user as the login dialog sees it (pass_word in the clear,
// in memory only).
struct LoginRecord {
  QString user_id;
  QString pass_word;
  int login_type = 0;  // 2: remember password; 1: automatic login
  bool login_state = false;
  QString tb_skin;
  QString cur_org;
  QString cur_halvo;
};

// Bits of LoginRecord::login_type.
enum LoginTypeBits : int {
  LOGIN_TYPE_AUTO = 1,
  LOGIN_TYPE_REMEMBER = 2,
};

// Where the key that seals remembered passwords lives:
// $KELMORA_LOGIN_KEY_FILE when set and not empty, else
// $XDG_CONFIG_HOME/kelmora/login.key (XDG_CONFIG_HOME defaulting to
// $HOME/.config); empty when neither HOME nor XDG_CONFIG_HOME is set (no
// password is then remembered).
inline constexpr char kLoginKeyFileEnv[] = "KELMORA_LOGIN_KEY_FILE";
SIGNONMGR_EXPORT std::string loginKeyFilePath();

// The store over one SQLite file. Not thread safe: one thread at a time.
// Every failing statement is silent and answers as stated per operation.
class SIGNONMGR_EXPORT LoginStore {
 public:
  // Opens (creating when missing) the store at path and creates the tables
  // and the index when they are missing; keyFile seals the passwords (the
  // file is created with a new random key on the first password kept).
  LoginStore(const QString& path, const std::string& keyFile);
  ~LoginStore();
  LoginStore(const LoginStore&) = delete;
  LoginStore& operator=(const LoginStore&) = delete;

  // False when the file could not be opened; every operation then fails.
  bool isOpen() const;

  // True when tb_user has a row of user; false when not or on failure.
  bool isUserExist(const QString& user);
  // The row of user; for no row (or a failure) user_id = user and the rest
  // empty, 0 and false.
  LoginRecord loadUser(const QString& user);
  // Writes the row of user (insert or replace by user_id). The password is
  // kept (sealed) only when loginType has LOGIN_TYPE_REMEMBER or
  // LOGIN_TYPE_AUTO; otherwise pass_word is stored empty. A row that cannot
  // be written (a full disk) leaves the earlier one and one trace record
  // with the user and SQLite's words.
  void saveUser(const QString& user, const QString& password, int loginType, bool loginState,
                const QString& skin, const QString& curOrg, const QString& curHalvo);
  // Appends the user_id of every row, in the order the query gives them.
  void getUserList(QStringList& list);
  // The last user; empty when none or on failure.
  QString getRecUser();
  // Makes user the one last user; true when written.
  bool setRecUser(const QString& user);

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

// The library's one login store on "./login.ini", opened at its first use
// (with the key file at loginKeyFilePath()). When the file cannot be opened
// it shows the warning "本地数据库初始化失败！ 部分功能可能受到影响。" once
// and goes on without a store. GUI thread only (the login dialog).
class SIGNONMGR_EXPORT CLoginConfigMgr : public QObject {
  Q_OBJECT
  DV_DECLARE_SINGLETON(CLoginConfigMgr)

 public:
  // The store file, relative to the current directory.
  static constexpr char kStoreFile[] = "./login.ini";

  ~CLoginConfigMgr() override;

  bool isUserExist(QString user);
  LoginRecord loadUser(QString user);
  void saveUser(QString user, QString password, int loginType, bool loginState, QString skin,
                QString curOrg, QString curHalvo);
  void getUserList(QStringList& list);
  QString getRecUser();
  bool setRecUser(QString user);

 protected:
  CLoginConfigMgr();

 private:
  std::unique_ptr<LoginStore> m_store;
};
