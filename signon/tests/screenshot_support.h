// What the screenshot programs share: waiting for the widgets to settle and
// writing each as a PNG (on a light ground, with a margin) into one folder.
#pragma once

#include <QColor>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace shots {

// Runs the event loop for ms, so that shown widgets lay out and paint.
inline void settle(int ms = 80) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

class Writer {
 public:
  explicit Writer(const char* program) : program_(program) {}

  // The folder the pictures go to; false when it cannot be made.
  bool open(const QString& folder) {
    dir_ = QDir(folder);
    return dir_.mkpath(".");
  }
  const QDir& dir() const { return dir_; }

  // Shows widget, lets it settle and writes it as name; prints the path.
  void save(QWidget* widget, const char* name) {
    widget->show();
    settle();
    const QPixmap shot = widget->grab();
    QImage image(shot.size() + QSize(24, 24), QImage::Format_ARGB32);
    image.fill(QColor(233, 236, 239));
    QPainter painter(&image);
    painter.drawPixmap(12, 12, shot);
    painter.end();
    write(image, name);
  }

  // Writes the whole screen of the shown window with the window drawn where
  // it stands on it (the screen's own ground is grey), as name.
  void saveOnScreen(QWidget* window, const char* name) {
    settle();
    const QRect screen = window->screen() ? window->screen()->geometry() : QRect(0, 0, 800, 600);
    QImage image(screen.size(), QImage::Format_ARGB32);
    image.fill(QColor(120, 124, 130));
    QPainter painter(&image);
    painter.drawPixmap(window->pos() - screen.topLeft(), window->grab());
    painter.end();
    write(image, name);
  }

  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  void write(const QImage& image, const char* name) {
    const QString path = dir_.filePath(QString::fromLatin1(name));
    if (!image.save(path)) {
      std::fprintf(stderr, "%s: cannot write %s\n", program_, qPrintable(path));
      ok_ = false;
      return;
    }
    std::printf("%s\n", qPrintable(path));
  }

  const char* program_;
  QDir dir_;
  bool ok_ = true;
};

}  // namespace shots
