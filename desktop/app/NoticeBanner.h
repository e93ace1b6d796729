// The notice banner of the main window's top row: TBroadcastLabel holds a
// bell button and AdBroad, the text that scrolls from right to left every
// 50 ms and fetches the platform's notices about once a minute (every 1200
// ticks of all banners) on a worker thread; the bell pauses and resumes
// both. The scroll timer follows the clock seam (dvcommon::ClockTimer).
//
// The text is laid out once per change (or change of font) into short runs
// of glyphs with their horizontal extents; a scroll step draws only the runs
// that meet the widget, so a long text (a notice of a megabyte, or a hundred
// thousand notices) costs no more per step than a short one. Each notice's
// writing direction is isolated: a direction mark or embedding in one
// notice never reorders the others.
//
// Threads: GUI thread; the notice thread hands its text back through the
// banner's GuiTarget to the GUI thread, which alone changes the banner (a
// text that arrives after the banner has gone is dropped).
#pragma once

#include <QGlyphRun>
#include <QString>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <memory>
#include <vector>

#include "dvcommon/ClockTimer.h"
#include "dvcommon/GuiThread.h"

namespace desk {

class AdBroad : public QWidget {
  Q_OBJECT
 public:
  explicit AdBroad(QWidget* parent);
  ~AdBroad() override;

  // A new text (empty or unchanged texts change nothing) starts at the left.
  // The text is the notices joined as the service object joins them, each
  // followed by eight blanks; a line break shows as a blank.
  void setText(const QString& text);
  QString text() const { return m_text; }
  int state() const { return m_state; }
  int textWidth() const { return m_textWidth; }
  int firstX() const { return m_firstX; }
  int secondX() const { return m_secondX; }
  dvcommon::ClockTimer& timer() { return *m_timer; }

  // Scroll ticks of all banners so far.
  static int tickCount();

 public slots:
  void scroll_st();
  void showEx_st();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // A piece of the laid-out text: glyphs positioned from origin (on the
  // line, from the text's left end) and the baseline, and the span
  // [left, right) of the line that their ink may cover.
  struct Run {
    qreal origin = 0;
    qreal left = 0;
    qreal right = 0;
    QGlyphRun glyphs;
  };
  // Lays the text out in the widget's font: the runs, the line's ascent and
  // height, and the text width.
  void layOutText();
  // Draws the runs of the copy whose left end is at x that meet the widget.
  void drawCopy(QPainter& painter, int x, qreal baseline) const;
  void startNoticeThread();

  int m_state = 1;
  int m_textWidth = 0;
  int m_firstX = 0;
  int m_secondX = 0;
  QString m_text;
  std::vector<Run> m_runs;  // in the order of their left ends
  qreal m_widestRun = 0;
  qreal m_ascent = 0;
  qreal m_lineHeight = 0;
  std::unique_ptr<dvcommon::ClockTimer> m_timer;
  // Where notice threads hand their text over.
  dvcommon::GuiTarget::Owner m_target{this};
};

class TBroadcastLabel : public QWidget {
  Q_OBJECT
 public:
  TBroadcastLabel();
  QToolButton* remindButton() const { return m_remind; }
  AdBroad* board() const { return m_board; }

 private:
  QToolButton* m_remind;
  AdBroad* m_board;
};

// Waits until no notice query runs any more (at program end, after the hub
// client has ended, which fails queries at once); false after `limit`.
bool waitForNoticeQueries(std::chrono::milliseconds limit);

}  // namespace desk
