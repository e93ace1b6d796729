// The notice banner of the main window's top row: TBroadcastLabel holds a
// bell button and AdBroad, the text that scrolls from right to left every
// 50 ms and fetches the platform's notices about once a minute (every 1200
// ticks of all banners) on a worker thread; the bell pauses and resumes
// both. The scroll timer follows the clock seam (dvcommon::ClockTimer).
//
// Threads: GUI thread; the notice thread hands its text back to the GUI
// thread, which alone changes the banner.
#pragma once

#include <QString>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <memory>
#include <mutex>

#include "dvcommon/ClockTimer.h"

namespace desk {

class AdBroad : public QWidget {
  Q_OBJECT
 public:
  explicit AdBroad(QWidget* parent);
  ~AdBroad() override;

  // A new text (empty or unchanged texts change nothing) starts at the left.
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

 private:
  void startNoticeThread();

  int m_state = 1;
  int m_textWidth = 0;
  int m_firstX = 0;
  int m_secondX = 0;
  QString m_text;
  std::unique_ptr<dvcommon::ClockTimer> m_timer;
  // What notice threads reach: this banner while it exists.
  struct Link {
    std::mutex mutex;
    AdBroad* banner = nullptr;
  };
  std::shared_ptr<Link> m_link;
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
