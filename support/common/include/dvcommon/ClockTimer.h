// A periodic or single-shot Qt timer that follows dvcommon::clock(): with the
// system clock it is a QTimer; with a FakeClock it fires when the test
// advances the clock past its time (the timeout signal then reaches the
// timer's thread as a queued call, so the test processes events after
// advancing). Use it where a test must not wait the timer's real interval
// (the desktop's banner, countdowns).
#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>

#include "DvCommon_export.h"
#include "dvcommon/Clock.h"

namespace dvcommon {

class DVCOMMON_EXPORT ClockTimer : public QObject {
  Q_OBJECT
 public:
  explicit ClockTimer(QObject* parent = nullptr);
  ~ClockTimer() override;

  void setInterval(int ms);
  int interval() const { return interval_ms_; }
  void setSingleShot(bool single) { single_shot_ = single; }
  bool isSingleShot() const { return single_shot_; }
  bool isActive() const { return active_; }

 public slots:
  // Starts (or restarts) the timer with the current interval; the clock it
  // follows is the one installed when it starts.
  void start();
  void start(int ms);
  void stop();

 signals:
  void timeout();

 private:
  struct FakeState;
  void onFakeDue();

  QTimer real_;
  int interval_ms_ = 0;
  bool single_shot_ = false;
  bool active_ = false;
  FakeClock* fake_ = nullptr;
  int listener_ = 0;
  // Shared with the fake clock's listener, which runs on the advancing thread.
  std::shared_ptr<FakeState> state_;
};

}  // namespace dvcommon
