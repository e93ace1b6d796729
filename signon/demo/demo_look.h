// The skin banner and the title-bar icon that a host hands the sign-on
// manager, drawn for the demo program and the screenshots (the platform's
// own pictures are not ours to ship).
#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

namespace signon_demo {

// Writes skin.png (379 x 120) and icon.png (20 x 20) into folder and returns
// their paths.
inline void drawLook(const QString& folder, QString* skin, QString* icon) {
  QImage banner(379, 120, QImage::Format_ARGB32);
  QPainter p(&banner);
  QLinearGradient g(0, 0, 379, 120);
  g.setColorAt(0, QColor(22, 78, 140));
  g.setColorAt(1, QColor(40, 140, 200));
  p.fillRect(banner.rect(), g);
  p.setPen(QColor(255, 255, 255, 60));
  for (int x = -120; x < 379; x += 24) p.drawLine(x, 120, x + 120, 0);
  p.end();
  *skin = QDir(folder).filePath("skin.png");
  banner.save(*skin);

  QImage mark(20, 20, QImage::Format_ARGB32);
  mark.fill(Qt::transparent);
  QPainter m(&mark);
  m.setRenderHint(QPainter::Antialiasing);
  m.setPen(Qt::NoPen);
  m.setBrush(QColor(255, 255, 255));
  m.drawEllipse(2, 2, 16, 16);
  m.setBrush(QColor(30, 110, 180));
  m.drawEllipse(6, 6, 8, 8);
  m.end();
  *icon = QDir(folder).filePath("icon.png");
  mark.save(*icon);
}

}  // namespace signon_demo
