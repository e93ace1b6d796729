#include "ui/HitTest.h"

namespace desk {

int hitTest(const QPoint& p, const QSize& size, int titleHeight, const QVector<QRect>& exemptions) {
  for (const QRect& r : exemptions)
    if (r.contains(p)) return kHitClient;
  const int x = p.x();
  const int y = p.y();
  const int w = size.width();
  const int h = size.height();
  if (x < 0 || y < 0 || x >= w || y >= h) return kHitClient;

  // Column: -1 left, 0 middle, 1 right. The columns x = 0 and x = 5 and the
  // row y = h - 5 lie between the bands and join the outer band beside them.
  const int column = x <= 5 ? -1 : (x >= w - 5 ? 1 : 0);
  const int row = y <= 5 ? -1 : (y >= h - 5 ? 1 : 0);
  static const int kCodes[3][3] = {
      {kHitTopLeft, kHitTop, kHitTopRight},
      {kHitLeft, 0, kHitRight},
      {kHitBottomLeft, kHitBottom, kHitBottomRight},
  };
  const int code = kCodes[row + 1][column + 1];
  if (code != 0) return code;
  if (y < titleHeight && (x <= w - 40 || y >= 20)) return kHitCaption;
  return kHitClient;
}

Qt::Edges edgesOf(int hitCode) {
  switch (hitCode) {
    case kHitLeft:
      return Qt::LeftEdge;
    case kHitRight:
      return Qt::RightEdge;
    case kHitTop:
      return Qt::TopEdge;
    case kHitBottom:
      return Qt::BottomEdge;
    case kHitTopLeft:
      return Qt::TopEdge | Qt::LeftEdge;
    case kHitTopRight:
      return Qt::TopEdge | Qt::RightEdge;
    case kHitBottomLeft:
      return Qt::BottomEdge | Qt::LeftEdge;
    case kHitBottomRight:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return Qt::Edges();
  }
}

}  // namespace desk
