// What the build-time drawing programs share: a transparent canvas, and the
// folder named by their only argument, which takes the pictures as PNG files.
#pragma once

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

namespace art {

inline QImage canvas(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

class ArtFolder {
 public:
  // tool names the program in its messages.
  ArtFolder(const char* tool, int argc, char** argv) : tool_(tool) {
    if (argc != 2) {
      std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
      exit_code_ = 2;
      return;
    }
    dir_ = QDir(QString::fromLocal8Bit(argv[1]));
    if (!dir_.mkpath(".")) exit_code_ = 1;
  }

  // The folder exists and the pictures can be saved.
  bool ready() const { return exit_code_ == 0; }

  // Writes image as name + ".png"; a failure is reported and remembered.
  void save(const QImage& image, const QString& name) {
    const QString path = dir_.filePath(name + ".png");
    if (image.save(path, "PNG")) return;
    std::fprintf(stderr, "%s: cannot write %s\n", tool_, qPrintable(path));
    exit_code_ = 1;
  }

  // 0 when every picture was written.
  int exitCode() const { return exit_code_; }

 private:
  const char* tool_;
  QDir dir_;
  int exit_code_ = 0;
};

}  // namespace art
