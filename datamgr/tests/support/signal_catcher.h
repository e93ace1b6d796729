// Catches a signal that is emitted on other threads (the RPC library's), as
// a QSignalSpy would, but under a lock: completions of two calls may emit at
// the same time, and the test thread reads while they do.
#pragma once

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "testsupport/wait.h"

namespace dvdm_test {

template <class Arg>
class SignalCatcher {
 public:
  // Connects directly: the catch runs on the emitting thread.
  template <class Sender, class Signal>
  SignalCatcher(Sender* sender, Signal signal) {
    connection_ = QObject::connect(
        sender, signal, sender,
        [this](const Arg& arg) {
          std::lock_guard<std::mutex> lock(mu_);
          caught_.push_back(arg);
          changed_.notify_all();
        },
        Qt::DirectConnection);
  }
  ~SignalCatcher() { QObject::disconnect(connection_); }

  // True once count emissions were caught; waits up to bound for them.
  bool waitFor(size_t count, std::chrono::milliseconds bound = testsupport::kEventWait) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return caught_.size() >= count; });
  }

  std::vector<Arg> caught() const {
    std::lock_guard<std::mutex> lock(mu_);
    return caught_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Arg> caught_;
  QMetaObject::Connection connection_;
};

}  // namespace dvdm_test
