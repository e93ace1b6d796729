/*
 * Lists this process's direct children from a process snapshot, splitting updaters from other
 * programs, and decides whether the desktop may exit: any other child refuses the exit, and
 * otherwise every updater child is sent SIGKILL.
 */
#include "app/ChildPrograms.h"

#include <signal.h>
#include <unistd.h>

#include "core/DeskTrace.h"
#include "dvcommon/DvProcess.h"
#include "dvcommon/GuiThread.h"

namespace desk {

ChildPrograms runningChildPrograms() {
  ChildPrograms children;
  const pid_t self = ::getpid();
  // The snapshot leaves out processes that have ended, reaped or not.
  for (const dvcommon::ProcessEntry& process : dvcommon::processSnapshot()) {
    // Only direct children count; a grandchild started by a child is passed over.
    if (process.parentPid != self) continue;
    ChildProgram child{process.exeName, process.pid};
    (child.name == kUpdaterProgramName ? children.updaters : children.others).push_back(child);
  }
  return children;
}

bool checkChildPrograms() {
  DV_ASSERT_GUI_THREAD();
  const ChildPrograms children = runningChildPrograms();
  if (!children.others.empty()) {
    for (const ChildProgram& child : children.others)
      KM_TRACE("[Info] Exit refused: %s (%d) still runs", child.name.c_str(),
               static_cast<int>(child.pid));
    return false;
  }
  // Reached only when no other child runs, so a refused exit leaves updaters running.
  for (const ChildProgram& updater : children.updaters) {
    // A failed kill is only traced; the exit is still allowed.
    if (::kill(updater.pid, SIGKILL) != 0)
      KM_TRACE("[Error] Cannot end the updater %d", static_cast<int>(updater.pid));
  }
  return true;
}

}  // namespace desk
