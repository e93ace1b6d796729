// localApps: the apps installed on the my-desktop page, by app id. The GUI
// thread changes them; store threads look entries up while they load the
// catalogue, so every access takes the lock. Any thread.
#pragma once

#include <QByteArray>
#include <QHash>

#include <mutex>
#include <optional>

#include "model/AppRecord.h"

namespace desk {

class LocalApps {
 public:
  std::optional<AppRecord> find(const QByteArray& appId) const;
  void put(const QByteArray& appId, const AppRecord& app);
  void remove(const QByteArray& appId);
  QHash<QByteArray, AppRecord> all() const;

 private:
  mutable std::mutex m_mutex;
  QHash<QByteArray, AppRecord> m_apps;
};

// The program's installed apps.
LocalApps& localApps();

}  // namespace desk
