// The GUI thread's check and the hand-overs of work to it.
//
// The hand-overs do not go through Qt's queue of posted events: that queue
// is guarded by a lock of Qt's own, which ThreadSanitizer cannot see, so
// every post from a worker would read as a race (in Qt's copy of the queue)
// or need Qt's whole library passed over. The kit keeps a queue of its own
// under a std::mutex and wakes the GUI thread through an eventfd that a
// socket notifier of the GUI thread watches: a worker touches nothing of Qt.
#include "dvcommon/GuiThread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dvcommon/DvTrace.h"

namespace dvcommon {
namespace {

constexpr char kTraceTag[] = "[GuiThread]";

// A waiting caller's call.
enum class Waited { Queued, Ran, Dropped };

// One handed-over function with the state of the caller that waits for it,
// or the target it was posted to.
struct Entry {
  std::function<void()> f;
  std::shared_ptr<Waited> waited;
  const GuiTarget* target = nullptr;
};

class Inbox;

// The kit's state. Its lock is a leaf: nothing else is locked under it, and
// no handed-over function runs under it.
struct Kit {
  std::mutex mutex;
  // Woken when a call that someone waits for has run or has been dropped.
  std::condition_variable settled;
  // Guarded by mutex: the current application's inbox (null without one),
  // its eventfd and the calls not yet run, in the order they were handed
  // over.
  Inbox* inbox = nullptr;
  int wakeFd = -1;
  std::deque<Entry> queue;
  // The application's thread while it has an inbox (read without the lock).
  std::atomic<std::thread::id> guiThread{};
};

// Never destroyed: detached threads may hand over while the program exits.
Kit& kit() {
  static Kit* const state = new Kit;
  return *state;
}

// Under the kit's lock.
void settle(Entry& entry, Waited outcome) {
  if (!entry.waited || *entry.waited != Waited::Queued) return;
  *entry.waited = outcome;
  kit().settled.notify_all();
}

// Under the kit's lock: a dropped entry's waiter is released; the entry's
// function (its captures) goes with dropped, outside the lock.
void dropInto(Entry entry, std::vector<Entry>* dropped) {
  settle(entry, Waited::Dropped);
  dropped->push_back(std::move(entry));
}

// Under the kit's lock: makes the GUI thread's notifier fire.
void wake() {
  const std::uint64_t one = 1;
  (void)!::write(kit().wakeFd, &one, sizeof one);
}

// Under the kit's lock: queues the entry and wakes the GUI thread. False,
// with the entry left as it was, when there is no inbox.
bool push(Entry& entry) {
  Kit& k = kit();
  if (!k.inbox) return false;
  k.queue.push_back(std::move(entry));
  wake();
  return true;
}

// The GUI thread's end of the hand-overs: made with the application (on its
// thread, as its child), it runs the queued calls when the eventfd is
// readable, in any event loop of the thread (also a nested one), and drops
// what is left when the application ends.
class Inbox : public QSocketNotifier {
 public:
  Inbox(int fd, QObject* application) : QSocketNotifier(fd, QSocketNotifier::Read, application) {}

  ~Inbox() override {
    std::vector<Entry> dropped;
    {
      Kit& k = kit();
      std::lock_guard<std::mutex> lock(k.mutex);
      if (k.inbox == this) {
        k.inbox = nullptr;
        k.wakeFd = -1;
        k.guiThread.store(std::thread::id());
        while (!k.queue.empty()) {
          dropInto(std::move(k.queue.front()), &dropped);
          k.queue.pop_front();
        }
      }
    }
    setEnabled(false);
    ::close(static_cast<int>(socket()));
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() != QEvent::SockAct) return QSocketNotifier::event(event);
    serve();
    return true;
  }

 private:
  void serve() {
    std::uint64_t count = 0;
    (void)!::read(static_cast<int>(socket()), &count, sizeof count);
    Kit& k = kit();
    for (;;) {
      Entry entry;
      {
        std::lock_guard<std::mutex> lock(k.mutex);
        if (k.queue.empty()) return;
        entry = std::move(k.queue.front());
        k.queue.pop_front();
        // A function that runs an event loop (a modal box) serves the rest
        // there, as that loop would serve posted events.
        if (!k.queue.empty()) wake();
      }
      entry.f();
      entry.f = nullptr;  // its captures end before a waiting caller goes on
      std::lock_guard<std::mutex> lock(k.mutex);
      settle(entry, Waited::Ran);
    }
  }
};

// Runs in the QCoreApplication's constructor, on its thread.
void openInbox() {
  QCoreApplication* app = QCoreApplication::instance();
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!app || fd < 0) {
    std::fprintf(stderr, "%s no eventfd: nothing can be handed over to the GUI thread\n",
                 kTraceTag);
    if (fd >= 0) ::close(fd);
    return;
  }
  auto* inbox = new Inbox(fd, app);
  Kit& k = kit();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.inbox = inbox;
  k.wakeFd = fd;
  k.guiThread.store(std::this_thread::get_id());
}
Q_COREAPP_STARTUP_FUNCTION(openInbox)

// True while a GUI thread exists (an application).
bool haveGuiThread() {
  return kit().guiThread.load() != std::thread::id() || QCoreApplication::instance() != nullptr;
}

}  // namespace

bool onGuiThread() {
  const std::thread::id gui = kit().guiThread.load();
  if (gui != std::thread::id()) return gui == std::this_thread::get_id();
  // An application without an inbox (its eventfd failed).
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
  if (onGuiThread() || !haveGuiThread()) return;
  const std::string entry = traceFunctionName(where);
  const std::string fileName = file ? traceFileName(file) : "";
  const long thread = static_cast<long>(::gettid());
  writeTraceRecord(
      "[%s-%s] %s called off the GUI thread (thread %ld) File : %s, FUNC : %s, Line: %d \n",
      formatLogTime().c_str(), kTraceTag, entry.c_str(), thread, fileName.c_str(), entry.c_str(),
      line);
  std::fprintf(stderr, "%s %s called off the GUI thread (thread %ld) at %s:%d\n", kTraceTag,
               entry.c_str(), thread, fileName.c_str(), line);
  std::fflush(stderr);
  if (guiThreadCheckStops()) std::abort();
}

GuiCall runOnGuiThread(std::function<void()> f) {
  if (!f) f = [] {};
  if (onGuiThread()) {
    f();
    return GuiCall::Ran;
  }
  Kit& k = kit();
  auto waited = std::make_shared<Waited>(Waited::Queued);
  Entry entry{std::move(f), waited, nullptr};
  std::unique_lock<std::mutex> lock(k.mutex);
  if (!push(entry)) return GuiCall::NoGuiThread;
  k.settled.wait(lock, [&waited] { return *waited != Waited::Queued; });
  return *waited == Waited::Ran ? GuiCall::Ran : GuiCall::Dropped;
}

bool postToGuiThread(std::function<void()> f) {
  Entry entry{f ? std::move(f) : [] {}, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(kit().mutex);
    if (push(entry)) return true;
  }
  return false;
}

void dropQueuedGuiCalls() {
  DV_ASSERT_GUI_THREAD();
  std::vector<Entry> dropped;
  Kit& k = kit();
  std::lock_guard<std::mutex> lock(k.mutex);
  while (!k.queue.empty()) {
    dropInto(std::move(k.queue.front()), &dropped);
    k.queue.pop_front();
  }
}

GuiTarget::Owner::Owner(QObject* object) : m_target(new GuiTarget(object)) {}

GuiTarget::Owner::~Owner() {
  std::vector<Entry> dropped;
  Kit& k = kit();
  std::lock_guard<std::mutex> lock(k.mutex);
  m_target->m_object = nullptr;
  for (auto it = k.queue.begin(); it != k.queue.end();) {
    if (it->target == m_target.get()) {
      dropInto(std::move(*it), &dropped);
      it = k.queue.erase(it);
    } else {
      ++it;
    }
  }
}

bool GuiTarget::post(std::function<void()> f) const {
  Entry entry{f ? std::move(f) : [] {}, nullptr, this};
  std::lock_guard<std::mutex> lock(kit().mutex);
  return m_object && push(entry);
}

}  // namespace dvcommon
