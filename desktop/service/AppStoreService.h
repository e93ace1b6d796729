// AppStoreService: the desktop's one object for everything that goes to a
// server. It owns the connection to the hub server of the chosen work site,
// the app-store and account stubs on the hub channel, the logged-in flag and
// the member last signed on; it runs the logins, the account calls, the
// version check behind the waiting box, the store calls, and starts apps and
// the help viewer.
//
// Threads: created, connected, disconnected and ended on the GUI thread; the
// logins and account calls run there too. The store calls run on whichever
// thread calls them (store loaders, the notice thread, download polls, the
// GUI thread): each takes the stubs of the current connection by shared
// ownership under a lock, so a connection replaced or ended on the GUI
// thread meanwhile cannot free them under the call (its calls then fail).
// The version-check threads read only the logged-in flag and post one event
// to this object each; they are detached, and counted so that the program's
// end can wait for them a bounded time. The GUI thread's operations check
// their thread (dvcommon/GuiThread.h).
//
// Secrets: the member's password and tokens never go into a trace or log.
#pragma once

#include <QEvent>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kelmoradesk/DesktopAppId.h"
#include "model/StoreRecords.h"

namespace authserver {
class UserService_Stub;
}
namespace kelmoradesk {
class KelmoDeskService1_Stub;
}
namespace pbrpc {
class RpcChannel;
}

namespace desk {

class WaitingMessageBox;

using kelmoradesk::DesktopAppId;

// The stubs of one hub connection with the channel they call through. Who
// holds them keeps the channel object alive; once the hub client has ended,
// calls on it fail at once. The app-store stub goes before the account stub.
struct HubStubs {
  explicit HubStubs(boost::shared_ptr<pbrpc::RpcChannel> hubChannel);
  ~HubStubs();
  boost::shared_ptr<pbrpc::RpcChannel> channel;
  std::unique_ptr<authserver::UserService_Stub> user;
  std::unique_ptr<kelmoradesk::KelmoDeskService1_Stub> store;
};

class AppStoreService : public QObject {
  Q_OBJECT
 public:
  // The one object, made on the first call and never destroyed (threads that
  // a program end leaves behind may still be returning from a call); end()
  // runs its teardown before main returns.
  static AppStoreService& instance();

  // The teardown at program exit: the logged-in flag cleared, the sign-on
  // manager's logout (also with nobody signed on), the member and permit
  // managers released, the stubs dropped (the app-store stub first), the hub
  // client ended. Later calls find no stub.
  void end();

  // ---- the hub connection (GUI thread)
  // Starts the hub client against "<host>:12321". On success the stubs of
  // the new connection replace the earlier ones (which go only after the new
  // ones exist), the channel goes to the permit manager and then to the
  // member manager, and the host and site kind are kept. On failure the
  // stubs are dropped, neither manager is called, and the earlier host and
  // kind stay. Emits hubclientChanged with the result, exactly once.
  bool connectHub(const QString& host, int siteKind);
  // Logs out, releases the member and permit managers (their stubs use the
  // channel), drops the stubs and ends the hub client (the work-site switch,
  // before connectHub).
  void disconnectHub();
  // Clears the logged-in flag and logs out through the sign-on manager.
  void logout();

  bool isLoggedIn() const { return m_loggedIn.load(); }
  void setLoggedIn(bool loggedIn) { m_loggedIn.store(loggedIn); }
  bool isConnected() const { return m_connected; }
  QString host() const { return m_host; }
  int siteKind() const { return m_siteKind; }
  // "<host>:12324"; ":12324" before any connection.
  QString updateServerAddress() const;
  QString reservedAddress() const;

  // ---- the member (GUI thread)
  // The sign-on manager's current member name, kept and returned.
  std::string userName();
  // Copies the sign-on manager's member (name, id) and the password of its
  // last login (after a dialog or command-line sign-on).
  void storeUserInfo();
  const std::string& memberId() const { return m_memberId; }
  const std::string& memberName() const { return m_memberName; }
  const std::string& memberPassword() const { return m_memberPassword; }

  // ---- logins and account calls (GUI thread)
  // Login by name and password without dialog; on 0 the version check runs.
  // Returns the sign-on manager's code.
  int autoLogin(const std::string& user, const std::string& password);
  // Sign-on with a hub login token obtained elsewhere; no account look-up of
  // the desktop's own and no version check follow. Returns the sign-on
  // manager's result.
  int commandLineLogin(const QString& user, const QString& token);
  // The appliance user of the appliance that runs the hub client. False
  // (outputs untouched) offline, on a failed call or a result other than 0.
  bool getBoxUser(QString& uid, QString& password, QString& companyId);
  void setCurrentOrg(const QString& uid, const QString& org);
  // -1 offline, 1 when the call failed, else 0; with result 0 the member's id
  // and name are kept. An empty number asks for the current member.
  int searchUserNo(const std::string& no);
  // Runs the version check on a detached thread of its own behind the modal
  // waiting box; returns when the check has ended, or earlier when the
  // program is asked to quit (the check then goes on alone). Checks nothing
  // once a quit was asked for.
  void startVersionCheck();
  // At the program's end, after end(): waits up to limit for version checks
  // still running, serving none of the queued calls meanwhile (a check
  // waiting for the GUI thread, as the release watcher's update question
  // does, is released unanswered). True when none runs any more. GUI thread.
  bool endVersionChecks(std::chrono::milliseconds limit);
  WaitingMessageBox* waitingBox() const { return m_waitingBox; }

  // ---- store calls (any thread); empty results offline or on failure
  StoreCatalogue getAllApp();
  QVector<StoreCategory> getCateEx();
  QVector<StoreCategory> getSolution();
  // The notices, each followed by eight blanks, in the local code page.
  std::string getNotification();
  void appDnloadsPlus(const QString& appId);

  // ---- apps and help (GUI thread)
  // Starts the program at path (local code page) as a child of the desktop,
  // in its own folder; an app whose need-login value has bit 1 set starts
  // only with a user logged in.
  void startApp(const std::string& path, int needLogin);
  // Opens the help file "help/<name>.pdf" below the program folder in the
  // help viewer; name must be a plain file name.
  void showHelp(const std::string& name);

  // The stubs of the current connection (empty offline).
  std::shared_ptr<const HubStubs> stubs() const;

 signals:
  void hubclientChanged(bool state);

 protected:
  bool event(QEvent* event) override;

 private:
  AppStoreService() = default;
  void setStubs(std::shared_ptr<const HubStubs> stubs);
  void initSignon();

  int m_siteKind = 0;
  std::string m_memberId;
  std::string m_memberName;
  std::string m_memberPassword;
  std::atomic<bool> m_loggedIn{false};
  QString m_host;
  bool m_connected = false;
  mutable std::mutex m_stubsMutex;  // guards m_stubs
  std::shared_ptr<const HubStubs> m_stubs;
  WaitingMessageBox* m_waitingBox = nullptr;
  std::mutex m_checksMutex;  // guards m_runningChecks
  std::condition_variable m_checksEnded;
  int m_runningChecks = 0;  // version-check threads not ended yet
};

// The body of the version-check thread: the release watcher's check of the
// desktop; a quit when it started the updater in the desktop's place, else
// the updater's own update while a user is logged in; then the event that
// closes the waiting box. Returns 0.
int versionCheckThread(AppStoreService* service);

}  // namespace desk
