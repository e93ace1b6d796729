/*
 * Shows the locally installed programs as tiles in a graphics scene, with a plus tile at the end
 * for adding one by hand, in a grid that reflows when the view resizes or a search filters it.
 * LocalDesktop builds a tile per config.db record, keeps every tile in m_all and the tiles passing
 * the filter in m_shown, and places m_shown by index through cellPos. Adding goes plus tile, then
 * addLocalApp, then config.db, then addLocalItem; deleting writes config.db first, then calls
 * removeLocalItem. Download results arrive queued in addApp_st and resetApp_st, which record the
 * app, update store buttons and tiles, then start the next waiting download.
 */
#include "localdesk/LocalDesktop.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QVBoxLayout>

#include <cmath>

#include "core/ProgramObjects.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "localdesk/LocalTrace.h"
#include "localdesk/RateCallback.h"
#include "model/LocalApps.h"
#include "releasewatch/releasewatch.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "ui/AddAppDlg.h"
#include "ui/DownloadQueue.h"
#include "ui/FramelessDlg.h"
#include "ui/StoreItem.h"

namespace desk {
namespace {

// Side of the square plus tile; addItemPos also uses it to centre that tile within a grid cell.
constexpr int kAddSize = 60;
// A column takes the tile's width and 45 of gap; 49 go to the margins.
constexpr int kColumnSpan = LocalItem::kWidth + 45;
constexpr int kMarginSpan = 49;
// The tile's top-right 15 by 15 square, the same place the delete button's proxy is put and sized
// to.
const QRectF kDeleteCorner(185, 0, 15, 15);

const char kUpdatePending[] = "app升级中，请稍后重试;";
const char kNotRecorded[] = "无法写入配置文件 config.db，程序未添加。";
const char kNotDeleted[] = "无法写入配置文件 config.db，\n程序未删除。";

// One current page shared through instance(): the constructor stores it and the destructor clears
// it only while it still points at that page.
std::atomic<LocalDesktop*>& currentPage() {
  static std::atomic<LocalDesktop*> page{nullptr};
  return page;
}

// The picture on a program's tile. A Linux program carries no icon in its
// file, so its installer puts one beside it, named after the program with
// ".png" or ".svg" (the demo packages do); it is decoded as the store's
// icons are, within their bound. Without one, the icon theme's picture for
// the file stands in for the shell's icon of its type.
QPixmap programIcon(const QString& path) {
  // Icon files that are empty or over 4 MiB are skipped unread; a missing file reports size 0 and
  // is skipped the same way.
  constexpr qint64 kLargestIconFile = 4 * 1024 * 1024;
  // The PNG is tried before the SVG, and the first one that decodes to a non-null pixmap wins.
  for (const char* suffix : {".png", ".svg"}) {
    QFile file(path + QLatin1String(suffix));
    if (file.size() <= 0 || file.size() > kLargestIconFile || !file.open(QIODevice::ReadOnly))
      continue;
    const QPixmap icon = decodeStoreIcon(file.readAll(), false);
    if (!icon.isNull()) return icon;
  }
  // The fallback is sized to kIconSide; a null icon gives a null pixmap, which paint then leaves
  // out.
  const QIcon icon = QFileIconProvider().icon(QFileInfo(path));
  return icon.isNull() ? QPixmap() : icon.pixmap(kIconSide, kIconSide);
}

// The store items of an app, in the table's order.
QList<StoreItem*> storeItemsOf(const QByteArray& appId) { return storeItemsByAppId.items(appId); }

}  // namespace

// ---- LocalItem --------------------------------------------------------------

LocalItem::LocalItem(const AppRecord& app)
    : AnimateItem(nullptr),
      m_needp(app.needp),
      m_localId(app.localId),
      m_path(dvcommon::fromLocal(appProgramPath(app.path))),
      m_name(dvcommon::fromLocal(app.shortname.empty() ? app.name : app.shortname)),
      m_appId(QByteArray::fromStdString(app.appid)) {
  // Hover events drive the State_MouseOver look in paint and the showing and hiding of the delete
  // button.
  setAcceptHoverEvents(true);
  // The icon is read once, here, so a picture changed later shows only on a tile built afterwards.
  m_icon = programIcon(m_path);

  m_open = new ButtonItem((kWidth - 68) / 2, kHeight / 3, QStringLiteral("打开软件"), this);
  m_open->setPos(68, kHeight / 2);
  m_help = new ButtonItem((kWidth - 68) / 3, kHeight / 3, QStringLiteral("帮助"), this);
  m_help->setPos((kWidth - kAddSize) / 2 + 78, kHeight / 2);

  // The delete button is a widget carried by a proxy child of the tile, so it lives and dies with
  // the tile; the lambda's captured this stays valid for that reason.
  m_delete = new DelBtn([this] { deleteApp(); });
  m_delete->resize(15, 15);
  m_delete->hide();
  m_deleteProxy = new QGraphicsProxyWidget(this);
  m_deleteProxy->setWidget(m_delete);
  m_deleteProxy->setPos(185, 0);
}

QRectF LocalItem::boundingRect() const { return QRectF(0, 0, kWidth, kHeight); }

// A hovered tile gets a near-white box with a grey border, any other a plain white fill; the icon
// sits in a 48 by 48 square at the left and the name to its right.
void LocalItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
  painter->save();
  if (option->state & QStyle::State_MouseOver) {
    painter->setBrush(QColor(0xFD, 0xFD, 0xFD));
    painter->setPen(QColor(0xDA, 0xDA, 0xDA));
    painter->drawRect(boundingRect());
  } else {
    painter->fillRect(boundingRect(), Qt::white);
  }
  if (!m_icon.isNull()) painter->drawPixmap(QRect(10, 6, 48, 48), m_icon);
  QFont font = painter->font();
  font.setPixelSize(14);
  painter->setFont(font);
  painter->setPen(QColor(0x3D, 0x3D, 0x3D));
  painter->drawText(QRectF(68, 0, 132, 30), Qt::AlignLeft | Qt::AlignVCenter, m_name);
  painter->restore();
}

// Every button other than m_open counts as help, so a new button needs its own branch here.
void LocalItem::buttonClicked(ButtonItem* button) {
  if (button == m_open) {
    openApp();
  } else {
    AppStoreService::instance().showHelp(dvcommon::toLocalString(m_name));
  }
}

void LocalItem::openApp() {
  // release_watch decides first; while an update is pending the user gets a message and nothing
  // starts.
  if (release_watch::openApp(m_appId.constData()) == release_watch::kAppUpdatePending) {
    ThisMessageBox box(QString::fromUtf8(kUpdatePending), nullptr);
    box.exec();
    return;
  }
  AppStoreService::instance().startApp(dvcommon::toLocalString(m_path), m_needp);
}

void LocalItem::deleteApp() {
  // config.db first: a tile whose app it still holds would come back at the
  // next start, so it stays, and the user is told.
  if (LocalConfigDb::instance().deleteApp(m_localId) != 0) {
    ThisMessageBox box(QString::fromUtf8(kNotDeleted), nullptr);
    box.exec();
    return;
  }
  // The page is found through the scene's first view; a tile outside a scene, or in one with no
  // view, is left in place even though config.db has already dropped it.
  QGraphicsScene* owner = scene();
  if (owner && !owner->views().isEmpty()) {
    if (auto* page = qobject_cast<LocalDesktop*>(owner->views().first()))
      page->removeLocalItem(this);
  }
}

void LocalItem::setOpen() {
  setEnabled(true);
  m_open->setText(QStringLiteral("打开"));
}

void LocalItem::setUpgrading() {
  // A disabled item takes no clicks, so the tile cannot be opened until setOpen enables it again.
  setEnabled(false);
  m_open->setText(QStringLiteral("升级中"));
}

// Case-insensitive substring match on the shown name, whether that is the short name or the full
// name.
bool LocalItem::matches(const QString& text) const {
  return m_name.contains(text, Qt::CaseInsensitive);
}

void LocalItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {
  update();
  AnimateItem::hoverEnterEvent(event);
}

void LocalItem::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
  // The button appears once the pointer reaches the corner and stays until the pointer leaves the
  // tile.
  if (kDeleteCorner.contains(event->pos())) m_delete->show();
  AnimateItem::hoverMoveEvent(event);
}

void LocalItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
  m_delete->hide();
  update();
  AnimateItem::hoverLeaveEvent(event);
}

// ---- LocalAddItem -----------------------------------------------------------

LocalAddItem::LocalAddItem()
    : AnimateItem(nullptr), m_plus(QStringLiteral(":/Resources/plus.png")) {
  setAcceptHoverEvents(true);
  // Selectable, so a press selects it and paint draws the darker pressed overlay.
  setFlag(QGraphicsItem::ItemIsSelectable);
}

QRectF LocalAddItem::boundingRect() const { return QRectF(0, 0, kAddSize, kAddSize); }

void LocalAddItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
  painter->save();
  painter->drawPixmap(QRect(0, 0, kAddSize, kAddSize), m_plus);
  QColor overlay;
  // Selected wins over hover; either overlay is drawn at half opacity over the plus picture.
  if (option->state & QStyle::State_Selected) {
    overlay = QColor(0x64, 0x64, 0xC8);
  } else if (option->state & QStyle::State_MouseOver) {
    overlay = QColor(0xC8, 0xC8, 0xC8);
  }
  if (overlay.isValid()) {
    painter->setOpacity(0.5);
    painter->setPen(Qt::NoPen);
    painter->setBrush(overlay);
    painter->drawRect(boundingRect());
  }
  painter->restore();
}

void LocalAddItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  AnimateItem::mousePressEvent(event);
}

void LocalAddItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  AnimateItem::mouseReleaseEvent(event);
  // Release clears the selection that the press set, so the pressed overlay does not stay.
  setSelected(false);
  update();
  // The overlay goes before the dialog opens.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 2000);
  // The scene is looked up only after processEvents, because events handled there may have changed
  // it.
  QGraphicsScene* owner = scene();
  if (!owner || owner->views().isEmpty()) return;
  if (auto* page = qobject_cast<LocalDesktop*>(owner->views().first())) page->addLocalApp();
}

// ---- LocalDesktop -----------------------------------------------------------

LocalDesktop::LocalDesktop() : QGraphicsView(static_cast<QWidget*>(nullptr)) {
  DV_ASSERT_GUI_THREAD();
  // Makes this the page that instance() returns; a later page replaces it.
  currentPage().store(this);
  // The store scenes follow this page's repaints of download buttons.
  setRepaintSource(this);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setCacheMode(QGraphicsView::CacheNone);
  setScene(new QGraphicsScene(this));

  // Tiles are built unpositioned; the first resizeEvent places them through relayout.
  for (const AppRecord& app : LocalConfigDb::instance().readApps()) {
    auto* tile = new LocalItem(app);
    localApps().put(QByteArray::fromStdString(app.appid), app);
    scene()->addItem(tile);
    m_all.append(tile);
  }
  // No filter at start, so every tile is shown.
  m_shown = m_all;
  m_addItem = new LocalAddItem;
  scene()->addItem(m_addItem);

  setFrameShape(QFrame::NoFrame);
  setBackgroundBrush(QBrush(Qt::white, Qt::SolidPattern));

  // Before any download can start: the store exists only after this page.
  release_watch::registerDownloadRateCallback(&updateInfo);
  // Queued, so the slots run on the GUI thread that their DV_ASSERT_GUI_THREAD checks require,
  // wherever the signals are emitted.
  connect(&CallBackObj::instance(), &CallBackObj::addApp_sl, this, &LocalDesktop::addApp_st,
          Qt::QueuedConnection);
  connect(&CallBackObj::instance(), &CallBackObj::resetApp_sl, this, &LocalDesktop::resetApp_st,
          Qt::QueuedConnection);
  // A started upgrade marks the app's tile.
  setUpgradeMarker([](const QByteArray& appId) {
    if (LocalDesktop* page = instance()) page->setAppUpgrading(appId);
  });
}

LocalDesktop::~LocalDesktop() {
  LocalDesktop* self = this;
  // Clears the slot only while it still holds this page, so a newer page's registration survives.
  currentPage().compare_exchange_strong(self, nullptr);
  dropRepaintSource(this);
}

LocalDesktop* LocalDesktop::instance() { return currentPage().load(); }

// Index to grid cell, row-major; with 3 columns, k = 4 is column 1, row 1, at (m_pitch +
// kLeftMargin, m_rowHeight + kTopMargin).
QPointF LocalDesktop::cellPos(int k) const {
  return QPointF((k % m_columns) * m_pitch + kLeftMargin,
                 (k / m_columns) * m_rowHeight + kTopMargin);
}

QPointF LocalDesktop::addItemPos(int k) const {
  // Moves right by half the difference between the tile and plus widths, rounded down, to centre
  // the plus tile in its cell.
  return cellPos(k) + QPointF(std::floor((LocalItem::kWidth - kAddSize) * 0.5), 0);
}

void LocalDesktop::relayout(int width) {
  DV_ASSERT_GUI_THREAD();
  // Two columns at least are what the window's minimum width gives; a
  // narrower page still lays out (one column) instead of dividing by zero.
  m_columns = std::max(1, (width - kMarginSpan) / kColumnSpan);
  // Rows round up: 7 tiles over 3 columns take 3 rows.
  const int rows = static_cast<int>(std::ceil(static_cast<double>(m_shown.size()) / m_columns));
  // Spreads the spare width over the gaps, so the first column starts at kLeftMargin and the last
  // ends close to kLeftMargin from the right edge; the integer division can leave a few pixels
  // over.
  m_pitch = m_columns > 1
                ? (width - m_columns * LocalItem::kWidth - 2 * kLeftMargin) / (m_columns - 1) +
                      LocalItem::kWidth
                : kColumnSpan;
  // Leaves one row beyond the tiles, plus 100, for the plus tile and scrolling.
  scene()->setSceneRect(0, 0, width, std::floor((rows + 1) * m_rowHeight + 100));
  for (int k = 0; k < m_shown.size(); ++k) {
    m_shown[k]->setPos(cellPos(k));
    // Showing here undoes any hide done by an earlier filter.
    m_shown[k]->show();
  }
  const int next = m_shown.size();
  // The plus tile takes the cell after the last shown tile, wrapping to a new row when that row is
  // full.
  placeAddItem(next % m_columns, next / m_columns);
}

void LocalDesktop::placeAddItem(int column, int row) {
  m_addItem->setPos(addItemPos(row * m_columns + column));
}

void LocalDesktop::addLocalItem(const AppRecord& app) {
  DV_ASSERT_GUI_THREAD();
  // The program's own place decides, whatever the current folder is.
  if (!QFileInfo::exists(dvcommon::fromLocal(appProgramPath(app.path)))) return;
  auto* tile = new LocalItem(app);
  scene()->addItem(tile);

  // Appends a timestamp, the page's address, the column count, the pitch and the row height to
  // localdesk.txt in the working directory; nothing is written if the file cannot be opened.
  if (FILE* trace = std::fopen("localdesk.txt", "a+")) {
    const QByteArray now = dvcommon::toLocal(QDateTime::currentDateTime().toString(Qt::TextDate));
    const QByteArray lines =
        now + QString::asprintf("%llu\n%d, %f, %f\n",
                                static_cast<unsigned long long>(reinterpret_cast<quintptr>(this)),
                                m_columns, static_cast<double>(m_pitch),
                                static_cast<double>(m_rowHeight))
                  .toLatin1();
    std::fwrite(lines.constData(), 1, static_cast<size_t>(lines.size()), trace);
    std::fclose(trace);
  }

  // The cell comes from m_all's size, which equals m_shown's only while no filter is applied.
  const int n = m_all.size();
  tile->setPos(cellPos(n));
  m_all.append(tile);
  m_shown.append(tile);
  // With 3 columns and n = 5: row 1, column 3, which equals m_columns, so the plus tile wraps to
  // column 0 of row 2 and the scene grows to 3 * m_rowHeight + 100.
  const int row = n / m_columns;
  int column = n % m_columns + 1;
  int nextRow = row;
  if (column == m_columns) {
    column = 0;
    nextRow = row + 1;
    scene()->setSceneRect(0, 0, width(), (row + 2) * m_rowHeight + 100);
  }
  placeAddItem(column, nextRow);
}

void LocalDesktop::addLocalApp() {
  DV_ASSERT_GUI_THREAD();
  AddAppDlg dialog(nullptr);
  // Any result other than 1 means cancelled, and nothing is written.
  if (dialog.exec() != 1) return;
  AppRecord app = dialog.record();
  app.localId = LocalConfigDb::instance().writeApp(app);
  if (app.localId == -1) {
    // A tile that config.db does not hold would be gone at the next start.
    LOCALDESK_TRACE("LocalDesktop::addLocalApp",
                    "[Error] %s could not be recorded in config.db; not added", app.path.c_str());
    ThisMessageBox box(QString::fromUtf8(kNotRecorded), nullptr);
    box.exec();
    return;
  }
  addLocalItem(app);
}

void LocalDesktop::removeLocalItem(LocalItem* item) {
  DV_ASSERT_GUI_THREAD();
  // index is -1 for a tile that the filter hides, and then every shown tile is moved again from
  // cell 0.
  const int index = m_shown.indexOf(item);
  item->hide();
  m_shown.removeAll(item);
  m_all.removeAll(item);
  // Later tiles go to the freed cells through moveTo instead of setPos.
  for (int k = std::max(index, 0); k < m_shown.size(); ++k) m_shown[k]->moveTo(cellPos(k));
  m_addItem->moveTo(addItemPos(m_shown.size()));

  const QByteArray appId = item->appId();
  localApps().remove(appId);
  // A tile with an appid is tied to the catalogue: its entry's local id becomes -1 and its store
  // buttons go back to download.
  if (!appId.isEmpty()) {
    appCatalogue().setLocalId(appId, -1);
    for (StoreItem* storeItem : storeItemsOf(appId)) storeItem->setDownload();
  }
  // The tile's own delete button is still in its press.
  item->deleteLater();
}

void LocalDesktop::setAppOpen(const QByteArray& appId) {
  DV_ASSERT_GUI_THREAD();
  // Only shown tiles are searched, and only the first match changes; a tile hidden by the filter
  // keeps its state.
  for (LocalItem* tile : m_shown) {
    if (tile->appId() == appId) {
      tile->setOpen();
      return;
    }
  }
}

void LocalDesktop::setAppUpgrading(const QByteArray& appId) {
  DV_ASSERT_GUI_THREAD();
  for (LocalItem* tile : m_shown) {
    if (tile->appId() == appId) {
      tile->setUpgrading();
      return;
    }
  }
}

void LocalDesktop::filterItems(const QString& text) {
  DV_ASSERT_GUI_THREAD();
  // Empty text brings back every tile and the plus tile; any other text hides the plus tile for as
  // long as the filter is on.
  if (text.isEmpty()) {
    m_shown = m_all;
    m_addItem->show();
  } else {
    m_shown.clear();
    for (LocalItem* tile : m_all) {
      if (tile->matches(text)) {
        m_shown.append(tile);
      } else {
        tile->hide();
      }
    }
    m_addItem->hide();
  }
  relayout(width());
}

void LocalDesktop::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  // A zero-width resize is skipped and the old layout stays.
  if (width() > 0) relayout(width());
}

void LocalDesktop::addApp_st(QByteArray appId) {
  DV_ASSERT_GUI_THREAD();
  LOCALDESK_TRACE("LocalDesktop::addApp_st", "[In] addApp_st===============AppId: %s",
                  appId.constData());

  // After a work-site switch the catalogue may not hold the app: nothing is
  // recorded from a record that is not there.
  const std::shared_ptr<const StoreCatalogue> catalogue = appCatalogue().current();
  // Holding the shared_ptr keeps this catalogue alive for the lookup even if another one replaces
  // it meanwhile.
  const auto entry = catalogue->constFind(appId);
  if (entry == catalogue->constEnd()) {
    LOCALDESK_TRACE("LocalDesktop::addApp_st",
                    "[Error] App %s is not in the catalogue; nothing recorded", appId.constData());
    // The store buttons and the tile still go back to open, so they do not stay in a downloading
    // or upgrading state.
    for (StoreItem* item : storeItemsOf(appId)) item->setOpen();
    setAppOpen(appId);
  } else {
    AppRecord app = *entry;
    // An old id of -1 means the app had no tile, so a new one is added; otherwise this was an
    // upgrade and the existing tile is only reopened.
    const int oldId = app.localId;
    app.localId = LocalConfigDb::instance().writeApp(app);
    if (app.localId == -1) {
      // An app that config.db does not hold is not installed for the next
      // start: the install has failed, as a failed download does.
      LOCALDESK_TRACE("LocalDesktop::addApp_st",
                      "[Error] App %s could not be recorded in config.db; install failed",
                      appId.constData());
      resetApp_st(appId);
      return;
    }
    for (StoreItem* item : storeItemsOf(appId)) item->setOpen();
    setAppOpen(appId);
    appCatalogue().setLocalId(appId, app.localId);
    localApps().put(appId, app);
    if (oldId == -1) addLocalItem(app);
  }
  startNextWaitingDownload("LocalDesktop::addApp_st", true);
}

void LocalDesktop::resetApp_st(QByteArray appId) {
  DV_ASSERT_GUI_THREAD();
  // A failed upgrade leaves the app installed: it opens as before.
  resetAppItems(appId);
  // Only an app that localApps still holds gets its tile reopened.
  if (localApps().find(appId)) setAppOpen(appId);
  startNextWaitingDownload("LocalDesktop::resetApp_st", false);
}

// ---- LocalDesktopPage -------------------------------------------------------

LocalDesktopPage::LocalDesktopPage(QWidget* parent)
    : StackPage(parent), m_desktop(new LocalDesktop) {
  auto* layout = new QVBoxLayout(this);
  // No margins, so the view fills the whole page.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_desktop);
}

// Search text goes straight to the view's filter, which then lays it out again.
void LocalDesktopPage::searchText(const QString& text) { m_desktop->filterItems(text); }

}  // namespace desk
