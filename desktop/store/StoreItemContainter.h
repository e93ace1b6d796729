// StoreItemContainter: the item area of one store menu entry. It lays the
// entry's shown store items out in pages of rows, one page per view width:
// rows at y 60, 140, ... (pitch 80), each row 20 px from the page's left
// edge and as wide as the view less 21 px. It paints nothing; its bounding
// rectangle is the view rectangle given by the page's main view.
//
// Threads: GUI thread only.
#pragma once

#include <QGraphicsItem>
#include <QRect>

namespace desk {

class MenuItem;

class StoreItemContainter : public QGraphicsItem {
 public:
  static constexpr int kLeftMargin = 20;
  static constexpr int kTopMargin = 60;
  static constexpr int kRowPitch = 80;

  explicit StoreItemContainter(MenuItem* menuItem);

  QRectF boundingRect() const override { return m_viewRect; }
  void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}

  // Rows that fit one page of a view h pixels high: (h - 120) / 80, and at
  // least one, so a low view still pages through its items.
  static int rowsPerPage(int height);

  // Lays out the entry's shown list (sorted) from the first row of page 0;
  // returns the number of pages that the layout completed (a last page
  // filled exactly counts, and an empty page follows it).
  int layoutItems();

  QRect viewRect() const { return m_viewRect; }
  void setViewRect(const QRect& rect);
  int pageCount() const { return m_pageCount; }
  void setPageCount(int count) { m_pageCount = count; }
  MenuItem* menuItem() const { return m_menuItem; }

 protected:
  // Shown: lays out again when the main view's size changed meanwhile, and
  // gives the view's slider the page count.
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

 private:
  MenuItem* m_menuItem;
  QRect m_viewRect;
  int m_pageCount = 0;
};

}  // namespace desk
