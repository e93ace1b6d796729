/*
 * A row item showing an app's title, plus the shared table of store items by app id. Each item's
 * destructor removes every entry in the table that points at that item.
 */
#include "store/StoreItem.h"

#include <QPainter>

#include "dvcommon/LocalCodePage.h"

namespace desk {

int autoUpdateCopy = 1;

QMultiHash<QByteArray, StoreItem*>& storeItemsByAppId() {
  static QMultiHash<QByteArray, StoreItem*> table;
  return table;
}

void adoptAppState(StoreItem*) {}

StoreItem::StoreItem(const StoreAppRecord& entry, QGraphicsItem* parent)
    : QGraphicsItem(parent), m_idx(entry.idx), m_appId(QByteArray::fromStdString(entry.appid)),
      m_title(dvcommon::fromLocal(entry.shortname.empty() ? entry.name : entry.shortname)) {}

StoreItem::~StoreItem() {
  QMultiHash<QByteArray, StoreItem*>& table = storeItemsByAppId();
  // erase returns the next entry, so the scan covers the whole table and also removes duplicate
  // entries.
  for (auto it = table.begin(); it != table.end();) {
    if (it.value() == this) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

void StoreItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->drawText(QRectF(77, 0, m_width / 2, 40), Qt::AlignVCenter, m_title);
}

void StoreItem::setWidth(int width) {
  // Called before the width changes, because the bounding rectangle depends on the width.
  prepareGeometryChange();
  m_width = width;
}

}  // namespace desk
