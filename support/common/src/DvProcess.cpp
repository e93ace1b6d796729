// Process snapshot from /proc.
#include "dvcommon/DvProcess.h"

#include "dvcommon/ProcStat.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace dvcommon {
namespace {

// Accepts only a whole decimal number above zero, so that /proc entries that are not processes,
// such as "self", are skipped: for "self", strtol stops at 's' and the check below fails.
bool parsePid(const char* text, pid_t* pid) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

// Reads name, parent and state through the one stat parser.
bool readStat(pid_t pid, std::string* comm, pid_t* parent, char* stateOut = nullptr) {
  // Callers pass null for any field they do not need.
  const std::optional<ProcStat> stat = readProcStat(pid);
  if (!stat) return false;
  if (comm) *comm = stat->comm;
  if (parent) *parent = stat->parentPid;
  if (stateOut) *stateOut = stat->state;
  return true;
}

std::string readExeName(pid_t pid, const std::string& comm) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not end the text with a zero, so its count n gives the length.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // When the link cannot be read, the stat name stands in for the executable's name.
  if (n <= 0) return comm;
  std::string path(target, static_cast<std::size_t>(n));
  // The kernel marks a replaced or removed executable file.
  static const std::string kDeleted = " (deleted)";
  // A trace of this step: "/usr/bin/foo (deleted)" becomes "/usr/bin/foo", and the step below then
  // gives "foo".
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<ProcessEntry> processSnapshot() {
  std::vector<ProcessEntry> processes;
  DIR* dir = ::opendir("/proc");
  if (!dir) return processes;
  while (const dirent* entry = ::readdir(dir)) {
    ProcessEntry process;
    if (!parsePid(entry->d_name, &process.pid)) continue;
    std::string comm;
    char state = 0;
    // A process listed by readdir may have exited before its stat file is read.
    if (!readStat(process.pid, &comm, &process.parentPid, &state)) continue;  // ended meanwhile
    if (state == 'Z' || state == 'X') continue;  // ended, only not yet reaped
    process.exeName = readExeName(process.pid, comm);
    processes.push_back(std::move(process));
  }
  ::closedir(dir);
  // readdir gives no set order, so entries are sorted by ascending pid.
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return processes;
}

pid_t parentProcessId(pid_t pid) {
  pid_t parent = -1;
  // The result is -1 both for a pid of zero or below and for a process whose stat cannot be read.
  if (pid <= 0 || !readStat(pid, nullptr, &parent)) return -1;
  return parent;
}

std::string processExeName(pid_t pid) {
  std::string comm;
  // The result is empty both for a pid of zero or below and for a process whose stat cannot be
  // read.
  if (pid <= 0 || !readStat(pid, &comm, nullptr)) return std::string();
  return readExeName(pid, comm);
}

}  // namespace dvcommon
