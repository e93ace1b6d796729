// The desktop's records of the app store: the catalogue record of one app
// and the category lists of the store and solutions pages.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include "model/AppRecord.h"

namespace desk {

// An app of the store's catalogue: the app record with the store's values.
struct StoreAppRecord : AppRecord {
  int release = 0;    // 1: announced, not yet released
  int downloads = 0;  // the low 32 bits of the store's download count
  float price = 0;
};

// The catalogue: the store's apps by app id.
using StoreCatalogue = QHash<QByteArray, StoreAppRecord>;

struct StoreSubCategory {
  QString name;
  QVector<QByteArray> appIds;
};

struct StoreCategory {
  QString name;
  int order = 0;  // larger first
  QVector<StoreSubCategory> subCategories;
};

}  // namespace desk
