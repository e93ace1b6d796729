// The apps page of the store in a process of its own, for the test that
// judges the process as a whole (store_pages_tests.cpp): its peak memory,
// and that it does not crash. It connects to the work site at argv[1],
// shows the apps page and prints "loaded" once it has loaded, paints it
// (which decodes the icons of the items that show) and prints "painted",
// presses the description of every item of the first page so that its tip
// shows and paints, and prints one line for each item:
//   item <app id> icon <width>x<height> tip <width>x<height>
// then "done", and waits until its standard input ends, so that the test
// reads its memory while it still runs. Each line goes out as it is
// written (the service's log lines too), so that the test sees every step
// done and waits for the next one, not for the whole run at once. Exit 0
// then; 1 when the page did not load or a tip did not show or close; 2 on a
// wrong command line.
#include <unistd.h>

#include <QApplication>
#include <QGraphicsView>
#include <QTest>

#include <cstdio>

#include "core/WaitingSpinner.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "store/MainScene.h"
#include "store/MainView.h"
#include "store/MenuItem.h"
#include "store/StorePage.h"
#include "testsupport/wait.h"
#include "ui/StoreItem.h"

namespace {

using testsupport::kEventWaitMs;

template <typename Pred>
bool waitFor(Pred pred, int limitMs) {
  return testsupport::PollUntil(pred, limitMs, [] { QTest::qWait(20); });
}

QWidget* shownTip() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QWhatsThat") == 0) return w;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication app(argc, argv);
  if (argc != 2) return 2;
  using namespace desk;
  AppStoreService& service = AppStoreService::instance();
  if (!service.connectHub(QString::fromLocal8Bit(argv[1]), kCloudSite)) return 1;
  int code = 0;
  {
    StorePage page(MainView::kApps);
    page.resize(1000, 520);
    page.show();
    MainView* view = page.mainView();
    if (!waitFor([&] { return view->isLoaded() && !view->spinner()->isSpinning(); }, kEventWaitMs))
      return 1;
    std::printf("loaded\n");
    MenuItem* all = page.scene()->currentMenu();
    if (!all) return 1;
    page.grab();  // paints the items of the first page
    std::printf("painted\n");
    for (StoreItem* item : all->shownItems()) {
      if (!item->isVisible() || item->descriptionRect().isEmpty())
        continue;  // not on the first page
      const QPoint at = view->mapFromScene(item->mapToScene(item->descriptionRect().center()));
      QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      QWidget* tip = nullptr;
      if (!waitFor([&] { return (tip = shownTip()) != nullptr; }, kEventWaitMs)) {
        code = 1;
        break;
      }
      tip->grab();  // paints it
      std::printf("item %s icon %dx%d tip %dx%d\n", item->appId().constData(), item->icon().width(),
                  item->icon().height(), tip->width(), tip->height());
      tip->close();
      // Gone before the next press, whose tip is the next one measured.
      if (!waitFor([] { return shownTip() == nullptr; }, kEventWaitMs)) {
        code = 1;
        break;
      }
    }
  }
  std::printf("done\n");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  service.end();
  return code;
}
