// The login store on SQLite, and the library's one store on "./login.ini".
#include "signon/CLoginConfigMgr.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "PasswordVault.h"
#include "dvcommon/DvTrace.h"
#include "dvcommon/LocalCodePage.h"

// Every store trace carries the same tag in front of its message.
#define STORE_TRACE(message, ...) DV_TRACE("[SignonMgr===>>]", message, ##__VA_ARGS__)

// The path is chosen in this order: the variable named by kLoginKeyFileEnv when it is set and not
// empty; else a base of XDG_CONFIG_HOME; else HOME plus "/.config". When none applies the result
// is empty. For example, HOME=/home/u with no XDG value gives a file under /home/u/.config.
std::string loginKeyFilePath() {
  const char* set = std::getenv(kLoginKeyFileEnv);
  if (set && *set) return set;
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is skipped, as the XDG base directory rules require an absolute
  // path.
  if (config && config[0] == '/')
    base = config;
  else if (home && *home)
    base = std::string(home) + "/.config";
  else
    return std::string();
  return base + "/kelmora/login.key";
}

namespace {

// One prepared statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // With a null db nothing is prepared and m_stmt stays null, so the binds return false and step
    // returns SQLITE_MISUSE.
    if (db && sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
      // Releases whatever a failed prepare may have left; finalizing null is a no-op in SQLite.
      sqlite3_finalize(m_stmt);
      m_stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_stmt != nullptr; }
  sqlite3_stmt* get() const { return m_stmt; }

  // Binds a text as its local-code-page bytes (position from 1).
  bool bind(int position, const QString& text) {
    const std::string bytes = dvcommon::toLocalString(text);
    return bindBytes(position, bytes);
  }
  bool bindBytes(int position, const std::string& bytes) {
    return m_stmt &&
           sqlite3_bind_text(m_stmt, position, bytes.data(), static_cast<int>(bytes.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool bind(int position, int value) {
    return m_stmt && sqlite3_bind_int(m_stmt, position, value) == SQLITE_OK;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_MISUSE; }

  // Column texts (from 0) as bytes and as QString; NULL reads as empty.
  std::string bytes(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // The length comes from sqlite3_column_bytes, read after sqlite3_column_text as SQLite
    // requires. Zero bytes inside a value, such as sealed password bytes, therefore survive
    // instead of cutting the text short.
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                : std::string();
  }
  QString text(int column) const { return dvcommon::fromLocal(bytes(column)); }
  int integer(int column) const { return sqlite3_column_int(m_stmt, column); }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Creates the store file with mode 0600 when it is missing, and takes the
// group's and others' rights from one of this user that has them.
void prepareStoreFile(const std::string& path) {
  // The 0600 mode applies only when this call creates the file, and the umask can narrow it
  // further. A file that already exists keeps its mode until the check below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  // Only a regular file owned by the effective user that has some group or other bit is narrowed.
  // For example, 0644 becomes 0600, while another user's file or a directory is left as it is.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077))
    ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

class LoginStore::Impl {
 public:
  Impl(const QString& path, const std::string& keyFile) : vault(keyFile) {
    const std::string file = dvcommon::toLocalString(path);
    // Runs before SQLite opens the path, so the database file already exists with its tight mode
    // and SQLite does not create it with its default one.
    prepareStoreFile(file);
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // The handle is released even though the open failed. The null db then makes isOpen false,
      // and every Statement on it fails softly.
      sqlite3_close(db);
      db = nullptr;
      return;
    }
    // The dialog of another process may hold the file for a moment.
    sqlite3_busy_timeout(db, 2000);
    createUserTable();
    createRecUserTable();
  }
  ~Impl() { sqlite3_close(db); }

  // Runs one statement and drops its result. Failures are ignored, which the index creation and
  // the column additions depend on.
  void exec(const char* sql) { Statement(db, sql).step(); }

  void createUserTable() {
    exec(
        "create table if not exists tb_user (id integer primary key AutoIncrement, "
        "user_id text not null, pass_word text not null, login_type integer, login_state integer, "
        "tb_skin text, cur_org text, cur_halvo text);");
    // Fails harmlessly when the index is there already.
    exec("create unique index userId_user on tb_user(user_id);");
    // A store made before the organisation and appliance were kept gets
    // their columns, so that its rows can be read and written again.
    std::set<std::string> columns;
    // Column 1 of table_info's rows is the column name.
    Statement info(db, "pragma table_info(tb_user);");
    while (info.step() == SQLITE_ROW) columns.insert(info.bytes(1));
    // An empty set means the table could not be read, so no column is added.
    if (!columns.empty()) {
      if (!columns.count("cur_org")) exec("alter table tb_user add column cur_org text;");
      if (!columns.count("cur_halvo")) exec("alter table tb_user add column cur_halvo text;");
    }
  }

  void createRecUserTable() {
    exec("create table if not exists tb_rec_user (user_id text not null);");
  }

  sqlite3* db = nullptr;
  signon::PasswordVault vault;
};

LoginStore::LoginStore(const QString& path, const std::string& keyFile)
    : m_impl(new Impl(path, keyFile)) {}

LoginStore::~LoginStore() = default;

bool LoginStore::isOpen() const { return m_impl->db != nullptr; }

bool LoginStore::isUserExist(const QString& user) {
  // The name is compared as its local-code-page bytes, the same form saveUser writes.
  Statement count(m_impl->db, "select count(*) from tb_user where user_id = ?;");
  if (!count.bind(1, user) || count.step() != SQLITE_ROW) return false;
  return count.integer(0) != 0;
}

LoginRecord LoginStore::loadUser(const QString& user) {
  LoginRecord record;
  // The name is set first, so a missing user or a failed read returns a record holding just the
  // name and default values elsewhere.
  record.user_id = user;
  Statement select(
      m_impl->db,
      "select id, user_id, pass_word, login_type, login_state, tb_skin, cur_org, cur_halvo "
      "from tb_user where user_id = ?;");
  if (!select.bind(1, user) || select.step() != SQLITE_ROW) return record;
  // A table whose columns differ from these eight is not read at all.
  if (sqlite3_column_count(select.get()) != 8) return record;
  record.user_id = select.text(1);
  std::string password;
  // The stored user id is passed to open, just as the user's bytes are passed to seal in saveUser.
  // When opening fails the password stays empty, so a remembered login fills an empty password
  // field.
  if (m_impl->vault.open(select.bytes(2), select.bytes(1), &password))
    record.pass_word = dvcommon::fromLocal(password);
  record.login_type = select.integer(3);
  record.login_state = select.integer(4) != 0;
  record.tb_skin = select.text(5);
  record.cur_org = select.text(6);
  record.cur_halvo = select.text(7);
  return record;
}

void LoginStore::saveUser(const QString& user, const QString& password, int loginType,
                          bool loginState, const QString& skin, const QString& curOrg,
                          const QString& curHalvo) {
  std::string sealed;
  // Only a remembered or automatic login with a nonempty password is sealed. In every other case
  // the empty string is stored, which overwrites any password kept before.
  if ((loginType & (LOGIN_TYPE_REMEMBER | LOGIN_TYPE_AUTO)) && !password.isEmpty()) {
    sealed = m_impl->vault.seal(dvcommon::toLocalString(password), dvcommon::toLocalString(user));
    if (sealed.empty())
      STORE_TRACE("LoginStore: no key to keep the password; it is not remembered\n");
  }
  // "insert or replace" removes the row that clashes on the unique user_id index and inserts a new
  // one. Every column is then rewritten from these arguments, and the id changes.
  Statement insert(m_impl->db,
                   "insert or replace into tb_user "
                   "(user_id, pass_word, login_type, login_state, tb_skin, cur_org, cur_halvo) "
                   "values (?, ?, ?, ?, ?, ?, ?);");
  const bool saved = insert.bind(1, user) && insert.bindBytes(2, sealed) &&
                     insert.bind(3, loginType) && insert.bind(4, loginState ? 1 : 0) &&
                     insert.bind(5, skin) && insert.bind(6, curOrg) && insert.bind(7, curHalvo) &&
                     insert.step() == SQLITE_DONE;
  // One record with SQLite's words (a full disk); never the password.
  if (!saved)
    STORE_TRACE("LoginStore: the login of %s could not be kept: %s\n",
                dvcommon::toLocalString(user).c_str(),
                m_impl->db ? sqlite3_errmsg(m_impl->db) : "the store is not open");
}

void LoginStore::getUserList(QStringList& list) {
  Statement select(m_impl->db, "select user_id from tb_user;");
  while (select.step() == SQLITE_ROW) {
    const int columns = sqlite3_column_count(select.get());
    // Appends each column of each row; this select has one column, so one name per user.
    for (int i = 0; i < columns; ++i) list.append(select.text(i));
  }
}

QString LoginStore::getRecUser() {
  QString user;
  Statement select(m_impl->db, "select user_id from tb_rec_user;");
  while (select.step() == SQLITE_ROW) user = select.text(0);
  return user;
}

bool LoginStore::setRecUser(const QString& user) {
  // Clearing first keeps at most one row. When the delete fails, nothing is inserted and false is
  // returned.
  if (Statement(m_impl->db, "delete from tb_rec_user;").step() != SQLITE_DONE) return false;
  Statement insert(m_impl->db, "insert into tb_rec_user (user_id) values (?);");
  return insert.bind(1, user) && insert.step() == SQLITE_DONE;
}

// ---- the library's store ----

DV_DEFINE_SINGLETON(CLoginConfigMgr)

CLoginConfigMgr::CLoginConfigMgr()
    : m_store(new LoginStore(QString::fromLatin1(kStoreFile), loginKeyFilePath())) {
  if (m_store->isOpen()) return;
  const QString text = QStringLiteral("本地数据库初始化失败！ 部分功能可能受到影响。");
  STORE_TRACE("LoginStore: cannot open %s\n", kStoreFile);
  // A box without owner where widgets can be shown; the error stream else.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) &&
      QThread::currentThread() == QCoreApplication::instance()->thread()) {
    QMessageBox::warning(nullptr, QStringLiteral("警告"), text, QMessageBox::Ok);
  } else {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
  }
}

CLoginConfigMgr::~CLoginConfigMgr() = default;

// These forward to the one LoginStore. A store that failed to open answers with false, empty lists
// and default records.
bool CLoginConfigMgr::isUserExist(QString user) { return m_store->isUserExist(user); }

LoginRecord CLoginConfigMgr::loadUser(QString user) { return m_store->loadUser(user); }

void CLoginConfigMgr::saveUser(QString user, QString password, int loginType, bool loginState,
                               QString skin, QString curOrg, QString curHalvo) {
  m_store->saveUser(user, password, loginType, loginState, skin, curOrg, curHalvo);
}

void CLoginConfigMgr::getUserList(QStringList& list) { m_store->getUserList(list); }

QString CLoginConfigMgr::getRecUser() { return m_store->getRecUser(); }

bool CLoginConfigMgr::setRecUser(QString user) { return m_store->setRecUser(user); }
