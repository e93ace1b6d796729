// The open descriptors of a process, as /proc shows them: what a started
// program inherited, and what a program of ours would hand on to the
// programs it starts. The record program kelmora-fd-record writes its own
// into a file that ReadDescriptorRecord reads back. Header only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct Descriptor {
  int fd = -1;
  std::string target;  // the link in /proc/<pid>/fd: a path, "socket:[…]", "pipe:[…]"
  bool closeOnExec = false;
};

// The descriptors process pid holds now, in ascending order; this process's
// own without the one this reads /proc with. Empty when /proc cannot be read.
inline std::vector<Descriptor> OpenDescriptors(pid_t pid = ::getpid()) {
  std::vector<Descriptor> out;
  const std::string folder = "/proc/" + std::to_string(pid);
  DIR* dir = ::opendir((folder + "/fd").c_str());
  if (!dir) return out;
  const int own = pid == ::getpid() ? ::dirfd(dir) : -1;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    Descriptor d;
    d.fd = static_cast<int>(fd);
    char link[PATH_MAX];
    const ssize_t n = ::readlink((folder + "/fd/" + entry->d_name).c_str(), link, sizeof(link) - 1);
    if (n >= 0) d.target.assign(link, static_cast<size_t>(n));
    // "flags:" in octal, O_CLOEXEC among them.
    std::ifstream info(folder + "/fdinfo/" + entry->d_name);
    for (std::string key; info >> key;) {
      if (key != "flags:") continue;
      std::string flags;
      info >> flags;
      d.closeOnExec = (std::strtoul(flags.c_str(), nullptr, 8) & O_CLOEXEC) != 0;
      break;
    }
    out.push_back(d);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const Descriptor& a, const Descriptor& b) { return a.fd < b.fd; });
  return out;
}

// Those above 2 without close-on-exec: what a program started by a plain
// fork and exec (Qt's, for one) would inherit.
inline std::vector<Descriptor> InheritableDescriptors(pid_t pid = ::getpid()) {
  std::vector<Descriptor> out;
  for (const Descriptor& d : OpenDescriptors(pid))
    if (d.fd > STDERR_FILENO && !d.closeOnExec) out.push_back(d);
  return out;
}

// Those that InheritableDescriptors() holds now and given (an earlier
// reading, what the process was handed by its parent) did not: what the
// code run in between left for a started program to inherit.
inline std::vector<Descriptor> InheritableBeyond(const std::vector<Descriptor>& given) {
  std::vector<Descriptor> added;
  for (const Descriptor& d : InheritableDescriptors()) {
    if (std::none_of(given.begin(), given.end(),
                     [&](const Descriptor& g) { return g.fd == d.fd && g.target == d.target; }))
      added.push_back(d);
  }
  return added;
}

// Those above 2.
inline std::vector<Descriptor> AboveStandardStreams(const std::vector<Descriptor>& all) {
  std::vector<Descriptor> out;
  for (const Descriptor& d : all)
    if (d.fd > STDERR_FILENO) out.push_back(d);
  return out;
}

// One line per descriptor ("5 -> /tmp/x/hubclient.log"), for messages.
inline std::string Describe(const std::vector<Descriptor>& descriptors) {
  std::string text;
  for (const Descriptor& d : descriptors)
    text +=
        std::to_string(d.fd) + " -> " + d.target + (d.closeOnExec ? " (close-on-exec)" : "") + "\n";
  return text;
}

// The descriptors in a record of kelmora-fd-record ("FD <n> <target>" lines);
// empty when there is no such file.
inline std::vector<Descriptor> ReadDescriptorRecord(const std::string& path) {
  std::vector<Descriptor> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    Descriptor d;
    if (!(words >> key >> d.fd) || key != "FD") continue;
    std::getline(words >> std::ws, d.target);
    out.push_back(d);
  }
  return out;
}

}  // namespace testsupport
