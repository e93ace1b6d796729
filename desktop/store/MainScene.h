// MainScene: the graphics scene of one store page, shown through its menu
// view (the scene's first view) and its main view (the second). It keeps no
// item index (the page scrolls by centring the view, and its items move only
// on a new layout) and knows the menu entry whose items show.
//
// Threads: GUI thread only; onUpdateRectF runs there (the download progress
// is handed over to the GUI thread; a signal from another thread arrives
// queued) and checks that it does.
#pragma once

#include <QGraphicsScene>
#include <QRectF>

namespace desk {

class MainView;
class MenuItem;

class MainScene : public QGraphicsScene {
  Q_OBJECT
 public:
  // Connects the my-desktop page's updateRectF to onUpdateRectF when the
  // page exists (it is built before the store pages; repaintSource in
  // ui/DownloadQueue.h).
  explicit MainScene(QObject* parent = nullptr);

  MenuItem* currentMenu() const { return m_currentMenu; }
  void setCurrentMenu(MenuItem* entry) { m_currentMenu = entry; }

  // Connects a source's signal updateRectF(QRectF&) to onUpdateRectF with an
  // automatic connection: emitted on another thread, the rectangle travels
  // queued (its type names are registered for that).
  void followRepaints(QObject* source);

  // The main view (the scene's second view), or null while it has none.
  MainView* mainView() const;

 public slots:
  // Repaints that rectangle of the scene (a download's progress button).
  void onUpdateRectF(QRectF& rect);

 private:
  MenuItem* m_currentMenu = nullptr;
};

// The main view of an item's scene, or null.
MainView* mainViewOf(const QGraphicsItem* item);

}  // namespace desk
