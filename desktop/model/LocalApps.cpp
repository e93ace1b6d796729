/*
 * Every operation takes m_mutex for its whole run, so find and all hand back copies that later put
 * or remove calls leave untouched.
 */
#include "model/LocalApps.h"

namespace desk {

std::optional<AppRecord> LocalApps::find(const QByteArray& appId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_apps.constFind(appId);
  if (it == m_apps.constEnd()) return std::nullopt;
  return *it;
}

void LocalApps::put(const QByteArray& appId, const AppRecord& app) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An entry already under this id is replaced; removing an absent id does nothing.
  m_apps.insert(appId, app);
}

void LocalApps::remove(const QByteArray& appId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_apps.remove(appId);
}

QHash<QByteArray, AppRecord> LocalApps::all() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_apps;
}

LocalApps& localApps() {
  static LocalApps apps;
  return apps;
}

}  // namespace desk
