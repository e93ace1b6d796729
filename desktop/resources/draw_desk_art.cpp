// Draws the desktop's pictures into the folder given as the only argument
// (run at build time; desktop.qrc compiles them in under ":/Resources/"):
//   Kelmoranet                      64 x 64   program and tray icon
//   titlebar                        600 x 96  title band of the main window and
//                                             of the titled dialogs
//   titlebar2                       456 x 113 title band of the plain dialogs
//                                             (about), with the product mark
//   logo                            197 x 94  mark and name in the title band
//   close, max, min, menu, restore  27 x 22   window buttons (+ _hover, _pressed)
//   mydesk, appstore, scheme,
//   descover, forum                 96 x 97   page buttons: a picture in the
//                                             upper part, room for the
//                                             button's text below
//   webdnload                       32 x 32   download-list button
//   remind                          16 x 16   notice banner's bell
//   phonenum, checknum              24 x 24   phone-binding dialog fields
//   localitemdel                    15 x 15   corner delete button of the app
//                                             tiles and store buttons
//   plus                            60 x 60   the my-desktop page's add tile
//   leftbar                         200 x 600 ground of the store pages' menu
//                                             column (top half: its head)
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <functional>

#include "art_folder.h"

namespace {

using art::canvas;

const QColor kBandTop(33, 111, 204);
const QColor kBandBottom(18, 76, 158);
const QColor kWhite(255, 255, 255);

// The product mark: a rounded square with three stacked tiles, the desktop's
// shelves of programs.
void drawMark(QPainter& p, const QRectF& r, const QColor& ground, const QColor& tile) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(ground);
  p.drawRoundedRect(r, r.width() * 0.22, r.width() * 0.22);
  const qreal u = r.width() / 8.0;
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(r.left() + 1.6 * u, r.top() + 1.6 * u, 2.2 * u, 2.2 * u), 0.4 * u,
                    0.4 * u);
  p.drawRoundedRect(QRectF(r.left() + 4.2 * u, r.top() + 1.6 * u, 2.2 * u, 2.2 * u), 0.4 * u,
                    0.4 * u);
  p.drawRoundedRect(QRectF(r.left() + 1.6 * u, r.top() + 4.2 * u, 4.8 * u, 2.2 * u), 0.4 * u,
                    0.4 * u);
  p.restore();
}

QImage band(int w, int h) {
  QImage image = canvas(w, h);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, kBandTop);
  g.setColorAt(1, kBandBottom);
  p.fillRect(image.rect(), g);
  // A faint contour line, as of a survey map, across the band.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255, 26), 1.2));
  for (int k = 0; k < 3; ++k) {
    QPainterPath line;
    const qreal y = h * (0.35 + 0.2 * k);
    line.moveTo(0, y);
    line.cubicTo(w * 0.3, y - h * 0.25, w * 0.6, y + h * 0.25, w, y - h * 0.05);
    p.drawPath(line);
  }
  return image;
}

void drawName(QPainter& p, const QRectF& r, int pixelSize, const QString& subtitle) {
  QFont font;
  font.setPixelSize(pixelSize);
  font.setBold(true);
  p.setFont(font);
  p.setPen(kWhite);
  p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Kelmora"));
  if (!subtitle.isEmpty()) {
    QFont small;
    small.setPixelSize(pixelSize * 5 / 9);
    p.setFont(small);
    p.setPen(QColor(220, 232, 248));
    p.drawText(r.translated(0, pixelSize), Qt::AlignLeft | Qt::AlignVCenter, subtitle);
  }
}

QImage logo() {
  QImage image = canvas(197, 94);
  QPainter p(&image);
  p.setRenderHint(QPainter::TextAntialiasing);
  drawMark(p, QRectF(20, 25, 44, 44), kWhite, kBandTop);
  drawName(p, QRectF(74, 24, 120, 30), 24, QStringLiteral("云桌面"));
  return image;
}

QImage plainTitle() {
  QImage image = band(456, 113);
  QPainter p(&image);
  p.setRenderHint(QPainter::TextAntialiasing);
  drawMark(p, QRectF(40, 30, 52, 52), kWhite, kBandTop);
  drawName(p, QRectF(108, 26, 300, 34), 30, QStringLiteral("摄影测量数据云桌面"));
  return image;
}

enum class Look { Normal, Hover, Pressed };

// A window button on the blue band: a white glyph; hover and pressed add a
// lighter ground (red for close).
QImage windowButton(Look look, bool danger, const std::function<void(QPainter&)>& glyph) {
  QImage image = canvas(27, 22);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  if (look != Look::Normal) {
    QColor ground = danger ? QColor(232, 17, 35) : QColor(255, 255, 255, 48);
    if (look == Look::Pressed) ground = danger ? QColor(160, 12, 24) : QColor(255, 255, 255, 90);
    p.fillRect(image.rect(), ground);
  }
  p.setPen(QPen(kWhite, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  glyph(p);
  return image;
}

void closeGlyph(QPainter& p) {
  p.drawLine(QPointF(9.5, 7), QPointF(17.5, 15));
  p.drawLine(QPointF(17.5, 7), QPointF(9.5, 15));
}
void minGlyph(QPainter& p) { p.drawLine(QPointF(9, 11.5), QPointF(18, 11.5)); }
void maxGlyph(QPainter& p) { p.drawRect(QRectF(9.5, 6.5, 8, 8)); }
void restoreGlyph(QPainter& p) {
  p.drawRect(QRectF(9.5, 8.5, 6.5, 6.5));
  p.drawPolyline(QPolygonF() << QPointF(11.5, 8.5) << QPointF(11.5, 6.5) << QPointF(18, 6.5)
                             << QPointF(18, 13) << QPointF(16, 13));
}
void menuGlyph(QPainter& p) {
  for (qreal y : {7.0, 11.0, 15.0}) p.drawLine(QPointF(9, y), QPointF(18, y));
}

// A page button's picture: a 48 x 48 white outline drawing in the upper part
// of the button, the rest transparent (the button draws the picture over its
// whole face and its text below the picture).
QImage pageIcon(const std::function<void(QPainter&)>& draw) {
  QImage image = canvas(96, 97);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(24, 8);
  p.setPen(QPen(kWhite, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  draw(p);
  return image;
}

void myDesk(QPainter& p) {
  p.drawRoundedRect(QRectF(6, 8, 36, 25), 3, 3);
  p.drawLine(QPointF(24, 33), QPointF(24, 39));
  p.drawLine(QPointF(16, 40), QPointF(32, 40));
  p.drawRect(QRectF(12, 14, 7, 6));
  p.drawRect(QRectF(22, 14, 7, 6));
}
void appStore(QPainter& p) {
  p.drawPolyline(QPolygonF() << QPointF(8, 16) << QPointF(12, 40) << QPointF(36, 40)
                             << QPointF(40, 16) << QPointF(8, 16));
  QPainterPath handle;
  handle.moveTo(17, 16);
  handle.cubicTo(17, 6, 31, 6, 31, 16);
  p.drawPath(handle);
}
void scheme(QPainter& p) {
  p.drawRect(QRectF(8, 8, 13, 13));
  p.drawRect(QRectF(27, 8, 13, 13));
  p.drawRect(QRectF(8, 27, 13, 13));
  p.drawRect(QRectF(27, 27, 13, 13));
}
void discover(QPainter& p) {
  p.drawEllipse(QPointF(24, 24), 16, 16);
  p.drawPolygon(QPolygonF() << QPointF(30, 18) << QPointF(26.5, 26.5) << QPointF(18, 30)
                            << QPointF(21.5, 21.5));
}
void forum(QPainter& p) {
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(6, 8, 30, 22), 5, 5);
  p.drawPath(bubble);
  p.drawPolyline(QPolygonF() << QPointF(14, 30) << QPointF(12, 37) << QPointF(21, 30));
  p.drawPolyline(QPolygonF() << QPointF(36, 16) << QPointF(42, 16) << QPointF(42, 36)
                             << QPointF(38, 36) << QPointF(38, 41) << QPointF(32, 36)
                             << QPointF(22, 36));
}

QImage downloadIcon() {
  QImage image = canvas(32, 32);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kWhite, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(16, 5), QPointF(16, 20));
  p.drawPolyline(QPolygonF() << QPointF(10, 14) << QPointF(16, 20) << QPointF(22, 14));
  p.drawPolyline(QPolygonF() << QPointF(6, 21) << QPointF(6, 27) << QPointF(26, 27)
                             << QPointF(26, 21));
  return image;
}

QImage bell() {
  QImage image = canvas(16, 16);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(240, 150, 30));
  QPainterPath shape;
  shape.moveTo(3, 12);
  shape.cubicTo(4.5, 10, 3.5, 3, 8, 3);
  shape.cubicTo(12.5, 3, 11.5, 10, 13, 12);
  shape.closeSubpath();
  p.drawPath(shape);
  p.drawEllipse(QPointF(8, 13.6), 1.6, 1.6);
  return image;
}

QImage fieldIcon(const std::function<void(QPainter&)>& draw) {
  QImage image = canvas(24, 24);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(96, 112, 134), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  draw(p);
  return image;
}

void phone(QPainter& p) {
  p.drawRoundedRect(QRectF(7.5, 3.5, 9, 17), 2, 2);
  p.drawLine(QPointF(10.5, 17.5), QPointF(13.5, 17.5));
}
void code(QPainter& p) {
  p.drawRoundedRect(QRectF(3.5, 6.5, 17, 11), 2, 2);
  for (qreal x : {8.0, 12.0, 16.0}) p.drawPoint(QPointF(x, 12));
}

// A red disc with a white cross.
QImage deleteMark() {
  QImage image = canvas(15, 15);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(226, 74, 74));
  p.drawEllipse(QRectF(0.5, 0.5, 14, 14));
  p.setPen(QPen(kWhite, 1.8, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(4.8, 4.8), QPointF(10.2, 10.2));
  p.drawLine(QPointF(10.2, 4.8), QPointF(4.8, 10.2));
  return image;
}

// A dashed rounded square with a plus.
QImage plusTile() {
  QImage image = canvas(60, 60);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(246, 248, 251));
  p.setPen(QPen(QColor(160, 174, 192), 1.5, Qt::DashLine));
  p.drawRoundedRect(QRectF(2, 2, 56, 56), 8, 8);
  p.setPen(QPen(QColor(120, 136, 158), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(30, 18), QPointF(30, 42));
  p.drawLine(QPointF(18, 30), QPointF(42, 30));
  return image;
}

// The menu column's ground: a light band whose upper half carries a thin
// head line; the page stretches the middle band and draws the top half once.
QImage leftBar() {
  QImage image = canvas(200, 600);
  QPainter p(&image);
  QLinearGradient g(0, 0, 200, 0);
  g.setColorAt(0, QColor(244, 246, 249));
  g.setColorAt(1, QColor(233, 237, 242));
  p.fillRect(image.rect(), g);
  p.setPen(QPen(QColor(214, 220, 228), 1));
  p.drawLine(QPointF(199.5, 0), QPointF(199.5, 600));
  p.fillRect(QRectF(0, 0, 200, 4), QColor(0, 153, 255));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // Text needs the font database, and so an application (without a screen).
  int qtArgc = 3;
  char arg0[] = "draw_desk_art";
  char arg1[] = "-platform";
  char arg2[] = "offscreen";
  char* qtArgv[] = {arg0, arg1, arg2, nullptr};
  QGuiApplication app(qtArgc, qtArgv);

  art::ArtFolder out("draw_desk_art", argc, argv);
  if (!out.ready()) return out.exitCode();

  QImage icon = canvas(64, 64);
  {
    QPainter p(&icon);
    drawMark(p, QRectF(2, 2, 60, 60), kBandTop, kWhite);
  }
  out.save(icon, "Kelmoranet");
  out.save(band(600, 96), "titlebar");
  out.save(plainTitle(), "titlebar2");
  out.save(logo(), "logo");

  struct Glyph {
    const char* name;
    bool danger;
    void (*draw)(QPainter&);
  };
  for (const Glyph& g : {Glyph{"close", true, closeGlyph}, Glyph{"max", false, maxGlyph},
                         Glyph{"min", false, minGlyph}, Glyph{"menu", false, menuGlyph},
                         Glyph{"restore", false, restoreGlyph}}) {
    const QString name = QString::fromLatin1(g.name);
    out.save(windowButton(Look::Normal, g.danger, g.draw), name);
    out.save(windowButton(Look::Hover, g.danger, g.draw), name + "_hover");
    out.save(windowButton(Look::Pressed, g.danger, g.draw), name + "_pressed");
  }
  out.save(pageIcon(myDesk), "mydesk");
  out.save(pageIcon(appStore), "appstore");
  out.save(pageIcon(scheme), "scheme");
  out.save(pageIcon(discover), "descover");
  out.save(pageIcon(forum), "forum");
  out.save(downloadIcon(), "webdnload");
  out.save(bell(), "remind");
  out.save(fieldIcon(phone), "phonenum");
  out.save(fieldIcon(code), "checknum");
  out.save(deleteMark(), "localitemdel");
  out.save(plusTile(), "plus");
  out.save(leftBar(), "leftbar");
  return out.exitCode();
}
