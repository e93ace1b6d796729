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
// The hand-overs. A function runs on the GUI thread, queued to its event
// loop as Qt's queued calls are (in the order of posting, among the posted
// events): everything the posting thread wrote before the post, the function
// sees, and a waiting caller sees everything the function wrote. The kit
// orders this through a lock of its own, which ThreadSanitizer sees (Qt's
// queue lock it cannot see), so the captures need no suppression.
//
//   runOnGuiThread(f)        waits until f has run on the GUI thread
//   runOnGuiThreadNoWait(f)  the same without waiting
//   GuiTarget                queued to one GUI object while it lives
//
// A queued call that is removed before it runs does not run: the end of its
// receiver (the application, or a GuiTarget's object) removes it, and so
// does dropQueuedGuiCalls() (QEvent::MetaCall events removed, as a program
// whose loop has ended does so that no thread waits for it any longer). A
// caller waiting for it then returns GuiCall::Dropped.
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
  Dropped,      // its queued call was removed before it ran; it never runs
  NoGuiThread,  // no application: nothing was queued, nothing runs
};

// Runs f on the GUI thread and waits until it has run: at once when called
// there, else queued to it, the caller waiting until f has returned there
// or its queued call has been removed (Dropped). The GUI thread must run
// its event loop (or a nested one) or drop the call; a waiting caller holds
// no lock of the kit.
DVCOMMON_EXPORT GuiCall runOnGuiThread(std::function<void()> f);

// Runs f on the GUI thread without waiting: at once when called there, else
// queued to it (where it may yet be dropped, unseen by the caller). False,
// with nothing run or queued, when there is no application.
DVCOMMON_EXPORT bool runOnGuiThreadNoWait(std::function<void()> f);

// GUI thread, once its event loop has ended for good (a program's end): the
// queued calls of this thread not yet run are removed (every
// QEvent::MetaCall, the kit's and Qt's queued calls alike), which releases
// every caller waiting in runOnGuiThread with Dropped. A call queued after
// it is dropped only by the next one: a program that waits for threads that
// may still hand over calls this again while it waits.
DVCOMMON_EXPORT void dropQueuedGuiCalls();

// A GUI object's address for other threads: they post functions that run on
// the object's thread with the object alive, and the object's end drops what
// has not run yet and everything posted later. The object holds an Owner as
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
  // The object's side: made with the object (on its thread), detaches the
  // target at its end (before QObject's destructor removes the queued
  // calls), so that no post reaches the object afterwards.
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

  // Any thread: queues f to the object's thread (also when called there) and
  // returns true while the object lives; f then runs unless the object ends
  // first. False, with nothing queued, once the object has ended.
  bool post(std::function<void()> f) const;

 private:
  explicit GuiTarget(QObject* object) : m_object(object) {}

  // Guarded by the kit's lock; null once the owner has ended.
  QObject* m_object;
};

}  // namespace dvcommon

// The check of the enclosing function (see above).
#define DV_ASSERT_GUI_THREAD() ::dvcommon::assertGuiThread(__PRETTY_FUNCTION__, __FILE__, __LINE__)
