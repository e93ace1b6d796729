/*
 * Places a menu entry's shown items in columns of rows, one column per view width, with
 * coordinates relative to the area at scene x 200. The page count goes to the main view's slider.
 */
#include "store/StoreItemContainter.h"

#include <algorithm>

#include "store/MainScene.h"
#include "store/MainView.h"
#include "store/MenuItem.h"
#include "ui/StoreItem.h"

namespace desk {

StoreItemContainter::StoreItemContainter(MenuItem* menuItem)
    : QGraphicsItem(nullptr), m_menuItem(menuItem) {}

int StoreItemContainter::rowsPerPage(int height) {
  return std::max(1, (height - 2 * kTopMargin) / kRowPitch);
}

void StoreItemContainter::setViewRect(const QRect& rect) {
  if (rect == m_viewRect) return;
  prepareGeometryChange();
  m_viewRect = rect;
}

int StoreItemContainter::layoutItems() {
  const int w = m_viewRect.width();
  const int rows = rowsPerPage(m_viewRect.height());
  int x = kLeftMargin;
  int y = kTopMargin;
  int pages = 0;
  int k = 0;
  for (StoreItem* item : m_menuItem->currentItems()) {
    ++k;
    item->show();
    item->setWidth(w - kLeftMargin - 1);
    item->setPos(x, y);
    // Example: an 800 x 600 view holds (600 - 120) / 80 = 6 rows. Thirteen items fill pages 0 and
    // 1 and put the 13th at x 1620, and 2 pages are counted.
    if (k % rows == 0) {
      y = kTopMargin;
      x += w;
      ++pages;
    } else {
      y += kRowPitch;
    }
  }
  m_pageCount = pages;
  return pages;
}

QVariant StoreItemContainter::itemChange(GraphicsItemChange change, const QVariant& value) {
  if (change == ItemVisibleHasChanged && value.toBool()) {
    if (MainView* view = mainViewOf(this)) {
      if (view->rect() != m_viewRect) {
        setViewRect(view->rect());
        layoutItems();
      }
      view->setPages(m_pageCount, 0);
    }
  }
  return QGraphicsItem::itemChange(change, value);
}

}  // namespace desk
