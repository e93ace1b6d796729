// The app catalogue: the store's apps by app id, loaded once from the
// app-store service and kept until the page reset after a work-site switch.
// Readers get a snapshot that stays valid while they hold it; the load runs
// once at a time, and a reader that comes meanwhile waits for it instead of
// loading again. Any thread.
#pragma once

#include <memory>
#include <mutex>

#include "model/StoreRecords.h"

namespace desk {

class AppCatalogue {
 public:
  // The catalogue, first loaded (AppStoreService::getAllApp) when it is
  // empty. A load made while connected always holds at least the empty-key
  // entry, so the catalogue loads once per connection even when the call
  // failed; offline it stays empty and the next call tries again.
  std::shared_ptr<const StoreCatalogue> get();
  // The catalogue as it is, without loading.
  std::shared_ptr<const StoreCatalogue> current() const;
  // Empties it (the page reset).
  void clear();
  // The installed app's localId in its entry (installation, deletion); no
  // entry is added.
  void setLocalId(const QByteArray& appId, int localId);

 private:
  mutable std::mutex m_mutex;  // guards m_catalogue
  std::mutex m_loadMutex;      // one load at a time; taken before m_mutex
  std::shared_ptr<const StoreCatalogue> m_catalogue = std::make_shared<StoreCatalogue>();
  // Counts the resets: a load that a reset overtook is dropped.
  unsigned m_generation = 0;
};

// The program's catalogue.
AppCatalogue& appCatalogue();

}  // namespace desk
