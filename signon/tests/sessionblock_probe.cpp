// sessionblock_probe: a program started below a test, reading the
// SessionBlock as the release watcher and the updater do. It links neither
// Qt nor the sign-on library: only the header-only reader.
//
//   sessionblock_probe read    finds the block from its own process upward
//   sessionblock_probe child   starts "sessionblock_probe read" as its child
//                              and waits for it (the reader is then a
//                              grandchild of the caller)
//
// "read" prints "OWNER <pid>", "SELF <pid>", "PARENT <pid>", the four texts
// and the switch as decoded, and "RAW <hex>" of the whole 1024 bytes of the
// block that it found; or "NONE" when no process of its chain has a block.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sessionblock/SessionBlock.h"
#include "testsupport/child_process.h"

namespace {

int readMode() {
  sessionblock::SessionData data;
  // Blocks passed over are logged where a reader logs; here on stderr.
  const auto log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  if (!sessionblock::findSessionBlock(&data, 0, log)) {
    std::printf("NONE\n");
    return 0;
  }
  std::printf("OWNER %ld\nSELF %ld\nPARENT %ld\n", static_cast<long>(data.ownerPid),
              static_cast<long>(::getpid()), static_cast<long>(::getppid()));
  std::printf("RESERVED %s\nUPDATE %s\nUSER %s\nTOKEN %s\nSWITCH %d\n",
              data.reservedAddress.c_str(), data.updateAddress.c_str(), data.userId.c_str(),
              data.token.c_str(), data.autoUpdate);
  const int fd = ::shm_open(sessionblock::shmName(data.ownerPid).c_str(), O_RDONLY, 0);
  if (fd < 0) return 1;
  void* view = ::mmap(nullptr, sessionblock::kBlockSize, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) return 1;
  std::printf("RAW ");
  const auto* bytes = static_cast<const unsigned char*>(view);
  for (size_t i = 0; i < sessionblock::kBlockSize; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
  ::munmap(view, sessionblock::kBlockSize);
  return 0;
}

int childMode() {
  std::fflush(stdout);
  testsupport::ChildOptions options;
  options.argv = {testsupport::SelfPath(), "read"};
  options.stdoutTo = testsupport::Output::kInherit;
  testsupport::ChildProcess child;
  if (!child.Start(options)) return 1;
  const pid_t pid = child.pid();
  const dvcommon::ExitStatus status = child.Finish(-1);
  std::printf("CHILD %ld\n", static_cast<long>(pid));
  return status.exited ? status.code : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) return readMode();
  if (argc == 2 && std::strcmp(argv[1], "child") == 0) return childMode();
  std::fprintf(stderr, "usage: sessionblock_probe read|child\n");
  return 2;
}
