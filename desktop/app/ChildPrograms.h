// The exit test of the desktop: tools that the desktop started and that
// still run keep it from ending; its updater children do not and are ended.
// GUI thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace desk {

// The updater's program name, compared with its case.
inline constexpr char kUpdaterProgramName[] = "update";

struct ChildProgram {
  std::string name;  // file name of the executable
  pid_t pid = 0;
};

struct ChildPrograms {
  std::vector<ChildProgram> updaters;
  std::vector<ChildProgram> others;
};

// The direct children of this process that still run (an ended child that
// waits to be reaped is not one), split into updaters and the rest.
ChildPrograms runningChildPrograms();

// True when the program may end: no child other than an updater runs. The
// updater children are then killed (one that cannot be killed is passed
// over). False when another child runs; nothing is killed then. A /proc that
// cannot be read allows the exit.
bool checkChildPrograms();

}  // namespace desk
