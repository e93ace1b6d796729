// What the desktop's tests share: screenshots of windows into the build's
// screenshots folder ($KELMORA_SCREENSHOT_DIR), for a person to look at.
#pragma once

#include <QString>
#include <QWidget>

#include "testsupport/screenshots.h"

namespace desktest {

// Shows the widget, lets it paint and saves it as name + ".png" on a light
// ground with a margin. False when the folder is not set or the file cannot
// be written.
inline bool saveScreenshot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("KELMORA_SCREENSHOT_DIR");
  testsupport::ScreenshotWriter writer("desktop tests");
  if (folder.isEmpty() || !writer.open(folder)) return false;
  widget->show();
  widget->raise();
  writer.save(widget, (name + QStringLiteral(".png")).toUtf8().constData());
  return writer.ok();
}

}  // namespace desktest
