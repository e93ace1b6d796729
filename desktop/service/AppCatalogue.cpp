/*
 * get loads the store catalogue under m_loadMutex when it is empty; clear and setLocalId swap in a
 * new snapshot instead of changing the old one, so a pointer a reader holds never changes
 * underneath it.
 */
#include "service/AppCatalogue.h"

#include "service/AppStoreService.h"

namespace desk {

std::shared_ptr<const StoreCatalogue> AppCatalogue::get() {
  std::lock_guard<std::mutex> load(m_loadMutex);
  unsigned generation = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_catalogue->isEmpty()) return m_catalogue;
    generation = m_generation;
  }
  auto loaded = std::make_shared<const StoreCatalogue>(AppStoreService::instance().getAllApp());
  // An empty result is not kept, so the next get loads again.
  if (!loaded->isEmpty()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A clear made during the load raised m_generation, so this stale result is dropped and
    // current() returns the emptied catalogue.
    if (generation == m_generation) m_catalogue = loaded;
  }
  return current();
}

std::shared_ptr<const StoreCatalogue> AppCatalogue::current() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_catalogue;
}

void AppCatalogue::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_generation;
  m_catalogue = std::make_shared<const StoreCatalogue>();
}

void AppCatalogue::setLocalId(const QByteArray& appId, int localId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_catalogue->contains(appId)) return;
  auto changed = std::make_shared<StoreCatalogue>(*m_catalogue);
  (*changed)[appId].localId = localId;
  m_catalogue = changed;
}

AppCatalogue& appCatalogue() {
  static AppCatalogue catalogue;
  return catalogue;
}

}  // namespace desk
