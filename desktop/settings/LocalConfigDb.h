// LocalConfigDb: the owner of config.db, the desktop's SQLite file of
// settings (configtable), work sites (worktable), installed apps (apptable)
// and remembered users (usertable, read only). It creates the tables a file
// lacks, offers one operation per query and chooses the hub server's host.
// No other code of the desktop opens the file.
//
// Every value reaches SQLite as a bound parameter, so quotes and other
// characters in texts are stored as they are. Texts in apptable,
// configtable and usertable are UTF-8; work-site names and addresses are
// stored in the local code page (dvcommon/LocalCodePage.h), as the file
// format has it. AppRecord texts are local-code-page bytes.
//
// The file holds the sites, the remembered user and usertable's passwords:
// it is created readable by its owner alone, and an existing file of this
// user loses the group's and others' rights when it is opened.
//
// A damaged file (not a database, failing SQLite's quick check, unreadable,
// a folder) is kept aside under a name of its own (damage() tells which),
// with a trace record, and a fresh file takes its place; instance() tells the
// user once with a message box.
//
// Only content that SQLite has read and judged (SQLITE_CORRUPT,
// SQLITE_NOTADB), or something at the path that is no regular file, is
// damage. A file that this user may not open for reading and writing,
// because of its rights or its owner (another user's file closed to others,
// as a run with sudo leaves it) or a read-only file system, or whose folder
// this user may not write (SQLite writes its journal there), is not damaged;
// nor is one that cannot be opened now (no descriptor or memory left, locked
// by another program past the wait below). Nothing is then moved, created or changed, the object
// works without a database, and refusal() names the file and the reason,
// with a trace record; instance() tells the user once with a message box,
// after which the program ends (desktopMain).
//
// Another process may hold the file: a second desktop started on the same
// work folder, a tool. Every statement waits for its lock for a bounded time
// (kLockWait, as long as the login store waits for its own file) and fails
// after it, reporting SQLITE_BUSY.
//
// A read that fails (the lock held past the wait, a failing disk) is a
// failure, never "none": it returns its "no row" value (-1, empty texts,
// empty lists) with *ok set false where the caller asks for ok, and leaves
// one trace record with SQLite's words. Nothing is written because a read
// failed. A file that is not open, or that lacks the read's table (its
// tables could not be made, as on a full disk), holds nothing: the read finds
// no row and succeeds.
//
// Writes yield -1 or a SQLite error code when they fail, and every failed
// write leaves one trace record with SQLite's words (a full disk, a file made
// read-only, a lock held past the wait). A failed write changes nothing in the
// file: what was stored before stays. writeApp also prints the database's
// error text on standard output when its insert fails.
//
// The tables are made whenever one is missing: at the open, and again
// before a write while an earlier attempt failed (a file first made on a
// full disk gets its tables once room comes back). They are looked up
// first; only a lookup that found one missing makes them, in a transaction
// that takes the write lock at its start (BEGIN IMMEDIATE) and looks again
// under it, so that of two processes that open a fresh file at once one
// makes them and the other finds them.
//
// Threads: GUI thread only; no lock. Every operation checks it
// (dvcommon/GuiThread.h): a call from another thread is logged, and stops
// debug and sanitizer builds.
#pragma once

#include <QString>
#include <QVector>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/AppRecord.h"

struct sqlite3;

namespace desk {

// Kinds of work site (worktable.cate).
enum SiteKind : int {
  kApplianceSite = 0,  // "本地": the appliance user logs in without a dialog
  kCloudSite = 1,      // "云端": the login dialog
};

// One worktable row. rowId -1 (and cate -1) when no row was found.
struct WorkSite {
  int rowId = -1;
  QString name;
  int cate = -1;
  QString ip;
};

// One usertable row; the password as the file holds it (never traced).
struct UserRecord {
  std::string pswd;
  int autologin = 0;
};

// What became of a damaged config.db.
struct ConfigDamage {
  // What was wrong with it (SQLite's words).
  std::string reason;
  // The name it was kept under; empty when it could not be moved (the
  // desktop then runs without a database).
  std::string keptAs;
  // Why it could not be moved.
  std::string moveError;
};

// A config.db that this user may not open (see LocalConfigDb).
struct ConfigRefusal {
  // The file that could not be opened, as an absolute path: the database,
  // or a file that SQLite keeps beside it.
  std::string file;
  // Why: the system's words, the file's (or its folder's) owner and rights.
  std::string reason;
  // The cause may pass without the user's doing (descriptors or memory used
  // up, a lock of another program): the file cannot be opened now.
  bool forNow = false;
};

class LocalConfigDb {
 public:
  // How long a statement waits for the lock of another connection to the
  // file before it fails: as long as the login store waits for its own.
  static constexpr std::chrono::milliseconds kLockWait{2000};

  // The program's database: "config.db" in the current directory, opened and
  // made ready on the first call, closed at program exit. When the file was
  // damaged, or this user may not open it, the first call tells the user in
  // a message box.
  static LocalConfigDb& instance();

  // Opens (creating when missing, owner-only) the file at path and creates
  // the tables it lacks; a damaged file is kept aside first (damage()), a
  // file this user may not open or write, or that cannot be opened now, is
  // left as it is (refusal()). An open that fails because there is no folder
  // is not reported; every later operation fails. Statements wait lockWait
  // for another connection's lock (a test may wait longer or shorter).
  explicit LocalConfigDb(const std::string& path, std::chrono::milliseconds lockWait = kLockWait);
  ~LocalConfigDb();
  LocalConfigDb(const LocalConfigDb&) = delete;
  LocalConfigDb& operator=(const LocalConfigDb&) = delete;

  // Reads take an optional ok: set true when the read went through (found
  // a row or none), false when it failed (see above).

  // ---- configtable ----
  // rowid of the chosen work site ("addridx"); -1 when none.
  int chosenSiteId(bool* ok = nullptr);
  // SQLITE_OK (0) or the SQLite error code.
  int setChosenSiteId(int rowId);
  // "autorgfetch": not 0 chooses the organisation at login; -1 when absent.
  int autoOrgFetch(bool* ok = nullptr);
  // SQLITE_OK (0) or the SQLite error code.
  int setAutoOrgFetch(int value);
  // An integer setting ("autoupdate"); -1 when absent.
  int configInt(const std::string& key, bool* ok = nullptr);
  int setConfigInt(const std::string& key, int value);
  // "recname" and "channel" in the local code page; empty when absent.
  std::string rememberedUser(bool* ok = nullptr);
  std::string channel(bool* ok = nullptr);
  // "forumhost": the forum site's host (UTF-8); empty when absent.
  std::string forumHost(bool* ok = nullptr);

  // ---- worktable ----
  WorkSite readSite(int rowId, bool* ok = nullptr);
  QVector<WorkSite> readSites(bool* ok = nullptr);
  // The chosen site's kind; -1 when the chosen id names no row.
  int chosenSiteKind(bool* ok = nullptr);
  // rowId below 1 inserts a site and returns its rowid; otherwise updates
  // that row and returns rowId. -1 when a statement fails.
  int writeSite(int rowId, const QString& name, int kind, const QString& address);
  // SQLITE_OK (0), also when no row has that id, or the SQLite error code.
  int deleteSite(int rowId);
  // Stores a site as writeSite does and chooses it (setChosenSiteId), in
  // one transaction that takes the write lock at its start: both or
  // neither. Its rowid, or -1 when a statement or the commit failed; the
  // transaction is then rolled back, so that the file holds the site and the
  // choice it held before and no lock stays.
  int writeChosenSite(int rowId, const QString& name, int kind, const QString& address);

  // The hub server's host: the chosen site's address; with no site chosen,
  // the stored "ip" (up to its first ':') or else kDefaultHost, after which
  // the default site "云岚森" (kDefaultHost, cloud) is recorded and chosen.
  // Empty when the chosen id names no row.
  // The default site is recorded in one transaction that holds the write
  // lock from its start and reads the choice again under it: of two
  // desktops that start at once on a fresh file, one records it and the
  // other takes that choice. When a read fails, nothing is written and the
  // host stays the one of the last serverHost (empty before the first), with
  // *ok false.
  std::string serverHost(bool* ok = nullptr);
  // The host of the last serverHost() that could read the file.
  const std::string& host() const { return m_host; }

  // What the constructor found of a damaged file; empty when none.
  const std::optional<ConfigDamage>& damage() const { return m_damage; }
  // The file that this user may not open; empty when none.
  const std::optional<ConfigRefusal>& refusal() const { return m_refusal; }

  // ---- apptable ----
  std::vector<AppRecord> readApps(bool* ok = nullptr);
  // A record with a localId and an app id updates that row's version and
  // returns localId (also when no such row exists); any other record is
  // inserted and its new rowid returned. A path that begins with
  // programFolder() (compared with case, as the file system does) is stored
  // relative to it.
  // -1 on failure.
  int writeApp(AppRecord app);
  // SQLITE_OK (0), also when no row has that id, or the SQLite error code.
  int deleteApp(int rowId);

  // ---- usertable ----
  // The remembered users by name (local code page), read on the first call
  // that can read them; after a failed read an empty map, and the next call
  // reads again.
  std::map<std::string, UserRecord>& users(bool* ok = nullptr);

 private:
  // What open() found.
  enum class Opened {
    Usable,
    Damaged,      // judged by SQLite, or no regular file at the path
    Unavailable,  // not now (descriptors, memory, a lock, the disk)
    NoPlace,      // nothing at path, and it could not be made (no folder)
  };
  // Opens the file at path owner-only and checks it; *reason says why it is
  // damaged or unavailable.
  Opened open(const std::string& path, std::string* reason);
  // The setting's text; empty when absent or when the read failed (*ok).
  std::optional<std::string> configText(const char* key, bool* ok);
  int setConfigText(const char* key, const std::string& value);
  // Makes the tables the file lacks unless that was done: SQLITE_OK when
  // all five are there (or there is no file, where every statement fails
  // anyway), else the code of the failure.
  int tablesReady();
  // The number of the five tables that the file lacks; -1 when the lookup
  // failed.
  int missingTables();
  // One transaction, begun with the write lock, that creates the tables
  // still missing under it; rolled back when a statement or the commit fails
  // (traced).
  int createMissingTables();
  // With no site chosen: the host and the record of the default site
  // (serverHost). False when a read failed.
  bool hostWithoutChoice();
  // Records the default site and chooses it, inside the caller's
  // transaction; false when a write failed (traced).
  bool recordDefaultSite();
  // Whether a read of table that ended with rc (SQLITE_OK, else the code of
  // its failure) went through, also when the file is not open or lacks the
  // table; a failed read leaves one trace record that names what. *ok, when
  // given, says the same.
  bool readWentThrough(int rc, const char* table, const std::string& what, bool* ok);
  // 1 when the file lacks table, 0 when it has it, -1 when the lookup failed
  // (its code, never SQLITE_OK, in *failure when given).
  int missingTable(const char* table, int* failure = nullptr);
  // rc, with a trace record of what failed when it is no SQLITE_OK.
  int written(int rc, const char* what);
  void traceWriteFailure(const char* what);
  // Ends the transaction that the caller began: commits it when rc is
  // SQLITE_OK, else (and when the commit fails) rolls it back. SQLITE_OK or
  // the code of the failure; a failed commit is traced with what, a failed
  // rollback too.
  int endTransaction(int rc, const char* what);

  std::chrono::milliseconds m_lockWait;
  sqlite3* m_db = nullptr;
  bool m_tablesReady = false;
  std::string m_host;
  std::optional<std::map<std::string, UserRecord>> m_users;
  // What users() hands out after a read that failed.
  std::map<std::string, UserRecord> m_usersUnread;
  std::optional<ConfigDamage> m_damage;
  std::optional<ConfigRefusal> m_refusal;
};

}  // namespace desk
