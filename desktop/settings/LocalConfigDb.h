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
// by another program). Nothing is then moved, created or changed, the object
// works without a database, and refusal() names the file and the reason,
// with a trace record; instance() tells the user once with a message box,
// after which the program ends (desktopMain).
//
// Other failures show in the results: reads yield their "no row" values
// (-1, empty texts, empty lists), writes -1 or a SQLite error code, and
// every failed write leaves one trace record with SQLite's words (a full
// disk, a file made read-only). A failed write changes nothing in the file:
// what was stored before stays. writeApp also prints the database's error
// text on standard output when its insert fails.
//
// The tables are made whenever one is missing: at the open, and again
// before a write while an earlier attempt failed (a file first made on a
// full disk gets its tables once room comes back).
//
// Threads: GUI thread only; no lock. Every operation checks it
// (dvcommon/GuiThread.h): a call from another thread is logged, and stops
// debug and sanitizer builds.
#pragma once

#include <QString>
#include <QVector>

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
  // The program's database: "config.db" in the current directory, opened and
  // made ready on the first call, closed at program exit. When the file was
  // damaged, or this user may not open it, the first call tells the user in
  // a message box.
  static LocalConfigDb& instance();

  // Opens (creating when missing, owner-only) the file at path and creates
  // the tables it lacks; a damaged file is kept aside first (damage()), a
  // file this user may not open or write, or that cannot be opened now, is
  // left as it is (refusal()). An open that fails because there is no folder
  // is not reported; every later operation fails.
  explicit LocalConfigDb(const std::string& path);
  ~LocalConfigDb();
  LocalConfigDb(const LocalConfigDb&) = delete;
  LocalConfigDb& operator=(const LocalConfigDb&) = delete;

  // ---- configtable ----
  // rowid of the chosen work site ("addridx"); -1 when none.
  int chosenSiteId();
  // SQLITE_OK (0) or the SQLite error code.
  int setChosenSiteId(int rowId);
  // "autorgfetch": not 0 chooses the organisation at login; -1 when absent.
  int autoOrgFetch();
  // SQLITE_OK (0) or the SQLite error code.
  int setAutoOrgFetch(int value);
  // An integer setting ("autoupdate"); -1 when absent.
  int configInt(const std::string& key);
  int setConfigInt(const std::string& key, int value);
  // "recname" and "channel" in the local code page; empty when absent.
  std::string rememberedUser();
  std::string channel();
  // "forumhost": the forum site's host (UTF-8); empty when absent.
  std::string forumHost();

  // ---- worktable ----
  WorkSite readSite(int rowId);
  QVector<WorkSite> readSites();
  // The chosen site's kind; -1 when the chosen id names no row.
  int chosenSiteKind();
  // rowId below 1 inserts a site and returns its rowid; otherwise updates
  // that row and returns rowId. -1 when a statement fails.
  int writeSite(int rowId, const QString& name, int kind, const QString& address);
  // SQLITE_OK (0), also when no row has that id, or the SQLite error code.
  int deleteSite(int rowId);

  // The hub server's host: the chosen site's address; with no site chosen,
  // the stored "ip" (up to its first ':') or else kDefaultHost, after which
  // the default site "云岚森" (kDefaultHost, cloud) is recorded and chosen.
  // Empty when the chosen id names no row.
  std::string serverHost();
  // The host of the last serverHost().
  const std::string& host() const { return m_host; }

  // What the constructor found of a damaged file; empty when none.
  const std::optional<ConfigDamage>& damage() const { return m_damage; }
  // The file that this user may not open; empty when none.
  const std::optional<ConfigRefusal>& refusal() const { return m_refusal; }

  // ---- apptable ----
  std::vector<AppRecord> readApps();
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
  // The remembered users by name (local code page), read on the first call.
  std::map<std::string, UserRecord>& users();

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
  std::optional<std::string> configText(const char* key);
  int setConfigText(const char* key, const std::string& value);
  // Makes the tables the file lacks unless that was done: SQLITE_OK when
  // all five are there (or there is no file, where every statement fails
  // anyway), else the code of the failure.
  int tablesReady();
  // One transaction that creates the missing tables; rolled back when a
  // statement or the commit fails (traced).
  int createMissingTables();
  // rc, with a trace record of what failed when it is no SQLITE_OK.
  int written(int rc, const char* what);
  void traceWriteFailure(const char* what);

  sqlite3* m_db = nullptr;
  bool m_tablesReady = false;
  std::string m_host;
  std::optional<std::map<std::string, UserRecord>> m_users;
  std::optional<ConfigDamage> m_damage;
  std::optional<ConfigRefusal> m_refusal;
};

}  // namespace desk
