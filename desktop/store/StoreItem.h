// Placeholder of the store item until the item kit lands: an app's row with
// the fields and operations the store pages use.
#pragma once

#include <QByteArray>
#include <QGraphicsItem>
#include <QMultiHash>
#include <QString>

#include "service/StoreRecords.h"

namespace desk {

class StoreItem : public QGraphicsItem {
 public:
  StoreItem(const StoreAppRecord& entry, QGraphicsItem* parent);
  ~StoreItem() override;
  QRectF boundingRect() const override { return QRectF(0, 0, m_width, 60); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override;

  qint64 idx() const { return m_idx; }
  QByteArray appId() const { return m_appId; }
  QString title() const { return m_title; }
  int state() const { return m_state; }
  bool matches(const QString& text) const { return m_title.contains(text, Qt::CaseInsensitive); }
  void setWidth(int width);

 private:
  int m_width = 900;
  qint64 m_idx = 0;
  QByteArray m_appId;
  QString m_title;
  int m_state = 0;
};

QMultiHash<QByteArray, StoreItem*>& storeItemsByAppId();
void adoptAppState(StoreItem* item);
extern int autoUpdateCopy;

}  // namespace desk
