#include "store/MainScene.h"

#include <QGraphicsItem>
#include <QMetaType>

#include "dvcommon/GuiThread.h"
#include "store/MainView.h"
#include "ui/DownloadQueue.h"

namespace desk {

MainScene::MainScene(QObject* parent) : QGraphicsScene(parent) {
  setItemIndexMethod(QGraphicsScene::NoIndex);
  setSceneRect(0, 0, 1000000, 100000);
  // The signal's argument is a reference: a queued call copies it by the
  // names under which the rectangle's type is known.
  qRegisterMetaType<QRectF>("QRectF&");
  qRegisterMetaType<QRectF>("QRectF");
  // The download-rate callback asks the my-desktop page to repaint a
  // download's button.
  followRepaints(repaintSource());
}

void MainScene::followRepaints(QObject* source) {
  if (!source) return;
  connect(source, SIGNAL(updateRectF(QRectF&)), this, SLOT(onUpdateRectF(QRectF&)));
}

MainView* MainScene::mainView() const {
  const QList<QGraphicsView*> all = views();
  return all.size() > 1 ? qobject_cast<MainView*>(all[1]) : nullptr;
}

void MainScene::onUpdateRectF(QRectF& rect) {
  DV_ASSERT_GUI_THREAD();
  update(rect);
}

MainView* mainViewOf(const QGraphicsItem* item) {
  auto* scene = item ? qobject_cast<MainScene*>(item->scene()) : nullptr;
  return scene ? scene->mainView() : nullptr;
}

}  // namespace desk
