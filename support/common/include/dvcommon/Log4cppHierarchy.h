// log4cpp's process-wide hierarchy (its default HierarchyMaintainer and the
// root category), made before any thread of ours can log.
//
// log4cpp makes the hierarchy on the first call that needs it, on whatever
// thread that runs, with no lock of its own: a log4cpp built with the
// C++ runtime's guard of a function's statics (Debian's) is ordered by that
// guard alone, which ThreadSanitizer cannot see, since log4cpp is not built
// for it (the guard's quick test is inlined there); one built without it has
// no order at all. Two libraries of one process that log through log4cpp
// (the hub client and the release watcher) would each make their first
// category on the thread that logs first, and those may be two threads at
// once (a version check on a worker while the hub client logs on its timer
// thread). Each library that logs through log4cpp therefore makes the
// hierarchy while it is loaded, on the loading thread, before any of its
// functions can run:
//
//   namespace { const bool kLog4cppHierarchyMade = dvcommon::makeLog4cppHierarchy(); }
//
// in one source file of the library (log4cpp, a library it links, is loaded
// and initialised before it). Making it again is harmless.
//
// Header only; include it only where log4cpp is linked.
#pragma once

#include <log4cpp/Category.hh>

namespace dvcommon {

// Makes log4cpp's hierarchy and its root category when they do not exist
// yet. Returns true.
inline bool makeLog4cppHierarchy() {
  log4cpp::Category::getRoot();
  return true;
}

}  // namespace dvcommon
