// The one reader of /proc/<pid>/stat and of its threads' stat, of the fields
// of /proc/<pid>/status (sizes, the umask), of the command line in /proc/<pid>/cmdline and of
// the descriptors in /proc/<pid>/fd. Header
// only and free of Qt, so the session-block reader and programs that do not
// link DvCommon share it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvcommon {

// The fields of /proc/<pid>/stat that this system reads.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;  // the kernel's name of the process, at most 15 bytes
  char state = 0;    // 'R', 'S', 'D', 'Z' (ended, not reaped), 'X', ...
  pid_t parentPid = 0;
  unsigned long long startTime = 0;  // clock ticks after boot (field 22)

  // An ended process that waits to be reaped, or is being reaped.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// Parses one stat line: "pid (comm) state ppid ...". comm may hold blanks
// and parentheses, so the fields after it are found from the last ')'.
// Empty when the text is not of that form.
inline std::optional<ProcStat> parseProcStat(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat stat;
  const std::string head(text.substr(0, open));
  char* end = nullptr;
  const long pid = std::strtol(head.c_str(), &end, 10);
  if (end == head.c_str() || pid <= 0) return std::nullopt;
  stat.pid = static_cast<pid_t>(pid);
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  const std::string rest(text.substr(close + 1));
  long parent = -1;
  if (std::sscanf(rest.c_str(), " %c %ld", &stat.state, &parent) != 2) return std::nullopt;
  stat.parentPid = static_cast<pid_t>(parent);
  // Fields 3 and 4 were read; the start time is field 22, the 20th after ')'.
  const char* p = rest.c_str();
  for (int field = 0; field < 19 && p; ++field) {
    p = std::strchr(p + 1, ' ');
  }
  if (p) stat.startTime = std::strtoull(p + 1, nullptr, 10);
  return stat;
}

// Reads one stat file, a process's or a thread's. Empty when it cannot be
// opened (the process or thread ended) or read.
inline std::optional<ProcStat> readProcStatFile(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return std::nullopt;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  return parseProcStat(std::string_view(buffer, n));
}

// Reads /proc/<pid>/stat. Empty when there is no such process. Never throws
// on a missing process (it may end while it is read).
inline std::optional<ProcStat> readProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%ld/stat", static_cast<long>(pid));
  return readProcStatFile(path);
}

// True when the process pid that started at startTime (ProcStat::startTime,
// read while it ran) has ended: there is no such process, it waits to be
// reaped, or pid names a later process now.
inline bool processEnded(pid_t pid, unsigned long long startTime) {
  const std::optional<ProcStat> stat = readProcStat(pid);
  return !stat || stat->ended() || stat->startTime != startTime;
}

// The threads of process pid now, each as its /proc/<pid>/task/<tid>/stat
// reads (pid is then the thread's id, comm the thread's name); in no
// particular order. A thread that ends while the list is read may be left
// out. Empty when the process cannot be read.
inline std::vector<ProcStat> readProcThreads(pid_t pid = ::getpid()) {
  std::vector<ProcStat> out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task/";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = folder + entry->d_name + "/stat";
    if (std::optional<ProcStat> stat = readProcStatFile(path.c_str())) out.push_back(*stat);
  }
  ::closedir(dir);
  return out;
}

// What follows field ("VmRSS:", "Umask:") on its line of /proc/<pid>/status;
// none when the process or the field is not there.
inline std::optional<std::string> readProcStatusField(pid_t pid, std::string_view field) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%ld/status", static_cast<long>(pid));
  std::FILE* file = std::fopen(path, "re");
  if (!file) return std::nullopt;
  std::optional<std::string> value;
  char line[256];
  while (std::fgets(line, sizeof(line), file)) {
    if (std::string_view(line).substr(0, field.size()) == field) {
      value = std::string(line + field.size());
      break;
    }
  }
  std::fclose(file);
  return value;
}

// A size field of /proc/<pid>/status in KiB ("VmHWM:" for the peak resident
// memory, "VmRSS:" for the current one); -1 when the process or the field is
// not there.
inline long readProcStatusKib(pid_t pid, std::string_view field) {
  const std::optional<std::string> value = readProcStatusField(pid, field);
  return value ? std::atol(value->c_str()) : -1;
}

// The command line of process pid as /proc/<pid>/cmdline holds it: each
// word followed by a zero byte. Empty when there is no such process, also
// when it ends while it is read (the read fails with ESRCH): a process that
// goes away is gone, never an error. One that has ended and waits to be
// reaped reads as an empty text.
inline std::optional<std::string> readProcCmdline(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%ld/cmdline", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// The words of a command line that readProcCmdline read; a last word
// without its zero byte counts too.
inline std::vector<std::string> cmdlineWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// One open descriptor of a process and what it is: its link in
// /proc/<pid>/fd, a path, "socket:[…]" or "pipe:[…]".
struct ProcDescriptor {
  int fd = -1;
  std::string target;
};

// The descriptors process pid holds now, in ascending order; for this
// process without the one the listing is read with. Empty when /proc cannot
// be read (the process ended, say).
inline std::vector<ProcDescriptor> readProcDescriptors(pid_t pid = ::getpid()) {
  std::vector<ProcDescriptor> out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  const int own = pid == ::getpid() ? ::dirfd(dir) : -1;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    ProcDescriptor d;
    d.fd = static_cast<int>(fd);
    char link[PATH_MAX];
    const ssize_t n = ::readlink((folder + entry->d_name).c_str(), link, sizeof(link) - 1);
    if (n >= 0) d.target.assign(link, static_cast<std::size_t>(n));
    out.push_back(std::move(d));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const ProcDescriptor& a, const ProcDescriptor& b) { return a.fd < b.fd; });
  return out;
}

}  // namespace dvcommon
