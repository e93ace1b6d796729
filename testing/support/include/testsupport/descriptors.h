// The open descriptors of a process, as /proc shows them: what a started
// program inherited, and what a program of ours would hand on to the
// programs it starts. The record program kelmora-fd-record writes its own
// into a file that ReadDescriptorRecord reads back. Header only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dvcommon/ProcStat.h"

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
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo/";
  for (dvcommon::ProcDescriptor& held : dvcommon::readProcDescriptors(pid)) {
    Descriptor d;
    d.fd = held.fd;
    d.target = std::move(held.target);
    // "flags:" in octal, O_CLOEXEC among them.
    std::ifstream info(fdinfo + std::to_string(d.fd));
    for (std::string key; info >> key;) {
      if (key != "flags:") continue;
      std::string flags;
      info >> flags;
      d.closeOnExec = (std::strtoul(flags.c_str(), nullptr, 8) & O_CLOEXEC) != 0;
      break;
    }
    out.push_back(std::move(d));
  }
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

// Those of held that given (an earlier reading, what a process was handed
// by its parent) did not hold: a number that given had for another thing
// counts as new.
inline std::vector<Descriptor> Beyond(const std::vector<Descriptor>& held,
                                      const std::vector<Descriptor>& given) {
  std::vector<Descriptor> added;
  for (const Descriptor& d : held) {
    if (std::none_of(given.begin(), given.end(),
                     [&](const Descriptor& g) { return g.fd == d.fd && g.target == d.target; }))
      added.push_back(d);
  }
  return added;
}

// Those that InheritableDescriptors() holds now and given (an earlier
// reading, what the process was handed by its parent) did not: what the
// code run in between left for a started program to inherit.
inline std::vector<Descriptor> InheritableBeyond(const std::vector<Descriptor>& given) {
  return Beyond(InheritableDescriptors(), given);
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
