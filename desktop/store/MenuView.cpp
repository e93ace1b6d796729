/*
 * A fixed 200 px column onto the same scene as the main view. Its scene rectangle, sized to the
 * view, sets what it shows, and the wheel shifts that rectangle's top to scroll the entries.
 */
#include "store/MenuView.h"

#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QWheelEvent>

#include "store/MainScene.h"
#include "store/MainView.h"

namespace desk {

MenuView::MenuView(MainScene* scene)
    : QGraphicsView(scene, nullptr), m_band(QStringLiteral(":/Resources/leftbar.png")) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  setFrameShape(QFrame::NoFrame);
  setFixedWidth(MainView::kMenuWidth);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void MenuView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  setSceneRect(0, 0, event->size().width(), event->size().height());
}

void MenuView::wheelEvent(QWheelEvent* event) {
  const QRectF view = sceneRect();
  qreal top = view.top() + (event->angleDelta().y() > 0 ? -kWheelStep : kWheelStep);
  // The top is kept between 0 and the scene height less the view height; for example, a top of -80
  // becomes 0.
  if (top < 0) top = 0;
  const qreal sceneHeight = scene()->sceneRect().height();
  if (sceneHeight < height() + top) top = sceneHeight - height();
  setSceneRect(view.left(), top, view.width(), view.height());
}

void MenuView::drawBackground(QPainter* painter, const QRectF& rect) {
  QGraphicsView::drawBackground(painter, rect);
  const QPixmap& band = m_band;
  if (band.isNull()) return;
  // The band's middle stretched over the column, its top at the top.
  const int h = band.height();
  // The band's middle part, starting a third of the way down and half its height tall, is
  // stretched over the column, and then its upper half is drawn at the top.
  painter->drawPixmap(sceneRect(), band, QRectF(0, h / 3, band.width(), h / 2));
  painter->drawPixmap(QRectF(0, 0, width(), h / 2), band, QRectF(0, 0, band.width(), h / 2));
}

}  // namespace desk
