#include "ui/HitTest.h"

#include "signon/ShadowFrame.h"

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

// The resize codes are the sign-on kit's (the system's hit-test values), so
// its one mapping to edges serves both.
namespace {
constexpr bool same(int ours, int frames) { return ours == frames; }
}  // namespace
static_assert(same(kHitCaption, ShadowFrame::HTCAPTION));
static_assert(same(kHitLeft, ShadowFrame::HTLEFT));
static_assert(same(kHitRight, ShadowFrame::HTRIGHT));
static_assert(same(kHitTop, ShadowFrame::HTTOP));
static_assert(same(kHitTopLeft, ShadowFrame::HTTOPLEFT));
static_assert(same(kHitTopRight, ShadowFrame::HTTOPRIGHT));
static_assert(same(kHitBottom, ShadowFrame::HTBOTTOM));
static_assert(same(kHitBottomLeft, ShadowFrame::HTBOTTOMLEFT));
static_assert(same(kHitBottomRight, ShadowFrame::HTBOTTOMRIGHT));

Qt::Edges edgesOf(int hitCode) { return ShadowFrame::edgesForHitCode(hitCode); }

}  // namespace desk
