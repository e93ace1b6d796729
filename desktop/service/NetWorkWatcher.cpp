#include "service/NetWorkWatcher.h"

namespace desk {

// The object is made on first use and never freed, so it stays valid for the process. The local
// static's initialization is thread-safe, so the first call can come from the hub client's thread.
// Each handler maps one hub event to one signal.
NetWorkWatcher& NetWorkWatcher::instance() {
  static NetWorkWatcher* const watcher = new NetWorkWatcher;
  return *watcher;
}

bool ConnectionEventHandlerD::NotifyConnected(const std::string&) {
  emit NetWorkWatcher::instance().resume_sl();
  return true;
}

bool ConnectionEventHandlerD::NotifyDisconnected(const std::string&) {
  emit NetWorkWatcher::instance().pause_sl();
  return true;
}

bool ConnectionEventHandlerD::NotifyReloginFailed(int) {
  emit NetWorkWatcher::instance().fail_sl();
  return true;
}

}  // namespace desk
