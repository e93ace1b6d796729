// The system clock, the fake clock of tests and the timer that follows them.
#include "dvcommon/Clock.h"

#include <atomic>
#include <thread>

#include "dvcommon/ClockTimer.h"

namespace dvcommon {

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline, const std::function<bool()>& pred) override {
    return cv.wait_until(lock, deadline, pred);
  }
};

SystemClock& systemClock() {
  static SystemClock* const clock = new SystemClock;  // never freed: used until exit
  return *clock;
}

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : systemClock();
}

void setClock(Clock* c) { g_clock.store(c, std::memory_order_release); }

FakeClock::FakeClock() : now_(std::chrono::steady_clock::now()) {}
FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::sleepFor(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  const TimePoint until = now_ + d;
  if (now_ >= until) return;
  const auto entry = blocked_.insert(until);
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= until; });
  blocked_.erase(entry);
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& pred) {
  // The caller's condition is woken by the caller's code; the fake time is
  // looked at every millisecond of real time, which keeps this clock out of
  // the caller's lock order.
  bool counted = false;
  std::multiset<TimePoint>::iterator entry;
  auto count = [&](bool in) {
    std::lock_guard<std::mutex> own(mu_);
    if (in)
      entry = blocked_.insert(deadline);
    else
      blocked_.erase(entry);
    changed_.notify_all();
  };
  bool result;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (now() >= deadline) {
      result = pred();
      break;
    }
    if (!counted) {
      count(true);
      counted = true;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  if (counted) count(false);
  return result;
}

void FakeClock::advance(Duration d) {
  std::vector<std::function<void(TimePoint)>> listeners;
  TimePoint now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    now = now_;
    for (auto& l : listeners_) listeners.push_back(l.second);
    changed_.notify_all();
  }
  for (auto& l : listeners) l(now);
}

int FakeClock::blockedLocked() const {
  return static_cast<int>(std::distance(blocked_.upper_bound(now_), blocked_.end()));
}

int FakeClock::blockedThreads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blockedLocked();
}

bool FakeClock::waitForBlocked(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return blockedLocked() >= n; });
}

int FakeClock::addListener(std::function<void(TimePoint)> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void FakeClock::removeListener(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

// --- ClockTimer ---

// What the advancing thread may touch: the due time and the timer, under
// the state's own lock, which the timer's destructor also takes, so no call
// is posted to a timer being destroyed (Qt drops calls posted before).
struct ClockTimer::FakeState {
  std::mutex mu;
  ClockTimer* timer = nullptr;
  Clock::TimePoint due;
  bool posted = false;
};

ClockTimer::ClockTimer(QObject* parent) : QObject(parent) {
  connect(&real_, &QTimer::timeout, this, [this] {
    if (single_shot_) active_ = false;
    emit timeout();
  });
}

ClockTimer::~ClockTimer() { stop(); }

void ClockTimer::setInterval(int ms) {
  interval_ms_ = ms;
  if (active_) start();
}

void ClockTimer::start(int ms) {
  interval_ms_ = ms;
  start();
}

void ClockTimer::start() {
  stop();
  active_ = true;
  fake_ = dynamic_cast<FakeClock*>(&clock());
  if (!fake_) {
    real_.setSingleShot(single_shot_);
    real_.start(interval_ms_);
    return;
  }
  state_ = std::make_shared<FakeState>();
  state_->timer = this;
  state_->due = fake_->now() + std::chrono::milliseconds(interval_ms_);
  std::weak_ptr<FakeState> weak = state_;
  listener_ = fake_->addListener([weak](Clock::TimePoint now) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->timer || state->posted || now < state->due) return;
    state->posted = true;
    ClockTimer* timer = state->timer;
    QMetaObject::invokeMethod(
        timer, [timer] { timer->onFakeDue(); }, Qt::QueuedConnection);
  });
}

void ClockTimer::stop() {
  real_.stop();
  active_ = false;
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->timer = nullptr;
  }
  if (fake_ && listener_) fake_->removeListener(listener_);
  state_.reset();
  fake_ = nullptr;
  listener_ = 0;
}

void ClockTimer::onFakeDue() {
  if (!fake_ || !state_) return;
  FakeClock* fake = fake_;
  const auto step = std::chrono::milliseconds(interval_ms_ > 0 ? interval_ms_ : 1);
  // One advance over several intervals fires once per interval passed.
  for (;;) {
    std::shared_ptr<FakeState> state = state_;
    if (!state) return;  // stopped by a slot
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // Read under the state's lock: an advance that saw the call pending
      // and posted nothing is then seen here.
      if (fake->now() < state->due) {
        state->posted = false;
        return;
      }
      state->due += step;
    }
    if (single_shot_) {
      stop();
      emit timeout();
      return;
    }
    emit timeout();
    if (state_ != state) return;  // restarted or stopped by a slot
  }
}

}  // namespace dvcommon
