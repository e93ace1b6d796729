// How the hub client's connection events reach the title bar:
// ConnectionEventHandlerD, which the hub client calls on its timer thread,
// only emits the signals of NetWorkWatcher, which the title bar receives
// through queued connections, so that its display changes only on the GUI
// thread.
#pragma once

#include <QObject>

#include <string>

#include "hubclient/hubclient.h"

namespace desk {

class NetWorkWatcher : public QObject {
  Q_OBJECT
 public:
  // The one object; its first call may come from any thread.
  static NetWorkWatcher& instance();

  // Emits fail_sl() on the calling thread (the work-site switch brings the
  // title bar back to the logged-out state with it).
  void notifyFail() { emit fail_sl(); }

 signals:
  void resume_sl();  // the hub answers again
  void pause_sl();   // the hub's heartbeats fail
  void fail_sl();    // the hub dropped the login and refused the re-login

 private:
  NetWorkWatcher() = default;
};

// The desktop's hub connection events. Every call runs on the hub client's
// timer thread and returns true; the argument is not used.
class ConnectionEventHandlerD : public hubclient::ConnectionEventHandler {
 public:
  bool NotifyConnected(const std::string& serverAddress) override;
  bool NotifyDisconnected(const std::string& serverAddress) override;
  bool NotifyReloginFailed(int code) override;
};

}  // namespace desk
