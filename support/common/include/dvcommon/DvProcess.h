// Processes of the machine, read from /proc: the snapshot, parent process
// ids and executable names that Windows programs took from a process
// snapshot. All functions are thread safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "DvCommon_export.h"

namespace dvcommon {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parentPid = 0;
  // File name of the process's executable ("Kelmora"); for a process whose
  // executable link cannot be read (another user's), the name the kernel
  // keeps for it, which may be cut at 15 bytes.
  std::string exeName;
};

// Every running process that /proc lists, in ascending process id; empty
// when /proc cannot be read. Processes that have ended (zombies included)
// or end while it is read are left out.
DVCOMMON_EXPORT std::vector<ProcessEntry> processSnapshot();

// The parent process id of `pid`; -1 when there is no such process.
DVCOMMON_EXPORT pid_t parentProcessId(pid_t pid);

// The executable's file name of `pid` (ProcessEntry::exeName); empty when
// there is no such process.
DVCOMMON_EXPORT std::string processExeName(pid_t pid);

}  // namespace dvcommon
