/*
 * A store page's app area. loadContent starts one detached loader thread, which fetches the page's
 * category tree from AppStoreService and posts it back as a PMenuEvent. event() then replaces the
 * old menu entries with new MenuItems and selects the first. For paging, the wheel and slider
 * drags pick a target page, and the clock timer eases the view's centre towards it. resizeEvent
 * keeps the open entry's item area at the view's size and resets the slider's pages.
 */
#include "store/MainView.h"

#include <QCoreApplication>
#include <QGraphicsProxyWidget>
#include <QMutex>
#include <QMutexLocker>
#include <QResizeEvent>
#include <QWheelEvent>

#include <thread>

#include "core/WaitingSpinner.h"
#include "dvcommon/ClockTimer.h"
#include "dvcommon/GuiThread.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "store/MainScene.h"
#include "store/MenuItem.h"
#include "store/StoreItemContainter.h"
#include "store/TabBar.h"

namespace desk {

namespace {

const char kSliderSheet[] =
    "QSlider::groove:horizontal {height:5px; background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: "
    ", stop: 0 "
    "rgb(124, 124, 124), stop: 1.0 rgb(72, 71, 71));}\t\t\t\t\t\t\t    QSlider::handle:horizontal "
    "{height:15px; "
    "width:15px; background: rgb(0, 160, 230); margin: -5px 0px -5px 0px; border-radius: 7px;}";

// Keeps two solutions loads (a reset during a load) from running at once.
QMutex& solutionsMutex() {
  // A function-local static, built once on first use. loadSolutions holds it until its event has
  // been handed to the target, so a second solutions load waits for the first.
  static QMutex mutex;
  return mutex;
}

// Hands the loaded menu to the view on the GUI thread, while the view lives.
void postMenu(const std::shared_ptr<const dvcommon::GuiTarget>& target, MainView* view,
              std::shared_ptr<PMenuEvent> event) {
  // sendEvent delivers at once and takes no ownership, so the captured shared pointer keeps the
  // event alive through MainView::event and frees it afterwards.
  target->post([view, event] { QCoreApplication::sendEvent(view, event.get()); });
}

// The apps page's loader: the category tree, then the catalogue while it is
// still empty, so the first entry's items build at once.
void loadCategories(std::shared_ptr<const dvcommon::GuiTarget> target, MainView* view) {
  auto event = std::make_shared<PMenuEvent>();
  event->categories = AppStoreService::instance().getCateEx();
  appCatalogue().get();
  postMenu(target, view, std::move(event));
}

void loadSolutions(std::shared_ptr<const dvcommon::GuiTarget> target, MainView* view) {
  QMutexLocker lock(&solutionsMutex());
  auto event = std::make_shared<PMenuEvent>();
  event->categories = AppStoreService::instance().getSolution();
  postMenu(target, view, std::move(event));
}

}  // namespace

MainView::MainView(MainScene* scene, int mode)
    : QGraphicsView(scene, nullptr),
      m_slider(new QSlider(Qt::Horizontal, this)),
      m_scrollTimer(new dvcommon::ClockTimer(this)),
      m_mode(mode),
      m_spinner(new WaitingSpinnerWidget(nullptr, true, true)) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setBackgroundBrush(Qt::white);
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setCacheMode(QGraphicsView::CacheNone);

  m_slider->setRange(0, 0);
  m_slider->setSingleStep(1);
  m_slider->setStyleSheet(QString::fromLatin1(kSliderSheet));
  connect(m_slider, &QSlider::sliderMoved, this, &MainView::scroll_st);

  m_scrollTimer->setInterval(kScrollStepMs);
  connect(m_scrollTimer, &dvcommon::ClockTimer::timeout, this, &MainView::rscroll_st);

  m_spinner->setColor(QColor(38, 137, 121));
  m_spinner->setLineWidth(5);
  m_spinnerProxy = scene->addWidget(m_spinner);
  m_spinnerProxy->hide();

  if (m_mode == kApps) {
    m_tabBar = new TTabBar(this);
    connect(m_tabBar, &TTabBar::currentChanged, this, &MainView::subMenuChange_st);
  }
}

MainView::~MainView() {
  if (scene()) removeMenu();
}

MainScene* MainView::mainScene() const { return qobject_cast<MainScene*>(scene()); }

void MainView::searchApps(const QString& text) {
  if (MenuItem* current = mainScene()->currentMenu()) current->filter(text);
}

void MainView::loadContent() {
  DV_ASSERT_GUI_THREAD();
  // The flag is set before the thread starts, so another show during the load starts no second
  // loader. markNotLoaded clears it for a reload.
  if (m_loaded) return;
  m_loaded = true;
  // The thread gets its own copy of the target handle, and the view pointer is used only inside
  // post on the GUI thread. Nothing joins the thread.
  std::thread(m_mode == kApps ? loadCategories : loadSolutions, m_target.target(), this).detach();
  m_spinner->start();
  m_spinnerProxy->show();
}

void MainView::setPages(int maximum, int value) {
  // The maximum is set first so the value is not clamped to the old range; for example,
  // setPages(3, 0) lets pages 0 to 3 be chosen.
  m_slider->setMaximum(maximum);
  m_slider->setMinimum(0);
  m_slider->setValue(value);
  placeSlider(maximum);
}

void MainView::placeSlider(int pages) {
  const int w = width();
  // Example: a view 800 px wide with 3 pages gives 800/20 + 9*3*800/400 = 40 + 54 = 94 px, set 20
  // px from the left and 40 px above the bottom.
  m_slider->setGeometry(20, height() - 40, static_cast<int>(w / 20.0f + 9.0f * pages * w / 400.0f),
                        20);
}

void MainView::setTabs(const QStringList& tabs, int current, int count) {
  if (!m_tabBar) return;
  m_tabBar->setTabs(tabs);
  m_tabBar->setCurrentIndex(current);
  m_tabBar->setCount(count);
}

int MainView::pageCentre(int page) const {
  return static_cast<int>(width() * (page + 0.5) + kMenuWidth);
}

void MainView::showFirstPage() { centerOn(width() / 2 + kMenuWidth, 0); }

qreal MainView::centreX() const { return mapToScene(width() / 2, 0).x(); }

bool MainView::event(QEvent* event) {
  // Type 1001 also serves the version check's result; only a loader's menu
  // is taken here.
  auto* loaded = event->type() == static_cast<QEvent::Type>(kLoadedEvent)
                     ? dynamic_cast<PMenuEvent*>(event)
                     : nullptr;
  if (loaded) {
    // A reload replaces the old entries and their store items before the new ones are built.
    removeMenu();
    m_spinnerProxy->hide();
    m_spinner->stop();
    buildMenu(loaded->categories);
    event->accept();
    return true;
  }
  return QGraphicsView::event(event);
}

void MainView::removeMenu() {
  for (MenuItem* entry : m_menu) {
    scene()->removeItem(entry);
    entry->clear();
    delete entry;
  }
  m_menu.clear();
  mainScene()->setCurrentMenu(nullptr);
}

void MainView::buildMenu(const QVector<StoreCategory>& list) {
  // Entries stack 47 px apart from y 20, and on the apps page the all-apps entry takes the first
  // slot. Example: two categories there sit at y 67 and 114.
  int top = 20;
  if (m_mode == kApps) {
    auto* all = new MenuItem(MenuItem::allAppsName(), mainScene());
    all->setPos(0, top);
    m_menu << all;
    top += MenuItem::kHeight;
  }
  for (int i = 0; i < list.size(); ++i) {
    auto* entry = new MenuItem(list[i].name, mainScene());
    entry->setPos(0, top + MenuItem::kHeight * i);
    for (const StoreSubCategory& sub : list[i].subCategories)
      entry->addSubCategory(sub.name, sub.appIds);
    m_menu << entry;
  }
  if (!m_menu.isEmpty()) m_menu.first()->select();
  m_loaded = true;
}

void MainView::wheelEvent(QWheelEvent* event) {
  // One page per notch. QSlider clamps the value to its range, so the wheel cannot page past 0 or
  // the last page, and scrollTo gets the clamped value.
  m_slider->setValue(m_slider->value() + (event->angleDelta().y() > 0 ? -1 : 1));
  scrollTo(m_slider->value());
}

void MainView::scroll_st(int page) { scrollTo(page); }

void MainView::scrollTo(int page) {
  m_scrollTarget = pageCentre(page);
  m_scrollStep = 0;
  m_scrollTimer->start();
}

void MainView::rscroll_st() {
  // Ticks 1 to 9 ease the centre; the 10th, about 100 ms in, lands exactly on the target and stops
  // the timer.
  if (++m_scrollStep == kScrollSteps) {
    centerOn(m_scrollTarget, 0);
    m_scrollTimer->stop();
    return;
  }
  // A third of the remaining way per step.
  const float current = static_cast<float>(centreX());
  // Example: with the centre at 1000 and the target at 2200, 2200/3 + 2*1000/3 = 1400, leaving 800
  // of the 1200.
  centerOn(m_scrollTarget / 3.0f + 2.0f * current / 3.0f, 0);
}

void MainView::subMenuChange_st(int index) {
  MenuItem* current = mainScene()->currentMenu();
  if (!current) return;
  // The tab bar gets the new list's count (0 for an index that names no list), and the view
  // returns to page 0.
  const int count = current->showSubList(index);
  if (m_tabBar) m_tabBar->setCount(count);
  showFirstPage();
}

void MainView::focusInEvent(QFocusEvent* event) { QGraphicsView::focusInEvent(event); }

void MainView::focusOutEvent(QFocusEvent* event) { QGraphicsView::focusOutEvent(event); }

void MainView::resizeEvent(QResizeEvent* event) {
  const int w = event->size().width();
  const int h = event->size().height();
  QGraphicsView::resizeEvent(event);
  centerOn(w * (m_slider->value() + 0.5) + kMenuWidth, 0);
  // The scene rectangle starts at x 200, where the item areas begin, so the view stays clear of
  // the menu entries at x 0 to 180.
  setSceneRect(kMenuWidth, 0, 10000000, h);
  int count = 0;
  if (MenuItem* current = mainScene()->currentMenu()) {
    StoreItemContainter* area = current->itemArea();
    // The open entry's item area takes the new view size and lays its items out again, which
    // yields the page count.
    area->setViewRect(QRect(0, 0, w, h));
    count = area->layoutItems();
  }
  setPages(count, 0);
  m_spinnerProxy->setPos((kMenuWidth - m_spinner->width()) / 2, (h - m_spinner->height()) / 2);
  if (m_tabBar) m_tabBar->setGeometry(20, 5, w - 40, 50);
}

void MainView::showEvent(QShowEvent* event) {
  loadContent();
  QGraphicsView::showEvent(event);
}

}  // namespace desk
