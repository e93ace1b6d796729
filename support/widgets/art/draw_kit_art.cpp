// Draws the widget kit's pictures into the folder given as the only argument
// (run at build time; the resource file compiles them in):
//   icon_folded.png    16 x 16  section folded: a triangle pointing right
//   icon_unfolded.png  16 x 16  section open: a triangle pointing down
//   wait.png           32 x 32  wait icon: eight dots fading round a circle
#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QtMath>

#include "art_folder.h"

namespace {

using art::canvas;

const QColor kAccent(41, 130, 198);

QImage sectionIcon(bool open) {
  QImage image = canvas(16, 16);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kAccent, 1));
  p.setBrush(QColor(232, 242, 250));
  p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent);
  QPolygonF triangle;
  if (open)
    triangle << QPointF(4, 5.5) << QPointF(12, 5.5) << QPointF(8, 11);
  else
    triangle << QPointF(5.5, 4) << QPointF(11, 8) << QPointF(5.5, 12);
  p.drawPolygon(triangle);
  return image;
}

QImage waitIcon() {
  QImage image = canvas(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF centre(16, 16);
  for (int i = 0; i < 8; ++i) {
    const qreal angle = qDegreesToRadians(-90.0 + 45.0 * i);
    const QPointF dot = centre + QPointF(qCos(angle), qSin(angle)) * 11.0;
    QColor colour = kAccent;
    colour.setAlpha(255 - i * 28);
    p.setBrush(colour);
    const qreal radius = 3.6 - i * 0.25;
    p.drawEllipse(dot, radius, radius);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  art::ArtFolder out("draw_kit_art", argc, argv);
  if (!out.ready()) return out.exitCode();
  out.save(sectionIcon(false), "icon_folded");
  out.save(sectionIcon(true), "icon_unfolded");
  out.save(waitIcon(), "wait");
  return out.exitCode();
}
