// TTabBar: the painted tab strip above a store view's items: one tab per
// sub-category, the current one underlined in blue, and a line that counts
// the category's apps. A tab is 100 px wide while all fit; otherwise as many
// whole tabs as fit share the width less 40 px (room for the two arrow
// buttons, which then show). GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

namespace desk {

class TTabBar : public QWidget {
  Q_OBJECT
 public:
  explicit TTabBar(QWidget* parent);

  // The tabs; the current index stays.
  void setTabs(const QStringList& tabs);
  void setCurrentIndex(int index);
  // The count line: "当前类别下软件共<n>款".
  void setCount(int count);

  int currentIndex() const { return m_current; }
  QStringList tabs() const { return m_tabs; }
  // The width of one tab now, and how many tabs show.
  double tabWidth() const;
  int visibleTabs() const;
  QPushButton* leftArrow() const { return m_left; }
  QPushButton* rightArrow() const { return m_right; }
  QLabel* countLabel() const { return m_count; }

 signals:
  void currentChanged(int index);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool allFit() const { return 100 * m_tabs.size() <= width(); }
  void showArrows();

  QPushButton* m_left;
  QPushButton* m_right;
  QLabel* m_count;
  int m_current = 0;
  QStringList m_tabs;
};

}  // namespace desk
