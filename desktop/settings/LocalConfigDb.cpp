#include "settings/LocalConfigDb.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "core/DeskTrace.h"
#include "core/GuiMessage.h"
#include "core/ProgramObjects.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/OwnerOnlyFile.h"
#include "settings/ServerAddress.h"
#include "settings/TextConversions.h"

namespace desk {
namespace {

// The tables of config.db and the statements that create them, in the order
// they are checked.
struct TableDef {
  const char* name;
  const char* create;
};
const TableDef kTables[] = {
    {"menutable", "create table menutable (name text)"},
    {"apptable",
     "create table apptable (needp int, cate int, shortname text, name text, "
     "\t\t\t\t\t\t\t\t\tver text, des text, path text, appid blob, resv1 text, resv2 text, resv3 "
     "text)"},
    {"usertable", "create table usertable (name text unique, pswd text, autologin int)"},
    {"configtable", "create table configtable (name text unique, con text)"},
    {"worktable", "create table worktable (name text, cate int, ip text, resv1 text, resv2 text)"},
};

// The name of the site recorded at the first start.
const char kDefaultSiteName[] = "云岚森";

// One prepared statement with bound values; finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (!db) return;
    m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    if (m_rc != SQLITE_OK) {
      sqlite3_finalize(m_stmt);
      m_stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_stmt != nullptr; }

  Statement& bind(int index, int value) {
    if (m_stmt) sqlite3_bind_int(m_stmt, index, value);
    return *this;
  }
  // Bytes as they are (UTF-8 or the local code page, as the column keeps them).
  Statement& bind(int index, const std::string& text) {
    if (m_stmt)
      sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    return *this;
  }

  // True while a step yields a row.
  bool next() {
    if (!m_stmt) return false;
    m_rc = sqlite3_step(m_stmt);
    return m_rc == SQLITE_ROW;
  }
  // Runs a statement without rows: SQLITE_OK when it completed, else the
  // error code.
  int run() {
    if (!m_stmt) return m_rc == SQLITE_OK || m_rc == SQLITE_MISUSE ? SQLITE_ERROR : m_rc;
    m_rc = sqlite3_step(m_stmt);
    return failure();
  }
  // SQLITE_OK while the statement did what was asked so far (its last step
  // yielded a row or the end), else the code of the prepare or step that
  // failed. A statement without a database fails with SQLITE_MISUSE.
  int failure() const { return m_rc == SQLITE_ROW || m_rc == SQLITE_DONE ? SQLITE_OK : m_rc; }

  int columnInt(int column) const { return sqlite3_column_int(m_stmt, column); }
  std::string columnBytes(int column) const {
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    return data && size > 0
               ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
               : std::string();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  // The code of the prepare, then of the last step.
  int m_rc = SQLITE_MISUSE;
};

int lastInsertRowId(sqlite3* db) {
  Statement last(db, "select last_insert_rowid();");
  return last.next() ? last.columnInt(0) : -1;
}

// The path as stored: relative to the program folder when it begins with it,
// whole otherwise. Compared with case: on Linux a folder that differs in
// case is another folder, and the relative path would name another file.
std::string storedAppPath(const std::string& path) {
  const std::string& folder = programFolder();
  if (!folder.empty() && path.compare(0, folder.size(), folder) == 0)
    return path.substr(folder.size());
  return path;
}

// The files SQLite keeps beside a database.
const char* const kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

// SQLite's own check of the file: SQLITE_OK when it is sound; otherwise the
// error code, with the words in *reason.
int checkDatabase(sqlite3* db, std::string* reason) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "pragma quick_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const char* verdict = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      rc = verdict && std::strcmp(verdict, "ok") == 0 ? SQLITE_OK : SQLITE_CORRUPT;
      if (rc != SQLITE_OK) *reason = verdict ? verdict : "no verdict";
    } else {
      if (rc == SQLITE_DONE) rc = SQLITE_CORRUPT;
      *reason = sqlite3_errmsg(db);
    }
  } else {
    *reason = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return rc;
}

// Moves a damaged database and the files SQLite keeps beside it aside, to
// "<path>.damaged-<yyyymmdd-hhmmss>" ("-2", "-3", ... after it when that name
// is taken). The new name, or empty with *error set.
std::string keepAside(const std::string& path, std::string* error) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = path + ".damaged-" + stamp;
  std::string aside = base;
  struct stat st;
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n) aside = base + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    *error = std::strerror(errno);
    return std::string();
  }
  // A journal of the damaged file must not be played into the fresh one.
  for (const char* suffix : kSideFileSuffixes) {
    const std::string side = path + suffix;
    if (::lstat(side.c_str(), &st) == 0) ::rename(side.c_str(), (aside + suffix).c_str());
  }
  return aside;
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// The owner's name, else its number.
std::string userName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

// The system's words for error, with the owner and the rights of file
// when it can be seen.
std::string describeError(const std::string& file, int error) {
  std::string text = std::strerror(error);
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    text += "; owner " + userName(st.st_uid) + ", mode " + mode;
  }
  return text;
}

// Failures of the moment: the process or the system has no descriptor or
// memory left. They say nothing about the file.
bool isMomentary(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The database, or a file that SQLite keeps beside it, when this user may
// not open it for reading and writing because of its rights or its owner
// (EACCES, EPERM) or a read-only file system (EROFS), or when it cannot be
// opened now (no descriptor or memory left); and the folder, when this user
// may not write in it: SQLite makes its journal there for every write.
// Anything else (no such file, a folder, a link that leads nowhere) is no
// refusal: a missing file is made, a wrong one damaged.
std::optional<ConfigRefusal> refusalOf(const std::string& path) {
  std::vector<std::string> files{path};
  for (const char* suffix : kSideFileSuffixes) files.push_back(path + suffix);
  for (const std::string& file : files) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    const int error = errno;
    const bool forNow = isMomentary(error);
    if (error != EACCES && error != EPERM && error != EROFS && !forNow) continue;
    ConfigRefusal refusal;
    refusal.file = absolutePath(file);
    refusal.reason = forNow ? std::strerror(error) : describeError(file, error);
    refusal.forNow = forNow;
    return refusal;
  }
  // The effective rights of this thread, as the journal's creation will
  // meet them. Only a clear no counts: a check the system cannot make
  // (EPERM of a filter, ENOSYS) leaves the open to find out.
  const std::string file = absolutePath(path);
  const std::string folder = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
  const int error = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  if (error == EACCES || error == EROFS) {
    ConfigRefusal refusal;
    refusal.file = file;
    refusal.reason = "folder " + folder + " not writable: " + describeError(folder, error);
    return refusal;
  }
  return std::nullopt;
}

// What stands at path is no regular file (a folder, a link that leads to
// itself or nowhere, a device): SQLite could never keep its data there.
bool isNoRegularFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return !S_ISREG(st.st_mode);
  if (errno == ELOOP) return true;
  return errno == ENOENT && ::lstat(path.c_str(), &st) == 0;
}

void traceRefusal(const ConfigRefusal& refusal) {
  KM_TRACE(
      "[Error] %s cannot be opened %s (%s): it is left as it is, and nothing is read or stored",
      refusal.file.c_str(), refusal.forNow ? "now" : "by this user", refusal.reason.c_str());
}

// Tells the user once that config.db was damaged and what became of it.
void tellDamage(const ConfigDamage& damage) {
  const QString text =
      damage.keptAs.empty()
          ? QStringLiteral(
                "配置文件 config.db "
                "已损坏，无法读取，也无法另存（%1）。\n本次运行的设置将不会保存。")
                .arg(QString::fromLocal8Bit(damage.moveError.c_str()))
          : QStringLiteral(
                "配置文件 config.db 已损坏，无法读取。\n原文件已另存为 %1，桌面将以新的配置启动。")
                .arg(dvcommon::fromLocal(damage.keptAs));
  showMessageBox(QStringLiteral("配置文件损坏"), text);
}

// Tells the user that config.db cannot be opened, now or by this user, and
// that the program ends.
void tellRefusal(const ConfigRefusal& refusal) {
  const QString file = dvcommon::fromLocal(refusal.file);
  const QString reason = QString::fromLocal8Bit(refusal.reason.c_str());
  showMessageBox(QStringLiteral("配置文件无法打开"),
                 refusal.forNow
                     ? QStringLiteral("现在无法打开配置文件 %1（%2）。\n"
                                      "该文件没有损坏，也未作任何改动。请稍后再启动，桌面将退出。")
                           .arg(file, reason)
                     : QStringLiteral("当前用户无法打开或写入配置文件 %1（%2）。\n"
                                      "该文件没有损坏，也未作任何改动。请改正它或它所在文件夹的"
                                      "所有者、权限或挂载方式后再启动，桌面将退出。")
                           .arg(file, reason));
}

}  // namespace

LocalConfigDb& LocalConfigDb::instance() {
  DV_ASSERT_GUI_THREAD();
  static LocalConfigDb db("config.db");
  // Said once; set before the box, whose event loop may come here again.
  static bool told = false;
  if (!told) {
    told = true;
    if (db.damage()) tellDamage(*db.damage());
    if (db.refusal()) tellRefusal(*db.refusal());
  }
  return db;
}

LocalConfigDb::LocalConfigDb(const std::string& path, std::chrono::milliseconds lockWait)
    : m_lockWait(lockWait) {
  DV_ASSERT_GUI_THREAD();
  m_refusal = refusalOf(path);
  if (m_refusal) {
    traceRefusal(*m_refusal);
    return;
  }
  std::string reason;
  switch (open(path, &reason)) {
    case Opened::Usable:
      tablesReady();
      return;
    case Opened::NoPlace:
      return;
    case Opened::Unavailable:
      m_refusal = ConfigRefusal{absolutePath(path), reason, true};
      traceRefusal(*m_refusal);
      return;
    case Opened::Damaged:
      break;
  }

  ConfigDamage damage;
  damage.reason = reason;
  damage.keptAs = keepAside(path, &damage.moveError);
  m_damage = damage;
  if (damage.keptAs.empty()) {
    KM_TRACE(
        "[Error] %s is damaged (%s) and could not be kept aside (%s): nothing is stored in this "
        "run",
        path.c_str(), damage.reason.c_str(), damage.moveError.c_str());
    return;
  }
  KM_TRACE("[Error] %s is damaged (%s): kept aside as %s, a fresh one takes its place",
           path.c_str(), damage.reason.c_str(), damage.keptAs.c_str());
  if (open(path, &reason) == Opened::Usable) tablesReady();
}

LocalConfigDb::Opened LocalConfigDb::open(const std::string& path, std::string* reason) {
  reason->clear();
  struct stat st;
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  // Owner-only before SQLite opens it (SQLite would create it by the umask;
  // its journals take the database's rights).
  const int fd = dvcommon::openOwnerOnly(path.c_str(), O_RDWR);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : kSideFileSuffixes) {
    const int side = ::open((path + suffix).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (side >= 0) {
      dvcommon::restrictToOwner(side);
      ::close(side);
    }
  }

  int rc = sqlite3_open(path.c_str(), &m_db);
  if (rc == SQLITE_OK) {
    // Before the first read: another desktop may be making the file's tables.
    sqlite3_busy_timeout(m_db, static_cast<int>(m_lockWait.count()));
    rc = checkDatabase(m_db, reason);
  } else {
    *reason = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
  }
  if (rc == SQLITE_OK) return Opened::Usable;
  // The system's error behind a failed open or read (SQLite keeps it for
  // these codes alone).
  const int primary = rc & 0xff;
  const int systemError = m_db && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)
                              ? sqlite3_system_errno(m_db)
                              : 0;
  sqlite3_close(m_db);
  m_db = nullptr;
  // Damaged: content that SQLite read and judged, or a path at which no
  // database can be.
  if ((existed && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) || isNoRegularFile(path))
    return Opened::Damaged;
  if (!existed && systemError == ENOENT) return Opened::NoPlace;
  // Anything else says nothing about the file: no descriptor or memory
  // left, a lock of another program, a failing disk.
  if (systemError != 0) *reason += std::string(": ") + std::strerror(systemError);
  return Opened::Unavailable;
}

LocalConfigDb::~LocalConfigDb() { sqlite3_close(m_db); }

int LocalConfigDb::tablesReady() {
  // Without a file the write's own statement fails, and says so.
  if (m_tablesReady || !m_db) return SQLITE_OK;
  // Looked up first: a file that has them all is not locked for writing.
  const int missing = missingTables();
  if (missing == 0) {
    m_tablesReady = true;
    return SQLITE_OK;
  }
  if (missing < 0) {
    const int rc = sqlite3_errcode(m_db) != SQLITE_OK ? sqlite3_errcode(m_db) : SQLITE_ERROR;
    traceWriteFailure("the tables could not be looked up");
    return rc;
  }
  const int rc = createMissingTables();
  m_tablesReady = rc == SQLITE_OK;
  return rc;
}

int LocalConfigDb::missingTables() {
  Statement count(m_db,
                  "select count(*) from sqlite_master where type = 'table' and name in (?, ?, ?, "
                  "?, ?)");
  int index = 1;
  for (const TableDef& table : kTables) count.bind(index++, std::string(table.name));
  if (!count.next()) return -1;
  return static_cast<int>(std::size(kTables)) - count.columnInt(0);
}

int LocalConfigDb::createMissingTables() {
  // One transaction: a new file is written (and synced) once, not per table.
  // It takes the write lock at its start, waiting for another process that
  // makes them at the same time, and looks for each table again under it: a
  // transaction that first read would find the other's lock when it comes
  // to write, and SQLite fails it at once, without a wait (the two could
  // never both go on).
  int rc = Statement(m_db, "begin immediate").run();
  for (const TableDef& table : kTables) {
    if (rc != SQLITE_OK) break;
    const int missing = missingTable(table.name, &rc);
    if (missing == 1) rc = Statement(m_db, table.create).run();
  }
  if (rc != SQLITE_OK) traceWriteFailure("the tables could not be made");
  return endTransaction(rc, "the tables could not be made");
}

int LocalConfigDb::endTransaction(int rc, const char* what) {
  if (rc == SQLITE_OK) rc = written(Statement(m_db, "commit").run(), what);
  // A transaction left open (a commit that found the disk full) would hold
  // every later write of the run, and lose it at the end.
  if (rc != SQLITE_OK && m_db && !sqlite3_get_autocommit(m_db))
    written(Statement(m_db, "rollback").run(), "a transaction could not be rolled back");
  return rc;
}

int LocalConfigDb::written(int rc, const char* what) {
  if (rc != SQLITE_OK) traceWriteFailure(what);
  return rc;
}

void LocalConfigDb::traceWriteFailure(const char* what) {
  KM_TRACE("[Error] config.db: %s (%s)", what,
           m_db ? sqlite3_errmsg(m_db) : "config.db is not open");
}

bool LocalConfigDb::readWentThrough(int rc, const char* table, const std::string& what, bool* ok) {
  if (!m_db) rc = SQLITE_OK;
  if (rc != SQLITE_OK) {
    const std::string words = sqlite3_errmsg(m_db);
    // A table that the file lacks holds no row (its tables could not be
    // made). Whether it lacks it is a read too: one that fails is the
    // failure.
    const int missing = (rc & 0xff) == SQLITE_ERROR ? missingTable(table) : 0;
    if (missing == 1) {
      rc = SQLITE_OK;
    } else {
      KM_TRACE("[Error] config.db: %s could not be read (%s)", what.c_str(), words.c_str());
    }
  }
  if (ok) *ok = rc == SQLITE_OK;
  return rc == SQLITE_OK;
}

int LocalConfigDb::missingTable(const char* table, int* failure) {
  Statement count(m_db, "select count(*) from sqlite_master where type = 'table' and name = ?");
  count.bind(1, std::string(table));
  if (!count.next()) {
    if (failure) *failure = count.failure() != SQLITE_OK ? count.failure() : SQLITE_ERROR;
    return -1;
  }
  return count.columnInt(0) == 0 ? 1 : 0;
}

std::optional<std::string> LocalConfigDb::configText(const char* key, bool* ok) {
  DV_ASSERT_GUI_THREAD();
  Statement select(m_db, "select con from configtable where name = ?;");
  select.bind(1, std::string(key));
  std::optional<std::string> value;
  if (select.next()) value = select.columnBytes(0);
  if (!readWentThrough(select.failure(), "configtable", std::string("the setting ") + key, ok))
    return std::nullopt;
  return value;
}

int LocalConfigDb::setConfigText(const char* key, const std::string& value) {
  DV_ASSERT_GUI_THREAD();
  if (const int ready = tablesReady(); ready != SQLITE_OK) return ready;
  Statement write(m_db, "insert or replace into configtable values(?, ?);");
  const int rc = write.bind(1, std::string(key)).bind(2, value).run();
  if (rc != SQLITE_OK) {
    const std::string what = std::string("the setting ") + key + " could not be stored";
    traceWriteFailure(what.c_str());
  }
  return rc;
}

int LocalConfigDb::configInt(const std::string& key, bool* ok) {
  DV_ASSERT_GUI_THREAD();
  // The text read with SQLite's integer conversion, as the column gives it.
  Statement select(m_db, "select con from configtable where name = ?;");
  select.bind(1, key);
  const int value = select.next() ? select.columnInt(0) : -1;
  if (!readWentThrough(select.failure(), "configtable", "the setting " + key, ok)) return -1;
  return value;
}

int LocalConfigDb::setConfigInt(const std::string& key, int value) {
  return setConfigText(key.c_str(), std::to_string(value));
}

int LocalConfigDb::chosenSiteId(bool* ok) { return configInt("addridx", ok); }

int LocalConfigDb::setChosenSiteId(int rowId) { return setConfigInt("addridx", rowId); }

int LocalConfigDb::autoOrgFetch(bool* ok) { return configInt("autorgfetch", ok); }

int LocalConfigDb::setAutoOrgFetch(int value) { return setConfigInt("autorgfetch", value); }

std::string LocalConfigDb::rememberedUser(bool* ok) {
  return utf8ToAnsi(configText("recname", ok).value_or(std::string()));
}

std::string LocalConfigDb::channel(bool* ok) {
  return utf8ToAnsi(configText("channel", ok).value_or(std::string()));
}

std::string LocalConfigDb::forumHost(bool* ok) {
  return configText("forumhost", ok).value_or(std::string());
}

WorkSite LocalConfigDb::readSite(int rowId, bool* ok) {
  DV_ASSERT_GUI_THREAD();
  WorkSite site;
  Statement select(m_db, "select * from worktable where rowid = ?");
  select.bind(1, rowId);
  if (select.next()) {
    site.rowId = rowId;
    site.name = dvcommon::fromLocal(select.columnBytes(0));
    site.cate = select.columnInt(1);
    site.ip = dvcommon::fromLocal(select.columnBytes(2));
  }
  if (!readWentThrough(select.failure(), "worktable", "work site " + std::to_string(rowId), ok))
    return WorkSite();
  return site;
}

QVector<WorkSite> LocalConfigDb::readSites(bool* ok) {
  DV_ASSERT_GUI_THREAD();
  QVector<WorkSite> sites;
  Statement select(m_db, "select rowid, * from worktable");
  while (select.next()) {
    WorkSite site;
    site.rowId = select.columnInt(0);
    site.name = dvcommon::fromLocal(select.columnBytes(1));
    site.cate = select.columnInt(2);
    site.ip = dvcommon::fromLocal(select.columnBytes(3));
    sites.push_back(site);
  }
  // Part of a list is no list.
  if (!readWentThrough(select.failure(), "worktable", "the work sites", ok)) return {};
  return sites;
}

int LocalConfigDb::chosenSiteKind(bool* ok) {
  bool read = false;
  const int chosen = chosenSiteId(&read);
  if (!read) {
    if (ok) *ok = false;
    return -1;
  }
  return readSite(chosen, ok).cate;
}

int LocalConfigDb::writeSite(int rowId, const QString& name, int kind, const QString& address) {
  DV_ASSERT_GUI_THREAD();
  const std::string localName = dvcommon::toLocalString(name);
  const std::string localAddress = dvcommon::toLocalString(address);
  if (tablesReady() != SQLITE_OK) return -1;
  if (rowId < 1) {
    Statement insert(m_db, "insert into worktable(name, cate, ip) values(?, ?, ?);");
    if (written(insert.bind(1, localName).bind(2, kind).bind(3, localAddress).run(),
                "a work site could not be added") != SQLITE_OK)
      return -1;
    return lastInsertRowId(m_db);
  }
  Statement update(m_db, "update worktable set name = ?, cate = ?, ip = ? where rowid = ?;");
  if (written(update.bind(1, localName).bind(2, kind).bind(3, localAddress).bind(4, rowId).run(),
              "a work site could not be updated") != SQLITE_OK)
    return -1;
  return rowId;
}

int LocalConfigDb::deleteSite(int rowId) {
  DV_ASSERT_GUI_THREAD();
  if (const int ready = tablesReady(); ready != SQLITE_OK) return ready;
  return written(Statement(m_db, "delete from worktable where rowid = ?;").bind(1, rowId).run(),
                 "a work site could not be deleted");
}

int LocalConfigDb::writeChosenSite(int rowId, const QString& name, int kind,
                                   const QString& address) {
  DV_ASSERT_GUI_THREAD();
  // Before the transaction: making the tables is a transaction of its own.
  if (tablesReady() != SQLITE_OK) return -1;
  const char what[] = "the chosen work site could not be stored";
  int rc = written(Statement(m_db, "begin immediate").run(), what);
  int site = -1;
  if (rc == SQLITE_OK) {
    // A failed write has left its trace record already.
    site = writeSite(rowId, name, kind, address);
    if (site == -1 || setChosenSiteId(site) != SQLITE_OK) rc = SQLITE_ERROR;
  }
  return endTransaction(rc, what) == SQLITE_OK ? site : -1;
}

std::string LocalConfigDb::serverHost(bool* ok) {
  DV_ASSERT_GUI_THREAD();
  bool read = false;
  const int chosen = chosenSiteId(&read);
  if (read && chosen != -1) {
    const WorkSite site = readSite(chosen, &read);
    if (read) m_host = dvcommon::toLocalString(site.ip);
  } else if (read) {
    read = hostWithoutChoice();
  }
  if (ok) *ok = read;
  return m_host;
}

bool LocalConfigDb::hostWithoutChoice() {
  // Under the write lock, so that the choice read again below stays as read
  // until the default site is recorded. Without the lock (no file, no
  // tables, another process writing past the wait) the host is chosen all
  // the same, and nothing is recorded: the next start comes this way again.
  const bool locked = m_db && tablesReady() == SQLITE_OK &&
                      written(Statement(m_db, "begin immediate").run(),
                              "the default work site could not be recorded") == SQLITE_OK;
  bool read = true;
  int chosen = -1;
  if (locked) chosen = chosenSiteId(&read);
  std::string host;
  if (read && chosen != -1) {
    // Another desktop chose a site meanwhile: that one.
    host = dvcommon::toLocalString(readSite(chosen, &read).ip);
  } else if (read) {
    host = kDefaultHost;
    if (const std::optional<std::string> stored = configText("ip", &read))
      host = utf8ToAnsi(*stored);
    host = host.substr(0, host.find(':'));
  }
  if (read) m_host = host;
  if (!locked) return read;
  // The default site is recorded and chosen, also when a stored host was
  // used this time; both or neither.
  // A failed read or write has left its trace record already.
  int rc = read ? SQLITE_OK : SQLITE_ERROR;
  if (rc == SQLITE_OK && chosen == -1 && !recordDefaultSite()) rc = SQLITE_ERROR;
  endTransaction(rc, "the default work site could not be recorded");
  return read;
}

bool LocalConfigDb::recordDefaultSite() {
  const int site = writeSite(-1, QString::fromUtf8(kDefaultSiteName), kCloudSite,
                             QString::fromLatin1(kDefaultHost));
  return site != -1 && setChosenSiteId(site) == SQLITE_OK;
}

std::vector<AppRecord> LocalConfigDb::readApps(bool* ok) {
  DV_ASSERT_GUI_THREAD();
  std::vector<AppRecord> apps;
  Statement select(m_db, "select rowid, * from apptable");
  while (select.next()) {
    AppRecord app;
    app.localId = select.columnInt(0);
    app.needp = select.columnInt(1);
    app.cate = select.columnInt(2);
    app.shortname = utf8ToAnsi(select.columnBytes(3));
    app.name = utf8ToAnsi(select.columnBytes(4));
    app.ver = utf8ToAnsi(select.columnBytes(5));
    app.des = utf8ToAnsi(select.columnBytes(6));
    app.path = utf8ToAnsi(select.columnBytes(7));
    app.appid = select.columnBytes(8);
    apps.push_back(std::move(app));
  }
  if (!readWentThrough(select.failure(), "apptable", "the apps", ok)) return {};
  return apps;
}

int LocalConfigDb::writeApp(AppRecord app) {
  DV_ASSERT_GUI_THREAD();
  if (tablesReady() != SQLITE_OK) {
    std::printf("%s\n", sqlite3_errmsg(m_db));
    std::fflush(stdout);
    return -1;
  }
  if (app.localId != -1 && !app.appid.empty()) {
    // The version in UTF-8, as readApps reads it back.
    Statement update(m_db, "update apptable set ver = ? where rowid = ?");
    if (update.bind(1, ansiToUtf8(app.ver)).bind(2, app.localId).run() == SQLITE_OK)
      return app.localId;
  }
  // The ten columns are named, so a ten-column apptable of a file made
  // elsewhere takes the row as well; resv3 stays NULL.
  Statement insert(
      m_db,
      "insert into apptable(needp, cate, shortname, name, ver, des, path, appid, resv1, resv2) "
      "values(?, ?, ?, ?, ?, ?, ?, ?, ' ', ' ')");
  insert.bind(1, app.needp)
      .bind(2, app.cate)
      .bind(3, ansiToUtf8(app.shortname))
      .bind(4, ansiToUtf8(app.name))
      .bind(5, ansiToUtf8(app.ver))
      .bind(6, ansiToUtf8(app.des))
      .bind(7, ansiToUtf8(storedAppPath(app.path)))
      .bind(8, app.appid);
  if (written(insert.run(), "an app could not be recorded") != SQLITE_OK) {
    std::printf("%s\n", m_db ? sqlite3_errmsg(m_db) : "config.db is not open");
    std::fflush(stdout);
    return -1;
  }
  return lastInsertRowId(m_db);
}

int LocalConfigDb::deleteApp(int rowId) {
  DV_ASSERT_GUI_THREAD();
  if (const int ready = tablesReady(); ready != SQLITE_OK) return ready;
  return written(Statement(m_db, "delete from apptable where rowid = ?;").bind(1, rowId).run(),
                 "an app could not be deleted");
}

std::map<std::string, UserRecord>& LocalConfigDb::users(bool* ok) {
  DV_ASSERT_GUI_THREAD();
  if (m_users) {
    if (ok) *ok = true;
    return *m_users;
  }
  std::map<std::string, UserRecord> users;
  Statement select(m_db, "select * from usertable");
  while (select.next()) {
    UserRecord& user = users[utf8ToAnsi(select.columnBytes(0))];
    user.pswd = utf8ToAnsi(select.columnBytes(1));
    user.autologin = select.columnInt(2);
  }
  if (!readWentThrough(select.failure(), "usertable", "the remembered users", ok)) {
    m_usersUnread.clear();
    return m_usersUnread;
  }
  m_users = std::move(users);
  return *m_users;
}

}  // namespace desk
