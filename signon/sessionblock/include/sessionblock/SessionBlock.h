// The SessionBlock: the login that a host program (the desktop) hands over
// to the programs it starts below itself, in a block of POSIX shared memory
// named after the host's process id.
//
// Header only and free of Qt, so that the sign-on manager (the one writer)
// and every reader (the release watcher, the updater, any program started
// below the host) share the one name, layout and walk:
//
//   sessionblock::SessionData data;
//   if (sessionblock::findSessionBlock(&data)) {  // own process, then parents
//     ... data.updateAddress, data.token, data.autoUpdate ...
//   }
//
// Name: kNamePrefix followed by the creating process's id in decimal
// ("axvszqxdnrtzrlfhakvac4712"); the shared-memory object is "/" + name
// (shm_open), 1024 bytes, mode 0600, owned and removed by its creator.
//
// Life: the creator holds a descriptor of its block open for as long as it
// lives, and a block counts only while the process of its id holds it open
// (as on Windows, where a named block lives only while a process holds it).
// A creator that is killed cannot remove its block, and a later process may
// get its id; the reader passes over such a block (see below). It tells the
// holder by the object itself: one of the descriptors in /proc/<pid>/fd
// leads to the device and inode that the reader opened; the reader's own
// descriptor does not count. Times are not compared: a clock stepped after
// the creator started would make a live block look older than its process.
//
// Layout (byte offsets):
//   0-127    slot 0: reserved address (no reader uses it)
//   128-255  slot 1: update-server address ("host:12324")
//   256-383  slot 2: the current user's id
//   384-511  slot 3: the hub login token
//   512-515  the auto-update switch, 32-bit signed little-endian; non-zero: on
//   516-1023 never written (zero)
// Each slot holds at most 127 bytes of text (local code page) and a zero
// byte; the rest of the slot is zero. Readers take a slot's text up to its
// first zero byte or its 128th byte, so a slot without a zero byte (another
// writer's) gives 128 bytes and never runs into the next slot.
//
// Readers may read while the host rewrites the block and then see a mix of
// old and new texts; every text read is bounded by its slot.
//
// Trust: anyone may create a shared-memory object of any name, so a reader
// takes a block only when it is a plain object that belongs to the reader's
// own (effective) user and that no one else may write (no group or other
// write right), and that the process of its id holds open. Any other object
// of that name is passed over as if there were no block, and the reader's
// log callback, when given, receives one line that says why:
//
//   sessionblock::findSessionBlock(&data, 0, [&](const std::string& line) {
//     logger.warn(line);
//   });
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "dvcommon/ProcStat.h"

namespace sessionblock {

// The name of the block of process pid is kNamePrefix + pid in decimal.
inline constexpr char kNamePrefix[] = "axvszqxdnrtzrlfhakvac";
inline constexpr std::size_t kBlockSize = 1024;
inline constexpr std::size_t kSlotSize = 128;
// Longest text a slot keeps; longer ones are cut to it.
inline constexpr std::size_t kSlotTextMax = kSlotSize - 1;
inline constexpr int kSlotCount = 4;
inline constexpr std::size_t kSwitchOffset = 512;
// Bytes that a rewrite covers: the four slots and the switch.
inline constexpr std::size_t kWrittenBytes = kSwitchOffset + 4;
// Mode of the shared-memory object: the owner only.
inline constexpr mode_t kBlockMode = 0600;

enum Slot : int {
  kReservedAddressSlot = 0,
  kUpdateAddressSlot = 1,
  kUserIdSlot = 2,
  kTokenSlot = 3,
};

// The bytes of a block, for the checks below; readers and the writer work on
// the raw bytes with the offsets above.
struct Layout {
  char texts[kSlotCount][kSlotSize];
  unsigned char autoUpdate[4];  // int32, little-endian
  unsigned char unused[kBlockSize - kWrittenBytes];
};
static_assert(sizeof(Layout) == kBlockSize, "the block is 1024 bytes");
static_assert(offsetof(Layout, texts) == 0, "slot 0 starts the block");
static_assert(offsetof(Layout, autoUpdate) == kSwitchOffset, "the switch lies at byte 512");
static_assert(kSlotCount * kSlotSize == kSwitchOffset, "four slots of 128 bytes before the switch");

// What a block holds.
struct SessionData {
  std::string reservedAddress;
  std::string updateAddress;
  std::string userId;
  std::string token;
  std::int32_t autoUpdate = 0;
  // The process whose block was read (findSessionBlock); 0 when none.
  pid_t ownerPid = 0;
};

// "axvszqxdnrtzrlfhakvac<pid>".
inline std::string blockName(pid_t pid) {
  return kNamePrefix + std::to_string(static_cast<long>(pid));
}

// The shm_open name: "/" + blockName(pid).
inline std::string shmName(pid_t pid) { return "/" + blockName(pid); }

// Writes data into the first kWrittenBytes of block (kBlockSize bytes): zeroes
// the four slots, copies at most kSlotTextMax bytes of each text (a text is
// cut at its first zero byte too) and stores the switch. Bytes 516 and on are
// not touched. ownerPid is not stored.
inline void encodeSessionData(unsigned char* block, const SessionData& data) {
  std::memset(block, 0, kSwitchOffset);
  const std::string* texts[kSlotCount] = {&data.reservedAddress, &data.updateAddress, &data.userId,
                                          &data.token};
  for (int i = 0; i < kSlotCount; ++i) {
    const std::string& text = *texts[i];
    std::size_t n = ::strnlen(text.c_str(), text.size());
    if (n > kSlotTextMax) n = kSlotTextMax;
    std::memcpy(block + i * kSlotSize, text.data(), n);
  }
  const std::uint32_t value = static_cast<std::uint32_t>(data.autoUpdate);
  for (int i = 0; i < 4; ++i)
    block[kSwitchOffset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Reads the texts and the switch from block (at least kWrittenBytes bytes).
// A slot without a zero byte yields all its kSlotSize bytes.
inline SessionData decodeSessionData(const unsigned char* block) {
  SessionData data;
  std::string* texts[kSlotCount] = {&data.reservedAddress, &data.updateAddress, &data.userId,
                                    &data.token};
  for (int i = 0; i < kSlotCount; ++i) {
    const char* slot = reinterpret_cast<const char*>(block + i * kSlotSize);
    texts[i]->assign(slot, ::strnlen(slot, kSlotSize));
  }
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(block[kSwitchOffset + i]) << (8 * i);
  data.autoUpdate = static_cast<std::int32_t>(value);
  return data;
}

// Receives a line for the caller's log about a block that was passed over.
using LogLine = std::function<void(const std::string& line)>;

// Why an object opened as block `name`, with status st, may not be taken
// as a session block; empty when it may.
inline std::string untrustedBlockReason(const std::string& name, const struct stat& st) {
  char line[256];
  if (!S_ISREG(st.st_mode)) {
    std::snprintf(line, sizeof line,
                  "session block %s passed over: not a plain shared-memory object", name.c_str());
  } else if (st.st_uid != ::geteuid()) {
    std::snprintf(line, sizeof line,
                  "session block %s passed over: owned by uid %lu, not by this user (uid %lu)",
                  name.c_str(), static_cast<unsigned long>(st.st_uid),
                  static_cast<unsigned long>(::geteuid()));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(line, sizeof line,
                  "session block %s passed over: mode %04o lets other users write it", name.c_str(),
                  static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return std::string();
  }
  return line;
}

// Whether process pid holds open the object that this process opened as fd
// (status st, block `name`): one of the descriptors in /proc/<pid>/fd, other
// than fd itself when pid is this process, leads to the same device and
// inode. Only descriptors whose link names the block are looked at closer.
// False when /proc/<pid>/fd cannot be read (no such process, say).
inline bool heldOpenBy(pid_t pid, int fd, const struct stat& st, const std::string& name) {
  const bool self = pid == ::getpid();
  const std::string folder = "/proc/" + std::to_string(static_cast<long>(pid)) + "/fd/";
  for (const dvcommon::ProcDescriptor& held : dvcommon::readProcDescriptors(pid)) {
    if (self && held.fd == fd) continue;
    if (held.target.find("/" + name) == std::string::npos) continue;
    struct stat target;
    if (::stat((folder + std::to_string(held.fd)).c_str(), &target) == 0 &&
        target.st_dev == st.st_dev && target.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// Reads the block of process pid (opened read-only). False when it does not
// exist, cannot be opened, is not to be trusted (above; `log` receives why),
// is not held open by process pid (a block left by an ended process whose
// id a later one got; `log` receives that too), or is smaller than
// kWrittenBytes. Never throws, never blocks.
inline bool readSessionBlock(pid_t pid, SessionData* out, const LogLine& log = LogLine()) {
  if (pid <= 0 || !out) return false;
  const std::string name = blockName(pid);
  // Non-blocking: a FIFO put in the block's place must not hold the reader.
  const int fd = ::shm_open(shmName(pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int error = errno;
    if (error != ENOENT && log)
      log("session block " + name + " passed over: " + std::strerror(error));
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  const std::string reason = untrustedBlockReason(name, st);
  if (!reason.empty()) {
    ::close(fd);
    if (log) log(reason);
    return false;
  }
  if (!heldOpenBy(pid, fd, st, name)) {
    ::close(fd);
    if (log)
      log("session block " + name + " passed over: no process " +
          std::to_string(static_cast<long>(pid)) + " holds it open");
    return false;
  }
  if (st.st_size < static_cast<off_t>(kWrittenBytes)) {
    ::close(fd);
    return false;
  }
  void* view = ::mmap(nullptr, kWrittenBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) return false;
  // One copy first, so every text is taken from the same snapshot.
  unsigned char copy[kWrittenBytes];
  std::memcpy(copy, view, kWrittenBytes);
  ::munmap(view, kWrittenBytes);
  *out = decodeSessionData(copy);
  out->ownerPid = pid;
  return true;
}

// The parent of process pid from /proc/<pid>/stat; -1 when pid is not
// there.
inline pid_t parentOf(pid_t pid) {
  const std::optional<dvcommon::ProcStat> stat = dvcommon::readProcStat(pid);
  return stat ? stat->parentPid : -1;
}

// Finds the block of the nearest process, starting at `start` (default: this
// process) and going up the chain of parent processes, and reads it. A block
// passed over (see readSessionBlock) counts as none and the walk goes on.
// False when no process of the chain has one. The walk ends at a process
// that is gone, at process 0, and at a process already visited (process ids
// are reused, so a chain read from /proc may run in a circle).
inline bool findSessionBlock(SessionData* out, pid_t start = 0, const LogLine& log = LogLine()) {
  std::set<pid_t> visited;
  for (pid_t pid = start > 0 ? start : ::getpid(); pid > 0 && visited.insert(pid).second;
       pid = parentOf(pid)) {
    if (readSessionBlock(pid, out, log)) return true;
  }
  return false;
}

}  // namespace sessionblock
