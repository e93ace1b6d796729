// DvCommonName: the system's name record (users, companies, departments,
// appliances, grid items). Header only: a library may use it without
// linking DvCommon.
#pragma once

#include <QMetaType>
#include <QString>

#include <utility>

struct DvCommonName {
  // Position or kind chosen by the user of the record; -1 when unset.
  int index = -1;
  // Display text.
  QString name;
  // Key: user id, company id, department id, appliance id or grid item id.
  QString id;

  DvCommonName() = default;
  DvCommonName(int index_, QString name_, QString id_)
      : index(index_), name(std::move(name_)), id(std::move(id_)) {}

  // Back to the unset record: index -1, name and id empty.
  void reset() {
    index = -1;
    name.clear();
    id.clear();
  }

  bool operator==(const DvCommonName& other) const {
    return index == other.index && name == other.name && id == other.id;
  }
  bool operator!=(const DvCommonName& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(DvCommonName)
