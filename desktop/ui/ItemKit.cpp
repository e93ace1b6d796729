/*
 * Implements the app item kit: buttons drawn on a graphics scene that report presses to their
 * parent AppBaseItem, a tile that slides with a property animation on its pos property, and a
 * delete button widget embedded through a proxy item. ButtonItemWithDel makes its DelBtn and proxy
 * on first need: a hover in the corner square while enabled, or a call to delProxy or delButton.
 * The DelBtn runs its callback on press and hides itself when the pointer leaves.
 */
#include "ui/ItemKit.h"

#include <QApplication>
#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QGraphicsProxyWidget>
#include <QGraphicsSceneHoverEvent>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QStyle>
#include <QStyleOptionGraphicsItem>
#include <QStyleOptionProgressBar>

#include <cstdlib>

namespace desk {

// ---- AppBaseItem

AppBaseItem::AppBaseItem(QGraphicsItem* parent) : QGraphicsItem(parent) {}

// The default ignores the press; StoreItem overrides it to run its current action.
void AppBaseItem::buttonClicked(ButtonItem*) {}

// ---- AnimateItem

AnimateItem::AnimateItem(QGraphicsItem* parent)
    : QObject(nullptr),
      AppBaseItem(parent),
      m_animation(new QPropertyAnimation(this, "pos", this)) {
  // moveTo sets its own duration on every call, so 500 ms holds only for runs started directly
  // through animation().
  m_animation->setDuration(500);
  m_animation->setEasingCurve(QEasingCurve::OutBounce);
}

void AnimateItem::moveTo(const QPointF& target) {
  // Stopping first lets a new target interrupt a slide in progress; the new run starts from
  // wherever the tile is now.
  m_animation->stop();
  // std::rand() % 300 gives 0..299, so durations run from 200 to 499 ms and tiles moved together
  // finish at different times.
  m_animation->setDuration(200 + std::rand() % 300);
  // Clearing the key values drops the wrap-around points of an earlier rightward move, which a
  // later leftward move must not keep.
  m_animation->setKeyValues({});
  const QPointF current = pos();
  m_animation->setStartValue(current);
  // An equal x, as in a move straight down, also takes this path. Example: from (100, 0) to (300,
  // 0) the tile is at (-200, 0) at 0.499 and at (600, 0) at 0.501, then bounces into (300, 0); the
  // 0.002 gap makes the jump look instant.
  if (target.x() >= current.x()) {
    // Out to the left by a tile and a gap, back in from the right.
    m_animation->setKeyValueAt(0.499, QPointF(current.x() - 300, current.y()));
    m_animation->setKeyValueAt(0.501, QPointF(target.x() + 300, target.y()));
  }
  m_animation->setEndValue(target);
  m_animation->start();
}

// ---- ButtonItem

ButtonItem::ButtonItem(int width, int height, const QString& text, QGraphicsItem* parent)
    : QGraphicsItem(parent), m_width(width), m_height(height), m_text(text) {
  // Hover events are what give paint the State_MouseOver flag that the hover look depends on.
  setAcceptHoverEvents(true);
  setFlag(ItemIsSelectable);
}

void ButtonItem::setText(const QString& text) {
  m_text = text;
  update();
}

QRectF ButtonItem::boundingRect() const { return QRectF(0, 0, m_width, m_height); }

void ButtonItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
  painter->save();
  // Progress mode draws the style's own progress bar; the local QProgressBar only supplies palette
  // and font through initFrom and the widget argument of drawControl.
  if (m_mode == kProgressMode) {
    QProgressBar bar;
    QStyleOptionProgressBar bar_option;
    bar_option.initFrom(&bar);
    bar_option.state = QStyle::State_Enabled;
    bar_option.direction = QApplication::layoutDirection();
    bar_option.fontMetrics = QApplication::fontMetrics();
    bar_option.rect = option->rect;
    bar_option.minimum = 0;
    bar_option.maximum = 100;
    bar_option.progress = m_progress;
    // The range 0..100 matches the option's minimum and maximum; example: progress 42 fills about
    // four tenths and shows "42%".
    bar_option.text = QStringLiteral("%1%").arg(m_progress);
    bar_option.textAlignment = Qt::AlignCenter;
    bar_option.textVisible = true;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar_option, painter, &bar);
  } else {
    const QRectF rect(0, 0, m_width, m_height);
    QFont font = painter->font();
    font.setPixelSize(13);
    painter->setFont(font);
    const QColor blue(0x00, 0x99, 0xFF);
    QColor ink;
    QBrush fill(Qt::NoBrush);
    // Disabled wins over hover: a disabled button stays grey under the pointer, while an enabled
    // one swaps blue and white on hover.
    if (!isEnabled()) {
      ink = QColor(0x96, 0x96, 0x96);
    } else if (option->state & QStyle::State_MouseOver) {
      ink = Qt::white;
      fill = QBrush(blue);
    } else {
      ink = blue;
      fill = QBrush(Qt::white);
    }
    painter->setBrush(fill);
    painter->setPen(ink);
    // The pen outlines the rectangle in the ink colour around the fill.
    painter->drawRect(rect);
    painter->drawText(rect, Qt::AlignCenter, m_text);
  }
  painter->restore();
}

void ButtonItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  QGraphicsItem::mousePressEvent(event);
  // The parent hears of the press on press, not release, and only when it is an AppBaseItem. Its
  // handler may change this button's text, mode and state, as StoreItem does.
  if (auto* owner = dynamic_cast<AppBaseItem*>(parentItem())) owner->buttonClicked(this);
}

void ButtonItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  QGraphicsItem::mouseReleaseEvent(event);
}

void ButtonItem::hoverEnterEvent(QGraphicsSceneHoverEvent* event) {
  QGraphicsItem::hoverEnterEvent(event);
}

void ButtonItem::hoverLeaveEvent(QGraphicsSceneHoverEvent* event) {
  QGraphicsItem::hoverLeaveEvent(event);
}

// ---- DelBtn

DelBtn::DelBtn(std::function<void()> onPress)
    : QPushButton(nullptr), m_onPress(std::move(onPress)) {
  // A borderless icon button on a transparent background, so only the icon shows over the item.
  setStyleSheet(QStringLiteral("border:0px;"));
  setIcon(QIcon(QStringLiteral(":/Resources/localitemdel.png")));
  QPalette ground = palette();
  ground.setBrush(QPalette::Window, QBrush(Qt::transparent, Qt::SolidPattern));
  setPalette(ground);
}

void DelBtn::mousePressEvent(QMouseEvent* event) {
  QPushButton::mousePressEvent(event);
  // An empty std::function is skipped.
  if (m_onPress) m_onPress();
}

void DelBtn::enterEvent(QEvent* event) { QPushButton::enterEvent(event); }

void DelBtn::leaveEvent(QEvent* event) {
  // Hiding on leave pairs with ButtonItemWithDel showing the proxy on hover, so the corner button
  // stays up only while the pointer is on it.
  hide();
  QPushButton::leaveEvent(event);
}

// ---- ButtonItemWithDel

ButtonItemWithDel::ButtonItemWithDel(int width, int height, const QString& text,
                                     QGraphicsItem* parent, std::function<void()> deleteAction)
    : ButtonItem(width, height, text, parent), m_deleteAction(std::move(deleteAction)) {}

QGraphicsProxyWidget* ButtonItemWithDel::delProxy() {
  // Both are made at most once; later calls return the same proxy.
  if (!m_delProxy) {
    m_delButton = new DelBtn(m_deleteAction);
    m_delProxy = new QGraphicsProxyWidget(this);
    m_delProxy->setWidget(m_delButton);  // the proxy owns the button
    // x = width - 16 is one pixel left of delSquare, which starts at width - 15; a 100-wide button
    // places it at (84, 1).
    m_delProxy->setPos(width() - 16, 1);
    m_delProxy->hide();
  }
  return m_delProxy;
}

DelBtn* ButtonItemWithDel::delButton() {
  delProxy();
  return m_delButton;
}

void ButtonItemWithDel::setDelEnabled(bool enabled) {
  m_delEnabled = enabled;
  // Disabling before the proxy exists creates nothing.
  if (!enabled && m_delProxy) m_delProxy->hide();
}

void ButtonItemWithDel::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
  // Example: on a 100-wide button the pointer in x 85..100, y 0..15 shows the delete button; this
  // delProxy() call is what first makes it.
  if (m_delEnabled && delSquare().contains(event->pos())) delProxy()->show();
  ButtonItem::hoverMoveEvent(event);
}

}  // namespace desk
