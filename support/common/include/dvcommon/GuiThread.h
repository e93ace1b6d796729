// The GUI thread's rules in code: a check at the entries that only the GUI
// thread may call, and the hand-overs of work from other threads to it.
//
// The GUI thread is the thread of the QCoreApplication (QApplication). A
// program or test without one has no GUI thread: the check passes there,
// and nothing can be handed over.
//
// The check. An entry whose header says "GUI thread only" begins with
//
//   DV_ASSERT_GUI_THREAD();
//
// Called on another thread, it writes one record to the trace file
// (QtLog.txt in the current directory, dvcommon/DvTrace.h, under the tag
// "[GuiThread]") and the same line to standard error, naming the entry, its
// file and line and the calling thread; then builds without NDEBUG and the
// sanitizer builds abort, release builds go on. (The one trace file rather
// than each caller's log: the desktop, the release watcher inside it and the
// updater share this check and write three logs, and a broken thread rule
// belongs in the record the platform reads first, whichever module broke
// it; standard error shows it in a test's output and in a death test.)
//
// The hand-overs. A function runs on the GUI thread, served by any event
// loop that runs there (also a nested one: a modal box), in the order the
// functions were handed over (not ordered against Qt's own posted events and
// queued signals): everything the handing thread wrote before, the function
// sees, and a waiting caller sees everything the function wrote. The kit
// keeps its queue under a lock of its own and wakes the GUI thread through
// an eventfd, so a worker touches nothing of Qt and ThreadSanitizer sees the
// whole hand-over (Qt's queue lock it cannot see).
//
//   runOnGuiThread(f)   waits until f has run on the GUI thread
//   postToGuiThread(f)  queued there, without waiting
//   GuiTarget           queued to one GUI object while it lives
//
// A queued function that is dropped before it runs never runs: the end of
// the application drops every one, the end of a GuiTarget's object those
// posted to it, and dropQueuedGuiCalls() all (a program whose loop has ended
// calls it so that no thread waits for it any longer). A caller waiting for
// it then returns GuiCall::Dropped.
//
// Threads: everything may be called from any thread, except where a
// function says otherwise. The functions never hold the kit's lock while a
// handed-over function runs, so a function may hand over again, run a
// nested event loop or show a modal box.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

#include "DvCommon_export.h"

namespace dvcommon {

// ---- the check

// True on the thread of the QCoreApplication; false on others and while
// there is none.
DVCOMMON_EXPORT bool onGuiThread();

// True when a failed check stops the program: builds without NDEBUG and
// the sanitizer builds.
DVCOMMON_EXPORT bool guiThreadCheckStops();

// The check of an entry (its name, or the compiler's __PRETTY_FUNCTION__,
// which is shortened to the qualified name; file and line may be null and
// 0): passes on the GUI thread and while there is no application;
// otherwise logs and, where guiThreadCheckStops(), aborts.
DVCOMMON_EXPORT void assertGuiThread(const char* where, const char* file = nullptr, int line = 0);

// ---- hand-overs

// What became of a function handed over to the GUI thread.
enum class GuiCall {
  Ran,          // it ran on the GUI thread
  Dropped,      // it was dropped before it ran; it never runs
  NoGuiThread,  // no application: nothing was queued, nothing runs
};

// Runs f on the GUI thread and waits until it has run: at once when called
// there, else queued to it, the caller waiting until f has returned there
// or has been dropped (Dropped). The GUI thread must run an event loop or
// drop the call; a waiting caller holds no lock of the kit.
DVCOMMON_EXPORT GuiCall runOnGuiThread(std::function<void()> f);

// Queues f to the GUI thread, also when called there, and returns without
// waiting (f may yet be dropped, unseen by the caller). False, with nothing
// queued, when there is no application.
DVCOMMON_EXPORT bool postToGuiThread(std::function<void()> f);

// GUI thread, once its event loop has ended for good (a program's end):
// every function handed over and not yet run is dropped, which releases
// every caller waiting in runOnGuiThread with Dropped. One handed over
// after it waits for the next call: a program that waits for threads that
// may still hand over calls this again while it waits.
DVCOMMON_EXPORT void dropQueuedGuiCalls();

// A GUI object's address for other threads: they post functions that run on
// the GUI thread with the object alive, and the object's end drops what has
// not run yet and everything posted later. The object lives on the GUI
// thread. The object holds an Owner as
// a member; workers hold the shared target, which outlives the object.
//
//   class View : public QWidget {
//     dvcommon::GuiTarget::Owner m_target{this};
//     void load() {
//       std::thread([target = m_target.target()] {
//         Result r = fetch();
//         target->post([view = ..., r] { view->show(r); });   // with the view alive
//       }).detach();
//     }
//   };
class DVCOMMON_EXPORT GuiTarget {
 public:
  // The object's side: made with the object (on the GUI thread), it drops
  // the target's queued functions at its end and refuses later posts.
  class DVCOMMON_EXPORT Owner {
   public:
    explicit Owner(QObject* object);
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::shared_ptr<const GuiTarget> target() const { return m_target; }

   private:
    std::shared_ptr<GuiTarget> m_target;
  };

  // Any thread: queues f to the GUI thread (also when called there) and
  // returns true while the object lives; f then runs unless the object ends
  // first. False, with nothing queued, once the object has ended (or there
  // is no application).
  bool post(std::function<void()> f) const;

 private:
  explicit GuiTarget(QObject* object) : m_object(object) {}

  // Guarded by the kit's lock; null once the owner has ended.
  QObject* m_object;
};

}  // namespace dvcommon

// The check of the enclosing function (see above).
#define DV_ASSERT_GUI_THREAD() ::dvcommon::assertGuiThread(__PRETTY_FUNCTION__, __FILE__, __LINE__)
