// What the desktop's tests share: screenshots of windows into the build's
// screenshots folder ($KELMORA_SCREENSHOT_DIR), for a person to look at.
#pragma once

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QWidget>

namespace desktest {

// Shows the widget, lets it paint and saves it as name + ".png" on a light
// ground with a margin. False when the folder is not set or the file cannot
// be written.
inline bool saveScreenshot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
  if (folder.isEmpty() || !QDir().mkpath(folder)) return false;
  widget->show();
  widget->raise();
  QTest::qWait(120);
  const QPixmap shot = widget->grab();
  QImage image(shot.size() + QSize(24, 24), QImage::Format_ARGB32);
  image.fill(QColor(233, 236, 239));
  QPainter painter(&image);
  painter.drawPixmap(12, 12, shot);
  painter.end();
  return image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

}  // namespace desktest
