// Where a point of a frameless window lies: the hit-test codes with which
// the desktop's windows decide between dragging, resizing and normal clicks.
// Pure functions, any thread.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QVector>

namespace desk {

enum HitCode : int {
  kHitClient = 1,
  kHitCaption = 2,
  kHitLeft = 10,
  kHitRight = 11,
  kHitTop = 12,
  kHitTopLeft = 13,
  kHitTopRight = 14,
  kHitBottom = 15,
  kHitBottomLeft = 16,
  kHitBottomRight = 17,
};

// The code of point p (window coordinates) in a window of size `size` whose
// top `titleHeight` pixels drag it. Inside any exemption rectangle the point
// is client. Bands: left x 0..5, right x w-5..w-1, top y 0..5, bottom
// y h-5..h-1; in between, the title strip is caption except for the 40 x 20
// corner at its top right, and the rest is client.
int hitTest(const QPoint& p, const QSize& size, int titleHeight, const QVector<QRect>& exemptions);

// The window edges that a resize code moves (none for client and caption).
Qt::Edges edgesOf(int hitCode);

}  // namespace desk
