// bench_notice_banner: what the notice banner costs per scroll step and per
// change of its text, for one short notice, one notice of a megabyte, and a
// hundred thousand notices (one in ten of them in Hebrew).
//
//   bench_notice_banner [--quick] [--steps N]
//
// Per text: AdBroad::setText timed (the text is laid out once per change);
// then N scroll steps, each AdBroad::scroll_st and a paint of the banner
// (900 x 40, the main window's) into an image, timed one by one. Prints the
// layout time, the median and worst step, and the share of one core that
// the banner's 20 steps a second take (target: under 1 % for every text).
// Offscreen platform, fake clock (the banner's own timer stays still).
// Asserts nothing about speed; fails only when the banner draws nothing.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/NoticeBanner.h"
#include "bench_args.h"
#include "dvcommon/Clock.h"

namespace {

struct Text {
  const char* name;
  QString text;
};

double msSince(const QElapsedTimer& clock) {
  return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int steps = 400;
  if (!bench::ParseCountArgs(argc, argv, "bench_notice_banner", {{"steps", &steps, 40}})) return 2;
  const QString gap(8, QLatin1Char(' '));
  QString megabyte;  // one notice, a megabyte in UTF-8
  while (megabyte.toUtf8().size() < (1 << 20))
    megabyte += QStringLiteral("测区影像已处理完毕，成果可在数据云中查看。");
  QString many;
  for (int i = 0; i < 100000; ++i)
    many += (i % 10 ? QStringLiteral("第%1条通知") : QStringLiteral("הודעה %1")).arg(i) + gap;
  const std::vector<Text> texts = {{"one short notice", QStringLiteral("今晚系统维护") + gap},
                                   {"one notice of 1 MiB", megabyte + gap},
                                   {"100,000 notices", many}};

  dvcommon::FakeClock fakeClock;
  dvcommon::ScopedClock scoped(&fakeClock);
  std::printf("notice banner 900 x 40, %d scroll steps per text, offscreen\n", steps);
  std::printf("%-22s %12s %12s %12s %12s\n", "", "layout ms", "step ms", "worst ms",
              "core at 20/s");
  int failures = 0;
  for (const Text& t : texts) {
    desk::AdBroad board(nullptr);
    board.resize(900, 40);
    QElapsedTimer clock;
    clock.start();
    board.setText(t.text);
    const double layout = msSince(clock);
    QImage picture(board.size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> times;
    for (int s = 0; s < steps; ++s) {
      picture.fill(Qt::white);
      clock.restart();
      board.scroll_st();
      board.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
      times.push_back(msSince(clock));
    }
    // Something was drawn: some pixel is not white.
    bool drawn = false;
    for (int y = 0; y < picture.height() && !drawn; ++y)
      for (int x = 0; x < picture.width() && !drawn; ++x)
        drawn = picture.pixel(x, y) != qRgb(255, 255, 255);
    if (!drawn) {
      std::fprintf(stderr, "bench_notice_banner: nothing drawn for %s\n", t.name);
      ++failures;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("%-22s %12.1f %12.3f %12.3f %11.2f%%\n", t.name, layout, median, times.back(),
                median * 20 / 10);
  }
  desk::waitForNoticeQueries(std::chrono::seconds(10));
  return failures == 0 ? 0 : 1;
}
