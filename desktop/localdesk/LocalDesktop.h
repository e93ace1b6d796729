// The my-desktop page: one tile per installed app in a grid, followed by a
// plus tile that adds a program by hand. The page keeps localApps, registers
// the download-rate callback before any download can start, and finishes
// downloads on the GUI thread (addApp_st, resetApp_st).
//
// Threads: everything here runs on the GUI thread, except instance(), which
// the download-rate callback reads on the release watcher's poll threads.
// The page's operations and slots check their thread (dvcommon/GuiThread.h).
#pragma once

#include <QByteArray>
#include <QGraphicsView>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QVector>

#include "core/StackPage.h"
#include "model/AppRecord.h"
#include "ui/ItemKit.h"

class QGraphicsProxyWidget;

namespace desk {

class LocalDesktop;

// A tile of an installed app: icon, name, "打开软件" and "帮助", and a corner
// delete button while the pointer rests in the top-right corner.
class LocalItem : public AnimateItem {
 public:
  static constexpr int kWidth = 200;
  static constexpr int kHeight = 60;

  explicit LocalItem(const AppRecord& app);

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;
  void buttonClicked(ButtonItem* button) override;

  void openApp();
  // The delete button's action: out of apptable and off the page; the
  // program's files stay. When config.db cannot be written the tile stays
  // and a box says so.
  void deleteApp();
  const QByteArray& appId() const { return m_appId; }
  // Enabled with "打开" (an installation ended) / disabled with "升级中".
  void setOpen();
  void setUpgrading();
  // The display name contains text, case ignored.
  bool matches(const QString& text) const;

  int localId() const { return m_localId; }
  const QString& path() const { return m_path; }
  const QString& displayName() const { return m_name; }
  // The picture drawn on the tile (empty: none).
  const QPixmap& icon() const { return m_icon; }
  ButtonItem* openButton() const { return m_open; }
  ButtonItem* helpButton() const { return m_help; }
  DelBtn* deleteButton() const { return m_delete; }

 protected:
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
  void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

 private:
  int m_needp = 0;
  int m_localId = -1;
  QPixmap m_icon;
  QString m_path;
  QString m_name;
  QByteArray m_appId;
  ButtonItem* m_open = nullptr;
  ButtonItem* m_help = nullptr;
  DelBtn* m_delete = nullptr;
  QGraphicsProxyWidget* m_deleteProxy = nullptr;
};

// The plus tile: a release runs the add-program dialog.
class LocalAddItem : public AnimateItem {
 public:
  LocalAddItem();
  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  QPixmap m_plus;
};

class LocalDesktop : public QGraphicsView {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 88;
  static constexpr int kLeftMargin = 47;
  static constexpr int kTopMargin = 37;

  LocalDesktop();
  ~LocalDesktop() override;

  // The page last built; null before. Any thread.
  static LocalDesktop* instance();

  void relayout(int width);
  void placeAddItem(int column, int row);
  // A tile for an installed app, at the end of the page; nothing when its
  // program file does not exist.
  void addLocalItem(const AppRecord& app);
  // Runs the add-program dialog and puts its program on the page.
  void addLocalApp();
  void removeLocalItem(LocalItem* item);
  void setAppOpen(const QByteArray& appId);
  void setAppUpgrading(const QByteArray& appId);
  void filterItems(const QString& text);

  int columnCount() const { return m_columns; }
  float pitch() const { return m_pitch; }
  const QVector<LocalItem*>& allItems() const { return m_all; }
  const QVector<LocalItem*>& shownItems() const { return m_shown; }
  LocalAddItem* addItem() const { return m_addItem; }

 signals:
  void updateRectF(QRectF& rect);

 public slots:
  void addApp_st(QByteArray appId);
  void resetApp_st(QByteArray appId);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The top-left corner of grid cell k of the last layout.
  QPointF cellPos(int k) const;
  QPointF addItemPos(int k) const;

  int m_columns = 1;
  float m_pitch = 245;
  float m_rowHeight = kRowHeight;
  QVector<LocalItem*> m_all;
  QVector<LocalItem*> m_shown;
  LocalAddItem* m_addItem = nullptr;
};

// The my-desktop page in the main window's stack: the page's view fills it,
// and the search field filters its tiles.
class LocalDesktopPage : public StackPage {
  Q_OBJECT
 public:
  explicit LocalDesktopPage(QWidget* parent = nullptr);
  LocalDesktop* desktop() const { return m_desktop; }
  void searchText(const QString& text) override;

 private:
  LocalDesktop* m_desktop;
};

}  // namespace desk
