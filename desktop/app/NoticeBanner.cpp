#include "app/NoticeBanner.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "service/AppStoreService.h"

namespace desk {
namespace {

// Scroll ticks of all banners; the notices are fetched at tick 0 and every
// 1200 ticks after (a minute of scrolling at 50 ms).
int g_ticks = 0;
const int kTicksPerQuery = 1200;
const int kScrollMs = 50;

// Notice queries under way.
std::mutex g_queriesMutex;
std::condition_variable g_queriesDone;
int g_queries = 0;

// What the service object's getNotification puts after each notice.
const QString kNoticeSeparator(8, QLatin1Char(' '));
// The longest piece of text laid out at once. Qt's layout units hold
// positions up to about 33 million pixels, and taking the glyphs out of one
// layout costs more than linear time in its length: a notice longer than
// this is laid out in slices (each its own bidirectional paragraph).
const int kSliceChars = 4096;
// Glyphs per drawn run: a scroll step draws a few of them.
const int kRunGlyphs = 64;
const QChar kFirstStrongIsolate(0x2068);
const QChar kPopDirectionalIsolate(0x2069);

// The banner is one line: line breaks show as blanks.
QString oneLine(QString text) {
  for (QChar& c : text) {
    const ushort u = c.unicode();
    if (u == '\n' || u == '\r' || u == '\v' || u == '\f' || u == 0x85 || u == 0x2028 || u == 0x2029)
      c = QLatin1Char(' ');
  }
  return text;
}

// A notice that may change the order of its neighbours: one with a
// right-to-left character (Hebrew, Arabic, their digits, the marks) or an
// explicit directional format (embeddings, overrides, isolates). A notice
// of left-to-right and neutral characters alone reads the same inside an
// isolate and outside it, and is laid out faster without one.
bool needsIsolate(const QStringRef& notice) {
  for (int i = 0; i < notice.size(); ++i) {
    uint code = notice.at(i).unicode();
    if (code < 0x0590) continue;  // nothing right-to-left before Hebrew
    if (QChar::isHighSurrogate(code) && i + 1 < notice.size() && notice.at(i + 1).isLowSurrogate())
      code = QChar::surrogateToUcs4(static_cast<ushort>(code), notice.at(++i).unicode());
    switch (QChar::direction(code)) {
      case QChar::DirR:
      case QChar::DirAL:
      case QChar::DirAN:
      case QChar::DirLRE:
      case QChar::DirLRO:
      case QChar::DirRLE:
      case QChar::DirRLO:
      case QChar::DirPDF:
      case QChar::DirLRI:
      case QChar::DirRLI:
      case QChar::DirFSI:
      case QChar::DirPDI:
        return true;
      default:
        break;
    }
  }
  return false;
}

QString isolated(const QStringRef& notice) {
  if (!needsIsolate(notice)) return notice.toString();
  QString out;
  out.reserve(notice.size() + 2);
  out += kFirstStrongIsolate;
  out += notice;
  out += kPopDirectionalIsolate;
  return out;
}

// The joined notices as pieces to lay out, in their order on the line: runs
// of whole notices of at most kSliceChars characters, or slices of one
// longer notice (from the right for a right-to-left notice). Every notice,
// or slice of one, that could reorder others is wrapped in FIRST STRONG
// ISOLATE ... POP DIRECTIONAL ISOLATE: it takes the direction of its own
// first strong character, and nothing in it (a mark, an embedding, an
// override) reaches past its end.
std::vector<QString> isolatedPieces(const QString& text) {
  const QString line = oneLine(text);
  std::vector<QString> pieces;
  QString current;
  auto flush = [&] {
    if (!current.isEmpty()) pieces.push_back(current);
    current.clear();
  };
  const QVector<QStringRef> notices = line.splitRef(kNoticeSeparator);
  for (int i = 0; i < notices.size(); ++i) {
    if (i > 0) current += kNoticeSeparator;
    const QStringRef& notice = notices[i];
    if (notice.isEmpty()) continue;
    if (notice.size() <= kSliceChars) {
      if (current.size() + notice.size() > kSliceChars) flush();
      current += isolated(notice);
      continue;
    }
    flush();
    std::vector<QString> slices;
    for (int at = 0; at < notice.size();) {
      int n = std::min(kSliceChars, notice.size() - at);
      if (at + n < notice.size() && notice.at(at + n - 1).isHighSurrogate())
        --n;  // never half a character
      slices.push_back(isolated(notice.mid(at, n)));
      at += n;
    }
    if (notice.isRightToLeft()) std::reverse(slices.begin(), slices.end());
    for (QString& slice : slices) pieces.push_back(std::move(slice));
  }
  flush();
  return pieces;
}

}  // namespace

bool waitForNoticeQueries(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_queriesMutex);
  return g_queriesDone.wait_for(lock, limit, [] { return g_queries == 0; });
}

AdBroad::AdBroad(QWidget* parent) : QWidget(parent), m_timer(new dvcommon::ClockTimer) {
  QFont boardFont = font();
  boardFont.setPixelSize(16);
  setFont(boardFont);
  setText(QStringLiteral("欢迎使用rodedad."));
  m_timer->setInterval(kScrollMs);
  connect(m_timer.get(), &dvcommon::ClockTimer::timeout, this, &AdBroad::scroll_st);
  m_timer->start();
}

AdBroad::~AdBroad() = default;

int AdBroad::tickCount() { return g_ticks; }

void AdBroad::setText(const QString& text) {
  DV_ASSERT_GUI_THREAD();
  if (text.isEmpty() || text == m_text) return;
  m_text = text;
  layOutText();
  m_firstX = 0;
  m_secondX = std::max(m_textWidth, width());
}

void AdBroad::layOutText() {
  m_runs.clear();
  m_widestRun = 0;
  // Ink may reach a little past a glyph's advance.
  const qreal slack = QFontMetricsF(font()).height();
  qreal origin = 0;  // the current piece's left end on the line
  qreal ascent = 0;
  qreal descent = 0;
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  option.setTextDirection(Qt::LeftToRight);
  for (const QString& piece : isolatedPieces(m_text)) {
    QTextLayout layout(piece, font());
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(std::numeric_limits<short>::max());
    layout.endLayout();
    if (!line.isValid()) continue;
    ascent = std::max(ascent, line.ascent());
    descent = std::max(descent, line.descent());
    for (const QGlyphRun& run : layout.glyphRuns()) {
      const QVector<quint32> indexes = run.glyphIndexes();
      const QVector<QPointF> positions = run.positions();
      const QVector<QPointF> advances = run.rawFont().advancesForGlyphIndexes(indexes);
      for (int at = 0; at < indexes.size(); at += kRunGlyphs) {
        const int n = std::min(kRunGlyphs, indexes.size() - at);
        // Positions from the run's first glyph and the baseline.
        const QPointF base(positions[at].x(), line.ascent());
        QVector<QPointF> placed(n);
        qreal left = std::numeric_limits<qreal>::max();
        qreal right = std::numeric_limits<qreal>::lowest();
        for (int k = 0; k < n; ++k) {
          placed[k] = positions[at + k] - base;
          left = std::min(left, placed[k].x());
          right = std::max(right, placed[k].x() + advances.value(at + k).x());
        }
        Run drawn;
        drawn.origin = origin + base.x();
        drawn.left = drawn.origin + left - slack;
        drawn.right = drawn.origin + right + slack;
        drawn.glyphs.setRawFont(run.rawFont());
        drawn.glyphs.setGlyphIndexes(indexes.mid(at, n));
        drawn.glyphs.setPositions(placed);
        m_widestRun = std::max(m_widestRun, drawn.right - drawn.left);
        m_runs.push_back(std::move(drawn));
      }
    }
    origin += line.horizontalAdvance();
  }
  std::sort(m_runs.begin(), m_runs.end(),
            [](const Run& a, const Run& b) { return a.left < b.left; });
  m_ascent = ascent;
  m_lineHeight = ascent + descent;
  m_textWidth = qRound(origin) + 10;
}

void AdBroad::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  m_firstX = 0;
  m_secondX = std::max(m_textWidth, width());
}

void AdBroad::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange && !m_text.isEmpty()) {
    layOutText();
    m_firstX = 0;
    m_secondX = std::max(m_textWidth, width());
  }
}

void AdBroad::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(QColor(61, 61, 61, 255));
  // One line, vertically centred, left-aligned at each copy's left end.
  const qreal baseline = (height() - m_lineHeight) / 2 + m_ascent;
  drawCopy(painter, m_firstX, baseline);
  drawCopy(painter, m_secondX, baseline);
}

void AdBroad::drawCopy(QPainter& painter, int x, qreal baseline) const {
  // The runs that meet the widget, [0, width()), in line coordinates.
  const qreal from = -x;
  const qreal to = width() - x;
  auto run = std::lower_bound(m_runs.begin(), m_runs.end(), from - m_widestRun,
                              [](const Run& r, qreal left) { return r.left < left; });
  for (; run != m_runs.end() && run->left < to; ++run) {
    if (run->right > from) painter.drawGlyphRun(QPointF(x + run->origin, baseline), run->glyphs);
  }
}

void AdBroad::scroll_st() {
  if (m_state == 0) return;
  --m_firstX;
  --m_secondX;
  const int span = std::max(m_textWidth, width());
  if (m_firstX < -m_textWidth) m_firstX = m_secondX + span;
  if (m_secondX < -m_textWidth) m_secondX = m_firstX + span;
  update();
  if (g_ticks % kTicksPerQuery == 0) startNoticeThread();
  ++g_ticks;
}

void AdBroad::showEx_st() {
  m_state = (m_state + 1) % 2;
  if (m_state == 0) {
    m_timer->stop();
  } else {
    m_timer->start();
  }
}

void AdBroad::startNoticeThread() {
  {
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    ++g_queries;
  }
  std::thread([target = m_target.target(), banner = this] {
    const QString notices = dvcommon::fromLocal(AppStoreService::instance().getNotification());
    // The banner's fields change only on the GUI thread, while it lives.
    target->post([banner, notices] { banner->setText(notices); });
    std::lock_guard<std::mutex> lock(g_queriesMutex);
    --g_queries;
    g_queriesDone.notify_all();
  }).detach();
}

TBroadcastLabel::TBroadcastLabel() : m_remind(new QToolButton(this)), m_board(nullptr) {
  m_remind->setStyleSheet(QStringLiteral("border:0px"));
  m_remind->setIcon(QIcon(QStringLiteral(":/Resources/remind.png")));
  m_remind->setFixedSize(16, 16);
  m_board = new AdBroad(this);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(20, 0, 0, 0);
  layout->addWidget(m_remind);
  layout->addSpacing(20);
  layout->addWidget(m_board, 10);
  setFixedHeight(40);
  connect(m_remind, &QToolButton::clicked, m_board, &AdBroad::showEx_st);
}

}  // namespace desk
