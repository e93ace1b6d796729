// The store pages' views: MainView, the app area of a store page (mode 0:
// the apps page with its categories under "全部"; mode 1: the solutions
// page), which loads the page's menu on a worker thread at its first show,
// pages through the open entry's items with a slider and the wheel, and
// offers a tab bar of sub-categories; and PMenuEvent, the loaded menu that
// the loader posts to it.
//
// Threads: GUI thread only, except the loaders (one detached thread per
// load), which hand their result over only as the PMenuEvent that the
// view's GuiTarget delivers on the GUI thread (dropped once the view has
// gone).
#pragma once

#include <QEvent>
#include <QGraphicsView>
#include <QSlider>
#include <QStringList>
#include <QVector>

#include "core/DeskEvents.h"
#include "dvcommon/GuiThread.h"
#include "model/StoreRecords.h"

class QGraphicsProxyWidget;

namespace dvcommon {
class ClockTimer;
}

namespace desk {

class MainScene;
class MenuItem;
class TTabBar;
class WaitingSpinnerWidget;

// The menu a store loader fetched (type 1001); the event owns the list.
class PMenuEvent : public QEvent {
 public:
  explicit PMenuEvent(QVector<StoreCategory> list = {})
      : QEvent(static_cast<QEvent::Type>(kLoadedEvent)), categories(std::move(list)) {}
  QVector<StoreCategory> categories;
};

class MainView : public QGraphicsView {
  Q_OBJECT
 public:
  enum Mode { kApps = 0, kSolutions = 1 };
  static constexpr int kMenuWidth = 200;
  static constexpr int kScrollStepMs = 10;
  static constexpr int kScrollSteps = 10;

  MainView(MainScene* scene, int mode);
  ~MainView() override;

  // The main window's search: filters the open entry's items.
  void searchApps(const QString& text);
  // The page reset: the next show (or loadContent) loads again.
  void markNotLoaded() { m_loaded = false; }
  // Unless loaded: starts the mode's loader and the spinner.
  void loadContent();
  // The slider's range 0 to maximum, its value, and its length, which grows
  // with the page count.
  void setPages(int maximum, int value);
  void setTabs(const QStringList& tabs, int current, int count);
  // Centres the view on page 0.
  void showFirstPage();

  int mode() const { return m_mode; }
  bool isLoaded() const { return m_loaded; }
  MainScene* mainScene() const;
  QSlider* pageSlider() const { return m_slider; }
  TTabBar* tabBar() const { return m_tabBar; }
  WaitingSpinnerWidget* spinner() const { return m_spinner; }
  QGraphicsProxyWidget* spinnerProxy() const { return m_spinnerProxy; }
  const QVector<MenuItem*>& menuItems() const { return m_menu; }
  // Page p's centre: x = w * (p + 0.5) + 200.
  int pageCentre(int page) const;
  // The scene x at the middle of the view.
  qreal centreX() const;

 public slots:
  void scroll_st(int page);
  void rscroll_st();
  void subMenuChange_st(int index);

 protected:
  bool event(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void removeMenu();
  void buildMenu(const QVector<StoreCategory>& list);
  void scrollTo(int page);
  void placeSlider(int pages);

  // Where the loaders hand their menu over.
  dvcommon::GuiTarget::Owner m_target{this};
  QSlider* m_slider;
  TTabBar* m_tabBar = nullptr;
  dvcommon::ClockTimer* m_scrollTimer;
  int m_scrollTarget = 0;
  int m_scrollStep = 0;
  int m_mode;
  bool m_loaded = false;
  QVector<MenuItem*> m_menu;
  WaitingSpinnerWidget* m_spinner;
  QGraphicsProxyWidget* m_spinnerProxy;
};

}  // namespace desk
