/*
 * Builds and drives one row of the app store: an icon, title, description and author tag painted
 * by the item, and a ButtonItemWithDel whose text, mode and action follow the app's state. The
 * constructor reads a catalogue record and takes its first state from another item of the same app
 * or from the installed apps. Presses on the button go through buttonClicked to the
 * member-function pointer m_action (download, upgrade or open). request starts a download through
 * the release-watch calls, queues it when the running count has reached MaxRunningDownloads, and
 * switches every item showing the same app to the progress look. The icon bytes are decoded on
 * first paint and then dropped.
 */
#include "ui/StoreItem.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetrics>
#include <QGraphicsSceneMouseEvent>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTextDocument>
#include <QWhatsThis>

#include "core/DeskTrace.h"
#include "core/ProgramObjects.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "model/LocalApps.h"
#include "releasewatch/versions.h"
#include "service/AppStoreService.h"
#include "ui/DownloadQueue.h"
#include "ui/FramelessDlg.h"

namespace desk {
namespace {

const QString kTextDownload = QStringLiteral("下载");
const QString kTextOpen = QStringLiteral("打开");
const QString kTextUpgrade = QStringLiteral("升级");
const QString kTextUnreleased = QStringLiteral("待发布");
const QString kTextDownloading = QStringLiteral("下载中");
const QString kTextUpgrading = QStringLiteral("升级中");
const QString kTextWaiting = QStringLiteral("等待");

// The desktop's modal box without owner. The nested event loop may run
// queued completions that delete store items: callers return right after.
void tellUser(const QString& text) {
  ThisMessageBox box(text, nullptr);
  // exec() blocks until OK or close; the result is ignored.
  box.exec();
}

// The catalogue's description as the item keeps it: at most what a tip can
// hold, cut with an ellipsis (the painted line shows less still).
QString keptDescription(QString text) {
  // Sizes count UTF-16 units: a longer text keeps its first kLongestDescription units plus the
  // ellipsis, or one unit fewer when the last kept unit is a high surrogate, so no pair is split.
  if (text.size() <= kLongestDescription) return text;
  int cut = kLongestDescription;
  if (text.at(cut - 1).isHighSurrogate()) --cut;  // never half a character
  text.truncate(cut);
  return text + QChar(0x2026);
}

}  // namespace

QPixmap decodeStoreIcon(const QByteArray& bytes, bool monochrome) {
  QBuffer buffer;
  buffer.setData(bytes);
  // A buffer that cannot be opened gives a null pixmap, which paint draws as nothing.
  if (!buffer.open(QIODevice::ReadOnly)) return QPixmap();
  QImageReader reader(&buffer);  // the format told by the data
  // size() reads only the header, so oversized pictures are turned away before their pixels are
  // decoded.
  const QSize declared = reader.size();
  // A picture whose size is not told, or beyond the bound, is not decoded.
  if (!declared.isValid() || declared.width() > kLargestIconSide ||
      declared.height() > kLargestIconSide)
    return QPixmap();
  // The reader scales while reading, so the result is kIconSide square whatever the picture's
  // aspect.
  reader.setScaledSize(QSize(kIconSide, kIconSide));
  QImage image = reader.read();
  if (image.isNull()) return QPixmap();
  // Unreleased apps get a one-bit image as their greyed look.
  if (monochrome) image = image.convertToFormat(QImage::Format_Mono);
  return QPixmap::fromImage(image);
}

// The cut happens before escaping, so the markup may run longer than the bound while the visible
// text stays within it.
QString descriptionTip(const QString& description) {
  // Qt never reads the server's text as markup: it is escaped here.
  return Qt::convertFromPlainText(keptDescription(description), Qt::WhiteSpaceNormal);
}

bool storeVersionIsNewer(const QString& storeVersion, const QString& installedVersion) {
  const int order =
      release_watch::compareVersion(storeVersion.toStdString(), installedVersion.toStdString());
  // Only versions that compareVersion cannot order fall back to string order, which compares
  // character by character: "beta2" counts as newer than "beta10" since '2' > '1'.
  if (order != release_watch::kVersionNotComparable) return order == release_watch::kVersionNewer;
  return storeVersion > installedVersion;
}

StoreItem::StoreItem(const StoreAppRecord& entry, QGraphicsItem* parent)
    : AppBaseItem(parent),
      m_needp(entry.needp),
      m_idx(entry.idx),
      m_appId(QByteArray::fromStdString(entry.appid)),
      m_path(dvcommon::fromLocal(appProgramPath(entry.path))),
      m_title(dvcommon::fromLocal(entry.shortname.empty() ? entry.name : entry.shortname)),
      m_tag(dvcommon::fromLocal(entry.author)),
      m_description(keptDescription(dvcommon::fromLocal(entry.des))),
      m_version(dvcommon::fromLocal(entry.ver)) {
  // A release value of 1 gives the unreleased look.
  const bool unreleased = entry.release == 1;
  // The raw bytes are kept; icon() decodes them on first use.
  m_picture = QByteArray::fromStdString(entry.pic);
  m_monochrome = unreleased;
  // The delete callback captures this; the button is a child item and is destroyed with this item.
  m_button = new ButtonItemWithDel(kButtonWidth, kButtonHeight,
                                   unreleased ? kTextUnreleased : kTextDownload, this,
                                   [this] { dismissUpgrade(); });
  placeButton();
  // An unreleased item is disabled with its button and keeps a null action; skipping refreshState
  // keeps any other item's state from overriding it.
  if (unreleased) {
    setEnabled(false);
    m_button->setEnabled(false);
    m_state = kUnreleased;
    return;
  }
  // refreshState copies the state of the item that storeItemsByAppId.first returns for this app,
  // or reads the installed apps when it returns none.
  refreshState();
}

// Removing itself keeps the per-app registry from holding a pointer to this item after
// destruction.
StoreItem::~StoreItem() { storeItemsByAppId.remove(this); }

const QPixmap& StoreItem::icon() const {
  // icon() is const, so these members are mutable; the flag is set first, so a failed decode is
  // never retried and the bytes are freed either way.
  if (!m_iconDecoded) {
    m_iconDecoded = true;
    m_icon = decodeStoreIcon(m_picture, m_monochrome);
    m_picture = QByteArray();
  }
  return m_icon;
}

QRectF StoreItem::boundingRect() const { return QRectF(0, 0, m_width, kHeight); }

// 120 pixels from the right edge and vertically centred: a width of 800 puts the button at x 680.
void StoreItem::placeButton() { m_button->setPos(m_width - 120, (kHeight - kButtonHeight) / 2); }

void StoreItem::setWidth(int width) {
  // prepareGeometryChange must come before the bounding rect changes so the scene updates its
  // index.
  prepareGeometryChange();
  m_width = width;
  placeButton();
}

QString StoreItem::appIdText() const { return dvcommon::fromLocal(m_appId.toStdString()); }

bool StoreItem::matches(const QString& text) const {
  // An empty text matches every item.
  return m_title.contains(text, Qt::CaseInsensitive);
}

void StoreItem::setProgress(int percent) {
  DV_ASSERT_GUI_THREAD();
  m_button->setProgress(percent);
}

QRectF StoreItem::buttonSceneRect() const {
  return m_button->mapRectToScene(m_button->boundingRect());
}

void StoreItem::buttonClicked(ButtonItem*) {
  // A null m_action, as while downloading or upgrading, makes the press do nothing.
  if (m_action) (this->*m_action)();
}

// ---- looks

void StoreItem::setLook(const QString& text, bool enabled, int mode, Action action, int state) {
  m_button->setText(text);
  m_button->setEnabled(enabled);
  m_button->setMode(mode);
  // Only an offered upgrade can be dismissed.
  if (state != kUpgrade) m_button->setDelEnabled(false);
  m_action = action;
  m_state = state;
  // setMode does not repaint, so the look ends with an explicit update().
  m_button->update();
}

void StoreItem::setDownload() {
  setLook(kTextDownload, true, ButtonItem::kButtonMode, &StoreItem::downloadApp, kDownload);
}

void StoreItem::setOpen() {
  setLook(kTextOpen, true, ButtonItem::kButtonMode, &StoreItem::openApp, kOpen);
}

void StoreItem::setWaiting() {
  // Waiting keeps downloadApp as the action although the button is disabled.
  setLook(kTextWaiting, false, ButtonItem::kButtonMode, &StoreItem::downloadApp, kWaiting);
}

void StoreItem::setOwnState() {
  // Not installed gives download; installed gives upgrade, with the corner delete button, only
  // when autoUpdateCopy is non-zero and storeVersionIsNewer holds, else open.
  const std::optional<AppRecord> installed = localApps().find(m_appId);
  if (!installed) {
    setDownload();
  } else if (autoUpdateCopy != 0 &&
             storeVersionIsNewer(m_version, dvcommon::fromLocal(installed->ver))) {
    setLook(kTextUpgrade, true, ButtonItem::kButtonMode, &StoreItem::updateApp, kUpgrade);
    m_button->setDelEnabled(true);
  } else {
    setOpen();
  }
}

void StoreItem::dismissUpgrade() {
  // Dismissing the upgrade leaves the installed version in use, so the button opens it instead.
  setOpen();
  m_button->setDelEnabled(false);
}

void StoreItem::refreshState() {
  // An existing item for the same app takes precedence: this item copies its state rather than
  // reading the installed apps.
  if (StoreItem* newest = storeItemsByAppId.first(m_appId)) {
    switch (newest->state()) {
      case kDownload:
        // For kDownload only the action is set; the text stays the constructor's download label.
        m_action = &StoreItem::downloadApp;
        break;
      case kOpen:
        m_button->setText(kTextOpen);
        m_button->setDelEnabled(false);
        m_action = &StoreItem::openApp;
        m_state = kOpen;
        break;
      case kUpgrade:
        m_button->setText(kTextUpgrade);
        m_button->setDelEnabled(true);
        m_action = &StoreItem::updateApp;
        m_state = kUpgrade;
        break;
      case kDownloading:
        m_button->setText(kTextDownloading);
        // The bar starts from this button's stored percentage, 0 on a new item.
        m_button->setMode(ButtonItem::kProgressMode);
        m_button->setEnabled(false);
        m_action = nullptr;
        m_state = kDownloading;
        break;
      case kUpgrading:
        m_button->setText(kTextUpgrading);
        m_button->setEnabled(false);
        m_action = nullptr;
        m_state = kUpgrading;
        break;
      case kWaiting:
        m_button->setText(kTextWaiting);
        m_button->setEnabled(false);
        m_action = &StoreItem::downloadApp;
        m_state = kWaiting;
        break;
      default:  // kUnreleased and anything unknown: as it is
        break;
    }
    // One repaint after the text and mode changes; the return skips the installed-apps lookup.
    m_button->update();
    return;
  }
  // With no other item, download is the default action, and an app that is not installed keeps the
  // download look.
  m_action = &StoreItem::downloadApp;
  const std::optional<AppRecord> installed = localApps().find(m_appId);
  if (!installed) return;
  // The same upgrade rule as setOwnState, without going through setLook.
  if (autoUpdateCopy != 0 && storeVersionIsNewer(m_version, dvcommon::fromLocal(installed->ver))) {
    m_button->setText(kTextUpgrade);
    m_button->setDelEnabled(true);
    m_action = &StoreItem::updateApp;
    m_state = kUpgrade;
  } else {
    m_button->setText(kTextOpen);
    m_action = &StoreItem::openApp;
    m_state = kOpen;
  }
}

// ---- actions

void StoreItem::downloadApp() { request(false); }

void StoreItem::updateApp() { request(true); }

// A queued request also returns true; only NotStarted returns false.
bool StoreItem::startFromQueue() { return request(false) != RequestOutcome::NotStarted; }

StoreItem::RequestOutcome StoreItem::request(bool upgrade) {
  // Copied before any message box runs its event loop, which may delete this item; each later use
  // reads the copy.
  const QByteArray appId = m_appId;  // NUL-terminated
  if (!AppStoreService::instance().isLoggedIn()) {
    tellUser(QStringLiteral("需要登陆"));
    // A start from the queue that cannot run leaves the queue.
    releaseWaitingItems(appId);
    return RequestOutcome::NotStarted;
  }
  // Example: with MaxRunningDownloads at 3 and three downloads running, a fourth request queues
  // instead of starting.
  if (runningDownloads.load() >= MaxRunningDownloads) {
    // Queued once per item that shows the app; the next-download step
    // drops the surplus entries.
    for (int n = storeItemsByAppId.items(appId).size(); n > 0; --n) {
      setWaiting();
      syncAppState(this);
      // With two items showing the app, the id is appended twice.
      waitingApps.append(appId);
    }
    return RequestOutcome::Queued;
  }
  // A return of 0 means the release-watch call refused the download.
  if (releaseWatchCalls().downloadNewSoftByAppId(appId.constData(), programFolder().c_str()) == 0) {
    tellUser(QStringLiteral("下载失败"));
    // After the message (whose event loop may have deleted this item), a
    // refused start from the queue offers the app again.
    releaseWaitingItems(appId);
    return RequestOutcome::NotStarted;
  }
  // The record names the action that the user pressed.
  dvcommon::writeTraceRecord(
      "[%s-%s] [In] %sdownloadNewSoftByAppId :%s!\n File : %s, FUNC : %s, Line: %d \n",
      dvcommon::formatLogTime().c_str(), kTraceTag, upgrade ? "update App " : "", appId.constData(),
      traceModuleName(__FILE__).c_str(),
      upgrade ? "StoreItem::updateApp" : "StoreItem::downloadApp", __LINE__);
  downloadStarted(appId);
  const QString text = upgrade ? kTextUpgrading : kTextDownloading;
  const int state = upgrade ? kUpgrading : kDownloading;
  QList<StoreItem*> items = storeItemsByAppId.items(appId);
  // This item is included even when the registry does not list it, placed first.
  if (!items.contains(this)) items.prepend(this);
  for (StoreItem* item : items) {
    // A new download starts its bar at 0 %.
    item->m_button->setProgress(0);
    // Every item showing the app takes the progress look, disabled and with no action.
    item->setLook(text, false, ButtonItem::kProgressMode, nullptr, state);
  }
  syncAppState(this);
  // Only upgrades are marked, after all looks have changed.
  if (upgrade) markUpgrading(appId);
  return RequestOutcome::Started;
}

void StoreItem::openApp() {
  // A return of 0 ends with a message and no start.
  if (releaseWatchCalls().openApp(m_appId.constData()) == 0) {
    tellUser(QStringLiteral("app升级中，请稍后重试;"));
    return;
  }
  // The path goes back to the local code page for the service, with the m_needp flag from the
  // record.
  AppStoreService::instance().startApp(dvcommon::toLocalString(m_path), m_needp);
}

// ---- painting and mouse

void StoreItem::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  painter->save();
  painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  // The first paint decodes the icon; a null icon draws nothing and leaves the layout unchanged.
  painter->drawPixmap(QRect(0, (kHeight - kIconSide) / 2, kIconSide, kIconSide), icon());

  QFont font = painter->font();
  font.setPixelSize(16);
  painter->setFont(font);
  painter->setPen(QColor(17, 17, 17));
  // The title sits right of the icon in the left half of the top 40-pixel row.
  painter->drawText(QRect(77, 0, m_width / 2, 40), Qt::AlignLeft | Qt::AlignVCenter, m_title);

  font.setPixelSize(13);
  painter->setFont(font);
  const QFontMetrics metrics(font);
  painter->setPen(QColor(136, 136, 136));
  // Stored here so mousePressEvent tests clicks against where the line was last painted; before
  // the first paint the rect is empty and no click matches it.
  m_descriptionRect = QRectF(75, 40, m_width - 240, 20);
  // Example: a width of 800 gives a 560-pixel line, and longer text ends in an ellipsis.
  painter->drawText(m_descriptionRect, Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(m_description, Qt::ElideRight, m_width - 240));

  // The text bounds widened by 10 pixels, placed at width / 2 + 17 and centred vertically in the
  // 40-pixel row; a width of 800 puts the tag at x 417.
  QRect tagBox = metrics.boundingRect(m_tag).adjusted(0, 0, 10, 0);
  tagBox.moveTo(m_width / 2 + 17, (40 - tagBox.height()) / 2);
  painter->setPen(Qt::NoPen);
  // Disabled items, the unreleased ones, get a grey tag.
  painter->setBrush(isEnabled() ? QColor(0, 153, 255) : QColor(150, 150, 150));
  painter->drawRect(tagBox);
  painter->setPen(Qt::white);
  painter->drawText(tagBox, Qt::AlignCenter, m_tag);
  painter->restore();
}

void StoreItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  // A click on the description shows the kept text as a What's This tip and goes no further.
  if (m_descriptionRect.contains(event->pos())) {
    QWhatsThis::showText(event->screenPos(), descriptionTip(m_description));
    return;
  }
  AppBaseItem::mousePressEvent(event);
}

}  // namespace desk
