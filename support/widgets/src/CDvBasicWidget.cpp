/*
 * Implements the base widget's edge shading. paintEvent adds each chosen edge to one shared path
 * and strokes the whole path with a 1 px pen filled by that edge's gradient. The order is top,
 * right, bottom, left. Subclasses rely on it being called from their own painting.
 */
#include "basewidgetkit/CDvBasicWidget.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

CDvBasicWidget::CDvBasicWidget(QWidget* parent, QFlags<DvType::DV_SHADE_TYPE> shade)
    : QWidget(parent), m_shade(shade) {}

CDvBasicWidget::~CDvBasicWidget() = default;

void CDvBasicWidget::paintEvent(QPaintEvent*) {
  const int w = width();
  const int h = height();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);

  // Each draw call sets its own start and stop, so only the two colour stops set here carry over
  // to the edges.
  QLinearGradient gradient(0, h - 2, 0, h - 1);
  gradient.setColorAt(0, QColor(Qt::gray));
  gradient.setColorAt(1, QColor(47, 53, 55));

  // One path collects the edges; it is drawn after each edge with that
  // edge's gradient, so the edges drawn before take the later gradient.
  QPainterPath path;
  auto draw = [&](QPointF start, QPointF stop) {
    gradient.setStart(start);
    gradient.setFinalStop(stop);
    painter.setPen(QPen(QBrush(gradient), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawPath(path);
  };
  if (m_shade.testFlag(DvType::DV_SHADE_TOP)) {
    // A new QPainterPath starts at (0, 0), so the top edge runs from the origin to (w, 0) without
    // a moveTo.
    path.lineTo(w, 0);
    draw(QPointF(0, 0), QPointF(0, 1));
  }
  if (m_shade.testFlag(DvType::DV_SHADE_RIGHT)) {
    path.moveTo(w, 0);
    path.lineTo(w, h);
    draw(QPointF(w - 1, 0), QPointF(w, 0));
  }
  if (m_shade.testFlag(DvType::DV_SHADE_BOTTOM)) {
    // With m_bottomInset = 1 and h = 20, the bottom line lies at y = 19, the last row of pixels.
    path.moveTo(w, h - m_bottomInset);
    path.lineTo(0, h - m_bottomInset);
    // The bottom gradient ends at y = 0, so every pixel of the bottom line lies past its end and
    // takes the dark end colour.
    draw(QPointF(0, -1), QPointF(0, 0));
  }
  if (m_shade.testFlag(DvType::DV_SHADE_LEFT)) {
    path.moveTo(0, h);
    path.lineTo(0, 0);
    draw(QPointF(1, 0), QPointF(0, 0));
  }
}
