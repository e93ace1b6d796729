// Draws the updater's three pictures into the folder given as the only
// argument (run at build time; update.qrc compiles them in under
// ":/new/prefix1/imgs/"); the captions need a CJK font (fonts-noto-cjk):
//
//   4.gif  316 x 430, 38 frames looping for ever: the blue title band with
//          "Kelmora桌面-升级", a blue disc with a turning white arc, and the
//          caption "系统升级中，请稍后!" on the white lower part
//   5.jpg  the band, the disc with a white check mark; the lower part empty
//          (the finish dialog writes the notes and the version over it)
//   6.jpg  the band, the disc with a white exclamation mark and the caption
//          "升级失败，请重试！"
//
// Qt writes no GIF, so the animation is encoded here: one palette for all
// frames, LZW-compressed frames, a NETSCAPE2.0 block for the loop.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kWidth = 316;
constexpr int kHeight = 430;
constexpr int kBand = 40;
constexpr int kFrames = 38;
// Frame delay in hundredths of a second.
constexpr int kFrameDelay = 5;
const QPointF kDiscCentre(158, 138);
constexpr qreal kDiscRadius = 56;

const QColor kBandTop(33, 111, 204);
const QColor kBandBottom(18, 76, 158);
const QColor kDiscOuter(24, 96, 190);
const QColor kDiscInner(52, 138, 232);
const QColor kCaption(70, 80, 96);

QFont font(int pixels, bool bold) {
  QFont f(QStringLiteral("Noto Sans CJK SC"));
  f.setPixelSize(pixels);
  f.setBold(bold);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

// The white ground, the title band and the disc.
QImage ground() {
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient band(0, 0, 0, kBand);
  band.setColorAt(0, kBandTop);
  band.setColorAt(1, kBandBottom);
  p.fillRect(QRect(0, 0, kWidth, kBand), band);
  p.setPen(Qt::white);
  p.setFont(font(15, true));
  p.drawText(QRect(14, 0, kWidth - 28, kBand), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Kelmora桌面-升级"));

  // A soft ring around the disc, then the disc itself.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(52, 138, 232, 40));
  p.drawEllipse(kDiscCentre, kDiscRadius + 10, kDiscRadius + 10);
  QRadialGradient disc(kDiscCentre - QPointF(18, 18), kDiscRadius * 1.6);
  disc.setColorAt(0, kDiscInner);
  disc.setColorAt(1, kDiscOuter);
  p.setBrush(disc);
  p.drawEllipse(kDiscCentre, kDiscRadius, kDiscRadius);
  return image;
}

void caption(QImage& image, const QString& text) {
  QPainter p(&image);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(kCaption);
  p.setFont(font(16, false));
  p.drawText(QRect(0, 228, kWidth, 40), Qt::AlignCenter, text);
}

QImage progressFrame(int frame) {
  QImage image = ground();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal r = kDiscRadius - 18;
  const QRectF arc(kDiscCentre.x() - r, kDiscCentre.y() - r, 2 * r, 2 * r);
  // A faint full circle, and the bright arc of a quarter turning on it.
  p.setPen(QPen(QColor(255, 255, 255, 70), 7, Qt::SolidLine, Qt::RoundCap));
  p.drawEllipse(arc);
  p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap));
  const int start = -frame * 360 * 16 / kFrames;  // clockwise
  p.drawArc(arc, 90 * 16 + start, -110 * 16);
  p.end();
  caption(image, QStringLiteral("系统升级中，请稍后!"));
  return image;
}

QImage finishPicture() {
  QImage image = ground();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath check;
  check.moveTo(kDiscCentre + QPointF(-26, 2));
  check.lineTo(kDiscCentre + QPointF(-7, 21));
  check.lineTo(kDiscCentre + QPointF(27, -18));
  p.setPen(QPen(Qt::white, 11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(check);
  return image;
}

QImage failedPicture() {
  QImage image = ground();
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 11, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(kDiscCentre + QPointF(0, -30), kDiscCentre + QPointF(0, 10));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(kDiscCentre + QPointF(0, 28), 6.5, 6.5);
  p.end();
  caption(image, QStringLiteral("升级失败，请重试！"));
  return image;
}

// ---- GIF --------------------------------------------------------------------

// One palette of at most 256 colours for all frames: the most frequent
// colours; every other colour takes its nearest.
class Palette {
 public:
  explicit Palette(const std::vector<QImage>& frames) {
    std::unordered_map<QRgb, std::uint64_t> counts;
    for (const QImage& f : frames)
      for (int y = 0; y < f.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(f.constScanLine(y));
        for (int x = 0; x < f.width(); ++x) ++counts[line[x] & 0xffffff];
      }
    std::vector<std::pair<QRgb, std::uint64_t>> sorted(counts.begin(), counts.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    for (std::size_t i = 0; i < sorted.size() && i < 256; ++i) colours_.push_back(sorted[i].first);
    while (colours_.size() < 256) colours_.push_back(0);
  }

  std::uint8_t index(QRgb rgb) {
    rgb &= 0xffffff;
    auto it = cache_.find(rgb);
    if (it != cache_.end()) return it->second;
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < 256; ++i) {
      const long dr = qRed(rgb) - qRed(colours_[i]), dg = qGreen(rgb) - qGreen(colours_[i]),
                 db = qBlue(rgb) - qBlue(colours_[i]);
      const long d = dr * dr * 3 + dg * dg * 4 + db * db * 2;
      if (bestDistance < 0 || d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    cache_[rgb] = static_cast<std::uint8_t>(best);
    return static_cast<std::uint8_t>(best);
  }

  const std::vector<QRgb>& colours() const { return colours_; }

 private:
  std::vector<QRgb> colours_;
  std::unordered_map<QRgb, std::uint8_t> cache_;
};

// Variable-width LZW codes packed least significant bit first into data
// sub-blocks of up to 255 bytes.
class CodeWriter {
 public:
  explicit CodeWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(int code, int width) {
    bits_ |= static_cast<std::uint32_t>(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      byte(static_cast<std::uint8_t>(bits_ & 0xff));
      bits_ >>= 8;
      count_ -= 8;
    }
  }
  void finish() {
    if (count_ > 0) byte(static_cast<std::uint8_t>(bits_ & 0xff));
    flushBlock();
    out_.push_back(0);  // block terminator
  }

 private:
  void byte(std::uint8_t b) {
    block_.push_back(b);
    if (block_.size() == 255) flushBlock();
  }
  void flushBlock() {
    if (block_.empty()) return;
    out_.push_back(static_cast<std::uint8_t>(block_.size()));
    out_.insert(out_.end(), block_.begin(), block_.end());
    block_.clear();
  }

  std::vector<std::uint8_t>& out_;
  std::vector<std::uint8_t> block_;
  std::uint32_t bits_ = 0;
  int count_ = 0;
};

// The LZW image data of one frame of 8-bit indices.
void encodeFrame(const std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>& out) {
  constexpr int kMinCodeSize = 8;
  constexpr int kClear = 1 << kMinCodeSize;
  constexpr int kEnd = kClear + 1;
  constexpr int kMaxCode = 4095;
  out.push_back(kMinCodeSize);
  CodeWriter writer(out);
  // next[code * 256 + byte]: the code of that string plus byte, 0 for none.
  std::vector<std::uint16_t> next(static_cast<std::size_t>(kMaxCode + 1) * 256, 0);
  int width = kMinCodeSize + 1;
  int last = kEnd;  // the highest code in use
  auto reset = [&] {
    std::fill(next.begin(), next.end(), 0);
    width = kMinCodeSize + 1;
    last = kEnd;
  };
  writer.put(kClear, width);
  int current = pixels.empty() ? -1 : pixels[0];
  for (std::size_t i = 1; i < pixels.size(); ++i) {
    const std::uint8_t k = pixels[i];
    std::uint16_t& slot = next[static_cast<std::size_t>(current) * 256 + k];
    if (slot != 0) {
      current = slot;
      continue;
    }
    writer.put(current, width);
    slot = static_cast<std::uint16_t>(++last);
    if (last >= (1 << width) && width < 12) ++width;
    if (last == kMaxCode) {
      writer.put(kClear, width);
      reset();
    }
    current = k;
  }
  if (current >= 0) {
    writer.put(current, width);
    // The reader counts one more code after this one and may widen first.
    if (last + 1 >= (1 << width) && width < 12) ++width;
  }
  writer.put(kEnd, width);
  writer.finish();
}

void put16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

bool writeGif(const QString& path, const std::vector<QImage>& frames) {
  Palette palette(frames);
  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put16(out, kWidth);
  put16(out, kHeight);
  out.push_back(0xF7);  // global colour table of 256 entries, 8 bits per primary
  out.push_back(0);     // background colour
  out.push_back(0);     // pixel aspect ratio
  for (QRgb c : palette.colours()) {
    out.push_back(static_cast<std::uint8_t>(qRed(c)));
    out.push_back(static_cast<std::uint8_t>(qGreen(c)));
    out.push_back(static_cast<std::uint8_t>(qBlue(c)));
  }
  // Repeat without end.
  const std::uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                               'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
  out.insert(out.end(), std::begin(loop), std::end(loop));
  for (const QImage& frame : frames) {
    out.insert(out.end(), {0x21, 0xF9, 0x04, 0x04});  // graphic control: keep the frame
    put16(out, kFrameDelay);
    out.insert(out.end(), {0x00, 0x00});
    out.push_back(0x2C);  // image descriptor
    put16(out, 0);
    put16(out, 0);
    put16(out, kWidth);
    put16(out, kHeight);
    out.push_back(0);
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < frame.height(); ++y) {
      const QRgb* line = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
      for (int x = 0; x < frame.width(); ++x) pixels.push_back(palette.index(line[x]));
    }
    encodeFrame(pixels, out);
  }
  out.push_back(0x3B);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return file.write(reinterpret_cast<const char*>(out.data()), static_cast<qint64>(out.size())) ==
         static_cast<qint64>(out.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_update_pictures <folder>\n");
    return 2;
  }
  // Text needs the font database, and so an application (without a screen).
  int qtArgc = 3;
  char arg0[] = "draw_update_pictures";
  char arg1[] = "-platform";
  char arg2[] = "offscreen";
  char* qtArgv[] = {arg0, arg1, arg2, nullptr};
  QGuiApplication app(qtArgc, qtArgv);
  const QString folder = QString::fromLocal8Bit(argv[1]) + "/imgs";
  QDir().mkpath(folder);
  std::vector<QImage> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(progressFrame(i));
  bool ok = writeGif(folder + "/4.gif", frames);
  ok = finishPicture().save(folder + "/5.jpg", "JPG", 92) && ok;
  ok = failedPicture().save(folder + "/6.jpg", "JPG", 92) && ok;
  if (!ok) std::fprintf(stderr, "draw_update_pictures: cannot write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
