// Qt's network thread and the end of a program that has one.
//
// The thread: Qt 5.15 starts its bearer management the first time a
// QNetworkAccessManager is made (QtWebKit makes one for each web page): a
// process-wide object of Qt's own (QNetworkConfigurationManagerPrivate) that
// lives in a thread of Qt's, "Qt bearer thread" (the kernel keeps 15 bytes
// of a thread's name: "Qt bearer threa"), until the program ends.
//
// Why a program waits for it: ~QApplication runs Qt's post routines first.
// Qt's routine for that object asks the thread to delete it and waits 5 s at
// most. A thread that is later (a loaded machine) deletes it after the main
// thread went on, and when that happens once main has returned and exit()
// has destroyed Qt's global objects, the object's destructor (which unloads
// Qt's bearer plugins) uses them: the process crashes at its end. The thread
// runs on without the application object (Qt made it so), so nothing of
// Qt's stops it.
//
// awaitQtNetworkThreadAtEnd adds a post routine of the program's own that
// waits, after Qt's routine, until that thread has ended, and ends the
// process without its teardown (the caller's forced end, std::_Exit) when
// the thread still runs at the caller's bound: a teardown under the thread
// is what crashes.
//
// The order: Qt runs post routines in the reverse order of their addition,
// and Qt adds its routine when the first network access manager is made.
// The call must therefore come before that: right after the program makes
// its QApplication (QCoreApplication), before anything makes a network
// access manager or a web view. A call that comes too late finds the thread
// running and adds nothing (its routine would run before Qt's, while the
// thread has not been asked to end, and wait in vain): it returns false.
//
// Threads: both functions are called on the thread that made the
// application object; the routine runs there in ~QApplication.
#pragma once

#include <chrono>

#include "DvCommon_export.h"

namespace dvcommon {

// The kernel's name of Qt's network thread ("Qt bearer thread" cut to 15
// bytes), as /proc/self/task/<tid>/comm and stat read it.
inline constexpr char kQtNetworkThreadName[] = "Qt bearer threa";

// True while a thread of that name runs in this process.
DVCOMMON_EXPORT bool qtNetworkThreadRuns();

// Ends the process without its teardown; must not return (std::_Exit after
// what the program must still do). Should one return, the routine ends the
// process with std::_Exit(EXIT_FAILURE) itself.
using ForcedEnd = void (*)();

// Adds the post routine described above: at the program's end it waits up
// to `bound` for Qt's network thread to end and calls forcedEnd when it
// still runs then. Returns false, and adds nothing, when that thread already
// runs (a network access manager was made before the call). A second call
// replaces the first one's bound and forced end. A later QApplication of the
// same process needs a call of its own.
[[nodiscard]] DVCOMMON_EXPORT bool awaitQtNetworkThreadAtEnd(std::chrono::milliseconds bound,
                                                             ForcedEnd forcedEnd);

}  // namespace dvcommon
