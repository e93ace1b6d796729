// The app item kit: the graphics items that the store pages and the
// my-desktop page draw their apps with.
//
//   AppBaseItem        a QGraphicsItem whose ButtonItem children report their
//                      presses through buttonClicked
//   AnimateItem        an AppBaseItem that slides to a new place with a
//                      bouncing animation (the my-desktop tiles)
//   ButtonItem         a painted text button that can turn into a progress bar
//   ButtonItemWithDel  the same with a small delete button in its top-right
//                      corner, shown while the pointer rests there (when on)
//   DelBtn             that delete button, a widget shown through a proxy item
//
// Threads: GUI thread only, as every graphics item.
#pragma once

#include <QGraphicsItem>
#include <QObject>
#include <QPointF>
#include <QPushButton>
#include <QString>

#include <functional>

class QGraphicsProxyWidget;
class QPropertyAnimation;

namespace desk {

class ButtonItem;

class AppBaseItem : public QGraphicsItem {
 public:
  explicit AppBaseItem(QGraphicsItem* parent = nullptr);
  // Called by a child ButtonItem when it is pressed; does nothing here.
  virtual void buttonClicked(ButtonItem* button);
};

class AnimateItem : public QObject, public AppBaseItem {
  Q_OBJECT
  Q_PROPERTY(QPointF pos READ pos WRITE setPos)
 public:
  explicit AnimateItem(QGraphicsItem* parent = nullptr);

  // Slides to target in 200 to 499 ms with a bounce at the end. A move to the
  // left is a straight slide; any other leaves 300 pixels to the left of the
  // start halfway and comes back from 300 pixels right of the target (a tile
  // that wraps to the row below).
  void moveTo(const QPointF& target);

  QPropertyAnimation* animation() const { return m_animation; }

 private:
  QPropertyAnimation* m_animation;
};

class ButtonItem : public QGraphicsItem {
 public:
  enum Mode { kButtonMode = 0, kProgressMode = 3 };

  ButtonItem(int width, int height, const QString& text, QGraphicsItem* parent);

  // Stores the mode; the caller repaints.
  void setMode(int mode) { m_mode = mode; }
  int mode() const { return m_mode; }
  // Stores the text and repaints.
  void setText(const QString& text);
  const QString& text() const { return m_text; }
  // Stores the percentage (0..100) only; the caller requests the repaint.
  void setProgress(int percent) { m_progress = percent; }
  int progress() const { return m_progress; }
  int width() const { return m_width; }
  int height() const { return m_height; }

  QRectF boundingRect() const override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

 protected:
  // The base handling, then buttonClicked of the parent AppBaseItem.
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

 private:
  int m_width;
  int m_height;
  int m_mode = kButtonMode;
  QString m_text;
  int m_progress = 0;
};

class DelBtn : public QPushButton {
  Q_OBJECT
 public:
  // onPress runs after the button's own press handling, as the last thing the
  // button does with the event (it may take the button's item off the page;
  // destroying the button itself must wait for the event loop, deleteLater).
  explicit DelBtn(std::function<void()> onPress);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  // Hides itself when the pointer leaves it.
  void leaveEvent(QEvent* event) override;

 private:
  std::function<void()> m_onPress;
};

class ButtonItemWithDel : public ButtonItem {
 public:
  // deleteAction runs when the corner delete button is pressed (the store
  // item's dismissal of its upgrade). The corner button and its proxy are
  // made when first needed: a store page holds thousands of these buttons,
  // and few ever show their corner.
  ButtonItemWithDel(int width, int height, const QString& text, QGraphicsItem* parent,
                    std::function<void()> deleteAction);

  // true: the corner button shows while the pointer rests in the corner;
  // false: it is hidden and stays hidden.
  void setDelEnabled(bool enabled);
  bool delEnabled() const { return m_delEnabled; }
  // The proxy (child of this button, at (width - 16, 1), hidden until the
  // pointer shows it) and the button it shows; made on the first call.
  QGraphicsProxyWidget* delProxy();
  DelBtn* delButton();

  // The corner square in which the pointer shows the delete button.
  QRectF delSquare() const { return QRectF(width() - 15, 0, 15, 15); }

 protected:
  void hoverMoveEvent(QGraphicsSceneHoverEvent* event) override;

 private:
  bool m_delEnabled = false;
  std::function<void()> m_deleteAction;
  DelBtn* m_delButton = nullptr;
  QGraphicsProxyWidget* m_delProxy = nullptr;
};

}  // namespace desk
