// The GUI thread's check and the hand-overs of work to it.
#include "dvcommon/GuiThread.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "dvcommon/DvTrace.h"

namespace dvcommon {
namespace {

constexpr char kTraceTag[] = "[GuiThread]";

// The kit's lock. A thread holds it while it queues a call (Qt copies the
// call into its queue then), and the receiving thread takes it before it
// touches a queued call, to run it or to end it unrun: so the sanitizer sees
// everything the posting thread wrote come before what the receiver reads.
// It also guards each GuiTarget's object and each waiting caller's state.
// A leaf: nothing else is locked under it but Qt's queue.
std::mutex& handOverMutex() {
  static std::mutex mutex;
  return mutex;
}

// Woken when a call that someone waits for has run or has been dropped.
std::condition_variable& handOverDone() {
  static std::condition_variable done;
  return done;
}

// Set while this thread holds the kit's lock to queue a call: a call that Qt
// cannot queue it ends at once on this thread, under that lock.
thread_local bool t_queueing = false;

// A waiting caller's call, guarded by the kit's lock.
enum class Waited { Queued, Ran, Dropped };

// What travels through Qt's queue: the function and, for a waiting caller,
// its state. Qt moves it into its queued call on the posting thread and runs
// and ends it on the receiving thread; the moved-from copies are inert.
class QueuedCall {
 public:
  QueuedCall(std::function<void()> f, std::shared_ptr<Waited> waited)
      : m_f(std::move(f)), m_waited(std::move(waited)), m_pending(true) {}
  QueuedCall(QueuedCall&& other) noexcept
      : m_f(std::move(other.m_f)),
        m_waited(std::move(other.m_waited)),
        m_pending(std::exchange(other.m_pending, false)) {}
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  QueuedCall& operator=(QueuedCall&&) = delete;

  // Ended without running: dropped.
  ~QueuedCall() {
    if (!m_pending) return;
    std::unique_lock<std::mutex> lock(handOverMutex(), std::defer_lock);
    if (!t_queueing) lock.lock();
    settle(Waited::Dropped);
  }

  void operator()() {
    {
      std::lock_guard<std::mutex> order(handOverMutex());
      m_pending = false;
    }
    {
      // Its captures end here, before a waiting caller goes on.
      const std::function<void()> f = std::move(m_f);
      if (f) f();
    }
    std::lock_guard<std::mutex> lock(handOverMutex());
    settle(Waited::Ran);
  }

 private:
  // Under the kit's lock.
  void settle(Waited outcome) {
    if (!m_waited || *m_waited != Waited::Queued) return;
    *m_waited = outcome;
    handOverDone().notify_all();
  }

  std::function<void()> m_f;
  std::shared_ptr<Waited> m_waited;
  bool m_pending;
};

// Under the kit's lock: queues the call to receiver's thread. False when Qt
// did not queue it (it has then ended the call, as dropped).
bool queue(QObject* receiver, QueuedCall call) {
  t_queueing = true;
  const bool queued = QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
  t_queueing = false;
  return queued;
}

}  // namespace

bool onGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

bool guiThreadCheckStops() {
#if !defined(NDEBUG) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

void assertGuiThread(const char* where, const char* file, int line) {
  const QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return;
  const std::string entry = traceFunctionName(where);
  const std::string fileName = file ? traceFileName(file) : "";
  const long thread = static_cast<long>(::gettid());
  writeTraceRecord("[%s-%s] %s called off the GUI thread (thread %ld) File : %s, FUNC : %s, Line: %d \n",
                   formatLogTime().c_str(), kTraceTag, entry.c_str(), thread, fileName.c_str(), entry.c_str(),
                   line);
  std::fprintf(stderr, "%s %s called off the GUI thread (thread %ld) at %s:%d\n", kTraceTag, entry.c_str(),
               thread, fileName.c_str(), line);
  std::fflush(stderr);
  if (guiThreadCheckStops()) std::abort();
}

GuiCall runOnGuiThread(std::function<void()> f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return GuiCall::NoGuiThread;
  if (QThread::currentThread() == app->thread()) {
    if (f) f();
    return GuiCall::Ran;
  }
  auto waited = std::make_shared<Waited>(Waited::Queued);
  std::unique_lock<std::mutex> lock(handOverMutex());
  queue(app, QueuedCall(std::move(f), waited));
  handOverDone().wait(lock, [&waited] { return *waited != Waited::Queued; });
  return *waited == Waited::Ran ? GuiCall::Ran : GuiCall::Dropped;
}

bool runOnGuiThreadNoWait(std::function<void()> f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  if (QThread::currentThread() == app->thread()) {
    if (f) f();
    return true;
  }
  std::lock_guard<std::mutex> lock(handOverMutex());
  return queue(app, QueuedCall(std::move(f), nullptr));
}

void dropQueuedGuiCalls() {
  DV_ASSERT_GUI_THREAD();
  QCoreApplication::removePostedEvents(nullptr, QEvent::MetaCall);
}

GuiTarget::Owner::Owner(QObject* object) : m_target(new GuiTarget(object)) {}

GuiTarget::Owner::~Owner() {
  QObject* object = nullptr;
  {
    std::lock_guard<std::mutex> lock(handOverMutex());
    std::swap(object, m_target->m_object);
  }
  // What was posted and has not run goes now, not only with QObject's end.
  if (object) QCoreApplication::removePostedEvents(object, QEvent::MetaCall);
}

bool GuiTarget::post(std::function<void()> f) const {
  std::lock_guard<std::mutex> lock(handOverMutex());
  if (!m_object) return false;
  return queue(m_object, QueuedCall(std::move(f), nullptr));
}

}  // namespace dvcommon
