// StoreItem: one app of a store page, a 60 pixel high row with the app's
// icon, title, tag and one-line description, and an action button on the
// right whose text tells the app's state for this user:
//
//   state  text      button                              action
//   0      "下载"    enabled                             downloadApp
//   1      "打开"    enabled                             openApp
//   2      "升级"    as it was, corner delete button on  updateApp
//   3      "待发布"  disabled (the whole item)           none
//   4      "下载中"  disabled, progress bar              none
//   5      "升级中"  disabled                            none
//   6      "等待"    disabled                            downloadApp
//
// Pressing the button runs the action: a download or upgrade request to the
// release watcher (queued in waitingApps while MaxRunningDownloads run), or
// the start of the installed app. All items of one app show one state
// (syncAppState). The download queue is in ui/DownloadQueue.h.
//
// Threads: GUI thread only.
#pragma once

#include <QByteArray>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <cstdint>

#include "model/StoreRecords.h"
#include "ui/ItemKit.h"

namespace desk {

class StoreItem : public AppBaseItem {
 public:
  enum State {
    kDownload = 0,
    kOpen = 1,
    kUpgrade = 2,
    kUnreleased = 3,
    kDownloading = 4,
    kUpgrading = 5,
    kWaiting = 6,
  };
  static constexpr int kHeight = 60;
  static constexpr int kButtonWidth = 85;
  static constexpr int kButtonHeight = 30;

  using Action = void (StoreItem::*)();

  // An item for the catalogue entry, child of parent. An entry with release 1
  // gives a disabled "待发布" item with a one-bit icon; any other takes its
  // state from the installed apps (refreshState). The page then calls
  // adoptAppState and inserts the item into storeItemsByAppId.
  StoreItem(const StoreAppRecord& entry, QGraphicsItem* parent);
  // Leaves storeItemsByAppId.
  ~StoreItem() override;

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
  // Runs the current action, whichever button called.
  void buttonClicked(ButtonItem* button) override;
  // Puts the button at (width - 120, 15).
  virtual void placeButton();

  // ---- the actions
  // Download request: "需要登陆" without a login; queued as "等待" while
  // MaxRunningDownloads run; "下载失败" when the release watcher refuses;
  // else every item of the app shows "下载中".
  void downloadApp();
  // The same as an upgrade: "升级中", and the my-desktop tile is marked.
  void updateApp();
  // Starts the installed app, unless an update of it is pending.
  void openApp();
  // The request of a waiting item, run by the next-download step: true when
  // the download started or the app was queued anew; false when it could
  // not start (no login, or the release watcher refused), after the message,
  // with the app's items out of the queue (releaseWaitingItems).
  bool startFromQueue();
  Action currentAction() const { return m_action; }

  // ---- the looks of the states
  void setDownload();
  void setOpen();
  void setWaiting();
  // The look the item has without the queue, enabled: "升级" for an
  // installed app that the store offers newer (auto update on), "打开" for
  // another installed app, "下载" for an app that is not installed.
  void setOwnState();
  // The corner delete button's action: this item alone turns to "打开".
  void dismissUpgrade();
  // Sets the button and the action from the state of the app's newest item
  // in the table, or, without one, from the installed apps.
  void refreshState();

  int state() const { return m_state; }
  // Changes the value only.
  void setState(int state) { m_state = state; }
  // The button's progress value, without a repaint.
  void setProgress(int percent);
  QRectF buttonSceneRect() const;

  QString appIdText() const;
  const QByteArray& appId() const { return m_appId; }
  // The title contains text, ignoring case.
  bool matches(const QString& text) const;
  // Announces the geometry change, stores the width, places the button.
  void setWidth(int width);
  int width() const { return m_width; }

  std::int64_t idx() const { return m_idx; }
  int needp() const { return m_needp; }
  const QString& path() const { return m_path; }
  const QString& title() const { return m_title; }
  const QString& tag() const { return m_tag; }
  const QString& description() const { return m_description; }
  const QString& version() const { return m_version; }
  // Decoded from the catalogue's picture bytes at the first use (most items
  // of a large store are never drawn); empty when undecodable.
  const QPixmap& icon() const;
  ButtonItemWithDel* button() const { return m_button; }
  QRectF descriptionRect() const { return m_descriptionRect; }

 protected:
  // A press on the description shows it whole as a What's-This tip.
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  enum class RequestOutcome { Started, Queued, NotStarted };
  // Requests the download of this item's app; upgrade marks it as one. The
  // item may be gone when a message box was shown (NotStarted).
  RequestOutcome request(bool upgrade);
  // Button text, enabled flag, mode, action and state in one go.
  void setLook(const QString& text, bool enabled, int mode, Action action, int state);

  int m_needp = 0;
  int m_width = 900;
  std::int64_t m_idx = 0;
  QByteArray m_appId;
  QString m_path;
  QString m_title;
  QString m_tag;
  QString m_description;
  QString m_version;
  mutable QByteArray m_picture;  // the catalogue's bytes until decoded
  bool m_monochrome = false;
  mutable QPixmap m_icon;
  mutable bool m_iconDecoded = false;
  QRectF m_descriptionRect;
  ButtonItemWithDel* m_button = nullptr;
  int m_state = kDownload;
  Action m_action = nullptr;
};

// Icons are drawn kIconSide pixels square.
constexpr int kIconSide = 48;
// A picture that declares a width or height beyond this is not decoded.
constexpr int kLargestIconSide = 4096;
// The longest description an item keeps and its tip shows; a longer one is
// cut with an ellipsis.
constexpr int kLongestDescription = 1000;

// A store icon from the catalogue's picture bytes (any format Qt's image
// reader recognises from the data), decoded straight to kIconSide x
// kIconSide; monochrome gives a one-bit picture. Empty (the blank icon)
// when the bytes are not a picture, or when the picture does not tell its
// size or declares more than kLargestIconSide in either direction.
QPixmap decodeStoreIcon(const QByteArray& bytes, bool monochrome);

// The What's-This tip of a description: the text at most
// kLongestDescription characters long, escaped, so that Qt shows it as it
// is and never reads markup (pictures, links, styles) from it.
QString descriptionTip(const QString& description);

// True when the store's version is newer than the installed one: dotted
// numbers compare numerically, component by component, as the release
// watcher compares them (1.10 is newer than 1.9); texts that are not dotted
// numbers compare as texts, by character codes.
bool storeVersionIsNewer(const QString& storeVersion, const QString& installedVersion);

}  // namespace desk
