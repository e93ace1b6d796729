/*
 * A menu entry's painted row together with its store items. select makes the entry the scene's
 * current one, hides the previous entry's item area and shows its own, building the items from the
 * catalogue on the first opening. m_lists holds list 0 with every item, then one list per named
 * sub-category, in the same order as the tab names, so a tab index is a list index. m_shown, the
 * current list after filtering, is what the item area lays out through currentItems.
 */
#include "store/MenuItem.h"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <algorithm>

#include "service/AppCatalogue.h"
#include "settings/LocalConfigDb.h"
#include "store/MainScene.h"
#include "store/MainView.h"
#include "store/StoreItemContainter.h"
#include "ui/DownloadQueue.h"
#include "ui/StoreItem.h"

namespace desk {

MenuItem::MenuItem(const QString& name, MainScene* scene)
    : QObject(nullptr),
      QGraphicsItem(nullptr),
      m_name(name),
      m_itemArea(new StoreItemContainter(this)) {
  // The item area has no parent item, so it sits at scene x 200 on its own, wherever the entry
  // stands in the menu.
  scene->addItem(this);
  setAcceptHoverEvents(true);
  setFlags(ItemIsSelectable);
  m_itemArea->hide();
  scene->addItem(m_itemArea);
  m_itemArea->setPos(MainView::kMenuWidth, 0);
  // A missing key reads -1: upgrades show unless the switch is off. A read
  // that fails keeps the copy in use.
  bool read = false;
  // autoUpdateCopy is a single value shared by all entries, and each new entry reads the setting
  // again.
  const int autoUpdate = LocalConfigDb::instance().configInt("autoupdate", &read);
  if (read) autoUpdateCopy = autoUpdate;
}

MenuItem::~MenuItem() {
  clear();
  delete m_itemArea;
}

MainScene* MenuItem::mainScene() const { return qobject_cast<MainScene*>(scene()); }

void MenuItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setRenderHint(QPainter::TextAntialiasing);
  // The open entry stays marked too: a press elsewhere in the scene clears
  // the selection, not the entry whose items show.
  const MainScene* owner = mainScene();
  const bool marked = (option->state & (QStyle::State_MouseOver | QStyle::State_Selected)) ||
                      (owner && owner->currentMenu() == this);
  if (marked) {
    painter->setPen(Qt::NoPen);
    painter->fillRect(boundingRect(), QColor(0, 180, 233));
    painter->setPen(Qt::white);
  } else {
    painter->setPen(QColor(80, 80, 80));
  }
  QFont font = painter->font();
  font.setPixelSize(17);
  painter->setFont(font);
  painter->drawText(boundingRect(), Qt::AlignCenter, m_name);
}

void MenuItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
  QGraphicsItem::hoverLeaveEvent(event);
}

QVariant MenuItem::itemChange(GraphicsItemChange change, const QVariant& value) {
  return QGraphicsItem::itemChange(change, value);
}

void MenuItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  QGraphicsItem::mousePressEvent(event);
  select();
}

void MenuItem::select() {
  MainScene* owner = mainScene();
  // Pressing the open entry again neither rebuilds its items nor returns to page 0.
  if (!owner || owner->currentMenu() == this) return;
  MenuItem* before = owner->currentMenu();
  if (before) {
    before->m_itemArea->hide();
    // Repainted so it loses its mark.
    before->update();
  }
  owner->setCurrentMenu(this);
  update();
  showContent();
}

QStringList MenuItem::tabNames() const {
  QStringList names{allAppsName()};
  // QMap keeps the names sorted, which is the order buildItems makes the lists in. The empty name
  // gets no tab, just as it gets no list.
  for (auto it = m_subCategories.cbegin(); it != m_subCategories.cend(); ++it) {
    if (!it.key().isEmpty()) names << it.key();
  }
  return names;
}

void MenuItem::showContent() {
  if (m_lists.isEmpty()) buildItems();
  m_itemArea->show();
  if (MainView* view = mainViewOf(this)) {
    // value() gives an empty list for an index with no list, so the count is then 0.
    view->setTabs(tabNames(), m_currentList, m_lists.value(m_currentList).size());
    view->showFirstPage();
  }
}

void MenuItem::addSubCategory(const QString& name, const QVector<QByteArray>& appIds) {
  m_subCategories[name] += appIds;
}

void MenuItem::buildItems() {
  const std::shared_ptr<const StoreCatalogue> catalogue = appCatalogue().get();
  auto build = [this](const StoreAppRecord& entry) {
    auto* item = new StoreItem(entry, m_itemArea);
    adoptAppState(item);
    storeItemsByAppId.insert(item);
    return item;
  };
  QVector<StoreItem*> all;
  if (m_name == allAppsName()) {
    all.reserve(catalogue->size());
    for (auto it = catalogue->cbegin(); it != catalogue->cend(); ++it) {
      if (!it.key().isEmpty()) all << build(it.value());
    }
    m_lists = {all};
  } else {
    // One item per app of the category, in the order the apps first appear.
    QHash<QByteArray, StoreItem*> byId;
    for (auto sub = m_subCategories.cbegin(); sub != m_subCategories.cend(); ++sub) {
      for (const QByteArray& id : sub.value()) {
        // An app listed in two sub-categories gets one item that both lists share. Example: A =
        // [x, y] and B = [y, z] give list 0 [x, y, z], list 1 [x, y] and list 2 [y, z].
        if (byId.contains(id)) continue;
        // An app that the catalogue lacks shows as an empty entry.
        StoreItem* item = build(catalogue->value(id));
        byId.insert(id, item);
        all << item;
      }
    }
    m_lists = {all};
    for (auto sub = m_subCategories.cbegin(); sub != m_subCategories.cend(); ++sub) {
      if (sub.key().isEmpty()) continue;
      QVector<StoreItem*> list;
      for (const QByteArray& id : sub.value()) list << byId.value(id);
      m_lists << list;
    }
  }
  m_shown = m_lists[0];
}

const QVector<StoreItem*>& MenuItem::currentItems() {
  // Larger store order first, the order compared as an unsigned number.
  std::stable_sort(m_shown.begin(), m_shown.end(), [](const StoreItem* a, const StoreItem* b) {
    // Example: an order of -1 becomes 2^64 - 1 and sorts before every positive one. Items with
    // equal orders keep their catalogue order.
    return static_cast<quint64>(a->idx()) > static_cast<quint64>(b->idx());
  });
  return m_shown;
}

void MenuItem::layoutShown() {
  m_itemArea->layoutItems();
  if (MainView* view = mainViewOf(this)) view->setPages(m_itemArea->pageCount(), 0);
}

int MenuItem::showSubList(int index) {
  if (index < 0 || index >= m_lists.size()) return 0;
  m_itemArea->hide();
  // The old list's items stay children of the area, so they are hidden here; the layout shows only
  // the new list's items.
  for (StoreItem* item : m_lists[m_currentList]) item->hide();
  m_currentList = index;
  m_shown = m_lists[index];
  layoutShown();
  m_itemArea->show();
  return m_shown.size();
}

void MenuItem::filter(const QString& text) {
  const QVector<StoreItem*> current = m_lists.value(m_currentList);
  if (text.isEmpty()) {
    // Items hidden by an earlier search come back because the layout shows each item it places.
    m_shown = current;
  } else {
    m_shown.clear();
    m_itemArea->hide();
    for (StoreItem* item : current) {
      if (item->matches(text)) {
        m_shown << item;
      } else {
        item->hide();
      }
    }
  }
  layoutShown();
  m_itemArea->show();
}

void MenuItem::clear() {
  m_subCategories.clear();
  m_lists.clear();
  m_shown.clear();
  // Each store item leaves the table of items by app id as it is deleted.
  const QList<QGraphicsItem*> items = m_itemArea->childItems();
  for (QGraphicsItem* item : items) delete item;
}

}  // namespace desk
