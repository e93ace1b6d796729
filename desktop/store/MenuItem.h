// MenuItem: one entry of a store page's category menu (180 x 47, painted).
// Opened for the first time, it builds the store items of its category from
// the app catalogue (all apps for "全部"), keeps them in list 0 and in one
// list per named sub-category (in name order), and shows the current list in
// its item area; it filters that list for the main window's search.
//
// Threads: GUI thread only.
#pragma once

#include <QByteArray>
#include <QGraphicsItem>
#include <QMap>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QVector>

namespace desk {

class MainScene;
class StoreItem;
class StoreItemContainter;

class MenuItem : public QObject, public QGraphicsItem {
  Q_OBJECT
  Q_INTERFACES(QGraphicsItem)
  Q_PROPERTY(QPointF pos READ pos WRITE setPos)
 public:
  static constexpr int kWidth = 180;
  static constexpr int kHeight = 47;
  // The entry of every app on the apps page.
  static QString allAppsName() { return QStringLiteral("全部"); }

  // Adds itself and its hidden item area (at (200, 0)) to the scene, and
  // reloads the auto-update switch that decides whether upgrades show.
  MenuItem(const QString& name, MainScene* scene);
  // Deletes the item area with its store items.
  ~MenuItem() override;

  QRectF boundingRect() const override { return QRectF(0, 0, kWidth, kHeight); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  // Makes this the scene's current entry and shows its content; the entry
  // shown before hides its item area.
  void select();
  // Shows list `index` (0: all, then the sub-categories) from page 0;
  // returns its item count, or 0 for an index that names no list.
  int showSubList(int index);
  // Shows the items of the current list whose title holds text (any case);
  // an empty text shows the whole list again.
  void filter(const QString& text);
  // Forgets the lists and deletes the store items (before the entry goes).
  void clear();

  // Builds the lists on the first opening, shows the item area and tells the
  // main view the tabs and the item count.
  void showContent();
  void buildItems();
  // The shown list, sorted by the items' store order.
  const QVector<StoreItem*>& currentItems();

  // The sub-category's app ids (a name given twice collects both lists).
  void addSubCategory(const QString& name, const QVector<QByteArray>& appIds);

  QString name() const { return m_name; }
  int currentList() const { return m_currentList; }
  StoreItemContainter* itemArea() const { return m_itemArea; }
  const QVector<QVector<StoreItem*>>& lists() const { return m_lists; }
  const QVector<StoreItem*>& shownItems() const { return m_shown; }
  QStringList tabNames() const;

 protected:
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  // Lays the shown list out and gives the main view's slider its pages.
  void layoutShown();
  MainScene* mainScene() const;

  QString m_name;
  int m_currentList = 0;
  StoreItemContainter* m_itemArea;
  QMap<QString, QVector<QByteArray>> m_subCategories;
  QVector<QVector<StoreItem*>> m_lists;
  QVector<StoreItem*> m_shown;
};

}  // namespace desk
