// Draws the sign-on kit's pictures into the folder given as the only
// argument (run at build time; signon.qrc compiles them in under their
// resource paths):
//   close, min, max, restore (+ _hover, _pressed)   30 x 30 title buttons
//   checknum, phonenum, user, passwd1, password,
//   username                                        24 x 24 field icons
//   button_normal, button_hover                     278 x 35 button skins
#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <functional>

#include "art_folder.h"

namespace {

using art::canvas;

// Stroke colour of the title glyphs in the normal look; hover and pressed switch to a darker grey,
// or to white on the danger (close) button.
const QColor kGlyph(110, 122, 140);
// Stroke colour of every field icon, and also the fill of the phone's dot.
const QColor kIcon(96, 112, 134);

enum class Look { Normal, Hover, Pressed };

// A title-bar button: a glyph on a transparent ground; hover and pressed
// add a rounded ground (red for close).
QImage titleButton(Look look, bool danger, const std::function<void(QPainter&)>& glyph) {
  QImage image = canvas(30, 30);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QColor pen = kGlyph;
  if (look != Look::Normal) {
    // Hover grounds are red for the danger button and otherwise black at alpha 38; pressed darkens
    // the red or doubles the alpha to 76.
    QColor ground = danger ? QColor(232, 17, 35) : QColor(0, 0, 0, 38);
    if (look == Look::Pressed) ground = danger ? QColor(160, 12, 24) : QColor(0, 0, 0, 76);
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    // The 26 by 26 ground starts at (2, 2), leaving a 2-pixel margin on each side of the 30-pixel
    // canvas.
    p.drawRoundedRect(QRectF(2, 2, 26, 26), 4, 4);
    pen = danger ? QColor(Qt::white) : QColor(40, 48, 60);
  }
  // Every glyph is drawn with this 1.6-pixel round pen and no fill, so its shapes come out as
  // outlines.
  p.setPen(QPen(pen, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  glyph(p);
  return image;
}

void closeGlyph(QPainter& p) {
  p.drawLine(QPointF(10, 10), QPointF(20, 20));
  p.drawLine(QPointF(20, 10), QPointF(10, 20));
}
void minGlyph(QPainter& p) { p.drawLine(QPointF(9.5, 15.5), QPointF(20.5, 15.5)); }
void maxGlyph(QPainter& p) { p.drawRect(QRectF(9.5, 9.5, 11, 11)); }
// A front square with the corner of a second square behind it, up and to the right; the polyline
// starts and ends on the front square's edges.
void restoreGlyph(QPainter& p) {
  p.drawRect(QRectF(9.5, 12.5, 8, 8));
  p.drawPolyline(QPolygonF() << QPointF(12.5, 12.5) << QPointF(12.5, 9.5) << QPointF(20.5, 9.5)
                             << QPointF(20.5, 17.5) << QPointF(17.5, 17.5));
}

QImage fieldIcon(const std::function<void(QPainter&)>& draw) {
  QImage image = canvas(24, 24);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kIcon, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  draw(p);
  return image;
}

void person(QPainter& p) {
  p.drawEllipse(QPointF(12, 8.5), 4, 4);
  QPainterPath shoulders;
  shoulders.moveTo(4.5, 20.5);
  shoulders.cubicTo(5, 14.5, 19, 14.5, 19.5, 20.5);
  p.drawPath(shoulders);
}

void padlock(QPainter& p) {
  p.drawRoundedRect(QRectF(5.5, 10.5, 13, 10), 2, 2);
  QPainterPath shackle;
  shackle.moveTo(8.5, 10.5);
  shackle.lineTo(8.5, 7.5);
  // Starting at 180 degrees and sweeping -180 runs clockwise over the top, from the left leg at x
  // 8.5 to the right leg at x 15.5 across the 7-wide rect.
  shackle.arcTo(QRectF(8.5, 4, 7, 7), 180, -180);
  shackle.lineTo(15.5, 10.5);
  p.drawPath(shackle);
  // The keyhole is a short vertical stroke in the middle of the lock's body.
  p.drawLine(QPointF(12, 14.5), QPointF(12, 16.5));
}

void phone(QPainter& p) {
  p.drawRoundedRect(QRectF(7.5, 3.5, 9, 17), 2, 2);
  p.drawLine(QPointF(10.5, 6), QPointF(13.5, 6));
  // The brush is set only after the outline and the speaker line are drawn, so only the dot is
  // filled.
  p.setBrush(kIcon);
  p.drawEllipse(QPointF(12, 17.5), 0.9, 0.9);
}

void shieldCheck(QPainter& p) {
  QPainterPath shield;
  shield.moveTo(12, 3.5);
  shield.lineTo(19, 6);
  shield.cubicTo(19, 14, 16, 18.5, 12, 20.5);
  shield.cubicTo(8, 18.5, 5, 14, 5, 6);
  // Closing the subpath joins the left curve's end at (5, 6) back to the top point (12, 3.5).
  shield.closeSubpath();
  p.drawPath(shield);
  p.drawPolyline(QPolygonF() << QPointF(8.8, 12) << QPointF(11.2, 14.5) << QPointF(15.5, 9.5));
}

// A button skin: a vertical blue gradient with a light top line.
QImage buttonSkin(QColor top, QColor bottom) {
  QImage image = canvas(278, 35);
  QPainter p(&image);
  // The gradient runs from y 0 to 35, the skin's full height, so the top colour sits on the first
  // row and the bottom colour on the last.
  QLinearGradient gradient(0, 0, 0, 35);
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, bottom);
  p.fillRect(image.rect(), gradient);
  p.setPen(QColor(255, 255, 255, 70));
  // A white line at alpha 70 across all 278 columns (0 to 277) lightens the top row.
  p.drawLine(0, 0, 277, 0);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  art::ArtFolder out("draw_signon_art", argc, argv);
  // When the output folder is not ready, nothing is drawn and main returns the folder's exit code.
  if (!out.ready()) return out.exitCode();
  struct Glyph {
    const char* name;
    bool danger;
    void (*draw)(QPainter&);
  };
  // Each glyph yields three files: the base name and its _hover and _pressed variants, the same
  // suffixes that CPushButton::currentImagePath appends.
  for (const Glyph& g : {Glyph{"close", true, closeGlyph}, Glyph{"min", false, minGlyph},
                         Glyph{"max", false, maxGlyph}, Glyph{"restore", false, restoreGlyph}}) {
    const QString name = QString::fromLatin1(g.name);
    out.save(titleButton(Look::Normal, g.danger, g.draw), name);
    out.save(titleButton(Look::Hover, g.danger, g.draw), name + "_hover");
    out.save(titleButton(Look::Pressed, g.danger, g.draw), name + "_pressed");
  }
  // Some drawings are saved under two names: the padlock as passwd1 and password, and the person
  // as user and username.
  out.save(fieldIcon(shieldCheck), "checknum");
  out.save(fieldIcon(phone), "phonenum");
  out.save(fieldIcon(person), "user");
  out.save(fieldIcon(padlock), "passwd1");
  out.save(fieldIcon(padlock), "password");
  out.save(fieldIcon(person), "username");
  out.save(buttonSkin(QColor(54, 140, 210), QColor(33, 103, 168)), "button_normal");
  // The hover skin is a lighter version of the normal one: its bottom colour equals the normal
  // skin's top colour.
  out.save(buttonSkin(QColor(92, 172, 236), QColor(54, 140, 210)), "button_hover");
  return out.exitCode();
}
