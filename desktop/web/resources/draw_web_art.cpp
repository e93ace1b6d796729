// Draws the pictures of the download list and of the web pages into the
// folder given as the only argument (run at build time; web.qrc compiles them
// in under ":/Resources/"):
//   dnpause, dnstart, dndel   28 x 28   a download row's pause, start and
//                                       delete buttons
//   dnfile                    32 x 32   a file without an icon of its own
//   ldiscover, lforum         220 x 220 the QR codes that an appliance site
//                                       shows in place of the discover and
//                                       forum pages
#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cstdint>
#include <functional>

#include "art_folder.h"

namespace {

using art::canvas;

const QColor kBlue(33, 111, 204);
const QColor kGrey(150, 158, 170);
const QColor kWhite(255, 255, 255);

// A round row button: a ring with a glyph inside.
QImage rowButton(const QColor& colour, const std::function<void(QPainter&)>& glyph) {
  QImage image = canvas(28, 28);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(1.5, 1.5, 25, 25));
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  glyph(p);
  return image;
}

void pauseGlyph(QPainter& p) {
  p.drawRoundedRect(QRectF(9.5, 8.5, 3, 11), 1, 1);
  p.drawRoundedRect(QRectF(15.5, 8.5, 3, 11), 1, 1);
}
void startGlyph(QPainter& p) {
  p.drawPolygon(QPolygonF() << QPointF(11, 8) << QPointF(20, 14) << QPointF(11, 20));
}
void deleteGlyph(QPainter& p) {
  p.setPen(QPen(p.brush().color(), 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(9.5, 9.5), QPointF(18.5, 18.5));
  p.drawLine(QPointF(18.5, 9.5), QPointF(9.5, 18.5));
}

// A sheet of paper with a folded corner.
QImage fileIcon() {
  QImage image = canvas(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath sheet;
  sheet.moveTo(7, 2.5);
  sheet.lineTo(20, 2.5);
  sheet.lineTo(26, 8.5);
  sheet.lineTo(26, 29.5);
  sheet.lineTo(7, 29.5);
  sheet.closeSubpath();
  p.setPen(QPen(kGrey, 1.2));
  p.setBrush(kWhite);
  p.drawPath(sheet);
  p.setBrush(QColor(225, 229, 235));
  p.drawPolygon(QPolygonF() << QPointF(20, 2.5) << QPointF(20, 8.5) << QPointF(26, 8.5));
  p.setPen(QPen(kBlue, 1.4));
  for (qreal y : {14.0, 18.0, 22.0}) p.drawLine(QPointF(11, y), QPointF(22, y));
  return image;
}

// A QR-code-like picture: three finder squares and a module pattern from a
// fixed seed (it is a picture, not a code to scan).
QImage qrPicture(uint32_t seed) {
  constexpr int kModules = 29;
  constexpr int kModule = 7;
  constexpr int kQuiet = 8;
  QImage image = canvas(kModules * kModule + 2 * kQuiet + 1, kModules * kModule + 2 * kQuiet + 1);
  image.fill(kWhite);
  QPainter p(&image);
  auto module = [&](int x, int y) {
    p.fillRect(kQuiet + x * kModule, kQuiet + y * kModule, kModule, kModule, Qt::black);
  };
  auto finder = [&](int x0, int y0) {
    for (int y = 0; y < 7; ++y) {
      for (int x = 0; x < 7; ++x) {
        const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        if (ring || core) module(x0 + x, y0 + y);
      }
    }
  };
  auto inFinder = [](int x, int y) {
    auto near = [](int v, int at) { return v >= at && v <= at + 7; };
    return (near(x, 0) && near(y, 0)) || (near(x, kModules - 8) && near(y, 0)) ||
           (near(x, 0) && near(y, kModules - 8));
  };
  uint32_t state = seed;
  for (int y = 0; y < kModules; ++y) {
    for (int x = 0; x < kModules; ++x) {
      state = state * 1664525u + 1013904223u;
      if (!inFinder(x, y) && (state >> 16) % 2 == 0) module(x, y);
    }
  }
  finder(0, 0);
  finder(kModules - 7, 0);
  finder(0, kModules - 7);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  int qtArgc = 3;
  char arg0[] = "draw_web_art";
  char arg1[] = "-platform";
  char arg2[] = "offscreen";
  char* qtArgv[] = {arg0, arg1, arg2, nullptr};
  QGuiApplication app(qtArgc, qtArgv);

  art::ArtFolder out("draw_web_art", argc, argv);
  if (!out.ready()) return out.exitCode();
  out.save(rowButton(kBlue, pauseGlyph), "dnpause");
  out.save(rowButton(kBlue, startGlyph), "dnstart");
  out.save(rowButton(QColor(214, 69, 65), deleteGlyph), "dndel");
  out.save(fileIcon(), "dnfile");
  out.save(qrPicture(0x5eed0001u), "ldiscover");
  out.save(qrPicture(0x5eed0002u), "lforum");
  return out.exitCode();
}
