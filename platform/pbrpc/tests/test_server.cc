// pbrpc_test_server: the echo service in a process of its own, for tests
// that must watch a server from outside (its memory, its CPU time, its log)
// or put it under limits that would disturb the test process.
//
//   pbrpc_test_server [--open-files-left N] [--address-space-left-mb N]
//                     [--max-connections N] [--max-frame-bytes N]
//                     [--max-request-bytes N]
//                     [--request-memory-mb N] [--max-pending-mb N]
//                     [--work-threads N] [--mmap-threshold-kb N]
//                     [--frame-timeout-s N] [--socket-buffer-kb N]
//                     [--hold-reading-stopped-us N]
//
// Serves on 127.0.0.1 (a free port) and writes "port N" to standard output.
// On SIGUSR1 it writes "connections N held H pooled P" (RpcServer::
// ConnectionCount, and RpcServer::Memory: what its memory budget counts in
// all, and of that what its pools keep); on
// SIGUSR2 "allocator IN_USE FREE", the bytes of the blocks that its
// allocator has handed out and not got back, and the freed bytes it keeps
// for reuse (mallinfo2); on SIGTERM it stops the server and ends. The
// library's log lines go to standard error.
//
// --open-files-left N: once listening, the process may open only N more
//   descriptors (RLIMIT_NOFILE).
// --address-space-left-mb N: once listening, the process may map only N MiB
//   more (RLIMIT_AS), so that a larger allocation fails.
// --mmap-threshold-kb N: glibc maps every block of N KiB or more on its own
//   and unmaps it when freed (M_MMAP_THRESHOLD, which also turns off its
//   moving thresholds), so that the resident size follows what the server
//   holds instead of what the allocator kept after earlier large blocks.
// --socket-buffer-kb N: the listening socket, and so every connection it
//   accepts, gets send and receive buffers of N KiB (SO_SNDBUF, SO_RCVBUF)
//   instead of the system's growing ones, so that what a peer does not read
//   stays in the server rather than in the kernel, at small sizes too.
// --hold-reading-stopped-us N: only pbrpc_seam_server, the same server over
//   the library with its test seams: an I/O thread that stops a
//   connection's reading for its calls in flight waits N microseconds before
//   it looks at their count again, so that calls that end meet that moment.
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "../src/test_seams.h"
#include "pbrpc/pbrpc.h"
#include "test_util.h"

namespace {

// The highest descriptor number in use, plus one.
int DescriptorsEnd() {
  int end = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') end = std::max(end, std::atoi(e->d_name) + 1);
    }
    ::closedir(dir);
  }
  return end;
}

long MappedBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 7, "VmSize:") == 0) return std::atol(line.c_str() + 7) * 1024;
  }
  return 0;
}

// A TCP socket listening on 127.0.0.1 at a free port, with send and receive
// buffers of kb KiB, which the connections it accepts inherit; -1 on failure.
int ListenWithBuffers(int kb) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int bytes = kb << 10;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors the test process leaked to this one would hold its sockets
  // open and skew the descriptor limit.
  ::closefrom(3);
  // A test program that dies (a sanitizer's abort) runs no destructor to end
  // this server: it ends itself once its parent has gone. The watch blocks
  // every signal, so that the test's signals reach the threads that take them.
  sigset_t all, mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &mask);
  std::thread([parent = ::getppid()] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::_Exit(3);
  }).detach();
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  pbrpc::RpcServerOptions options;
  int open_files_left = -1;
  long address_space_left_mb = -1;
  int mmap_threshold_kb = -1;
  int socket_buffer_kb = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long long value = std::atoll(argv[i + 1]);
    if (flag == "--open-files-left") {
      open_files_left = static_cast<int>(value);
    } else if (flag == "--address-space-left-mb") {
      address_space_left_mb = static_cast<long>(value);
    } else if (flag == "--max-connections") {
      options.max_connections = static_cast<int32_t>(value);
    } else if (flag == "--max-frame-bytes") {
      options.max_frame_bytes = value;
    } else if (flag == "--max-request-bytes") {
      options.max_request_bytes = value;
    } else if (flag == "--request-memory-mb") {
      options.max_request_memory_mb = static_cast<int32_t>(value);
    } else if (flag == "--max-pending-mb") {
      options.max_pending_buffer_mb = static_cast<int32_t>(value);
    } else if (flag == "--work-threads") {
      options.work_threads = static_cast<int32_t>(value);
    } else if (flag == "--mmap-threshold-kb") {
      mmap_threshold_kb = static_cast<int>(value);
    } else if (flag == "--frame-timeout-s") {
      options.frame_timeout_seconds = static_cast<int32_t>(value);
    } else if (flag == "--socket-buffer-kb") {
      socket_buffer_kb = static_cast<int>(value);
#ifdef PBRPC_TEST_SEAMS
    } else if (flag == "--hold-reading-stopped-us") {
      pbrpc::internal::seams::Hold(pbrpc::internal::seams::kReadingStoppedForCalls,
                                   std::chrono::microseconds(value));
#endif
    } else {
      std::cerr << "pbrpc_test_server: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (mmap_threshold_kb >= 0 && ::mallopt(M_MMAP_THRESHOLD, mmap_threshold_kb << 10) != 1) {
    std::cerr << "pbrpc_test_server: the allocator refuses a threshold of " << mmap_threshold_kb
              << " KiB\n";
    return 2;
  }
  // The signals are taken by the loop below; the server's threads inherit
  // the mask and never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // One write a line, so that the lines of several threads never mix.
  pbrpc::SetLogger(
      [](int, const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  pbrpc::RpcServer server(options);
  server.RegisterService(new pbrpc::test::EchoServiceImpl, true);
  if (socket_buffer_kb > 0) {
    const int listener = ListenWithBuffers(socket_buffer_kb);
    if (listener < 0 || !server.StartOnListeningSocket(listener)) return 1;
  } else if (!server.Start("127.0.0.1:0")) {
    return 1;
  }
  if (open_files_left >= 0) {
    // New descriptors take the lowest free numbers: the limit counts from
    // the highest one in use.
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(DescriptorsEnd() + open_files_left);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  }
  if (address_space_left_mb >= 0) {
    rlimit limit;
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(MappedBytes() + (address_space_left_mb << 20));
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 1;
  }
  std::cout << "port " << server.ListenPort() << std::endl;
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGTERM) break;
    if (sig == SIGUSR2) {
      const struct mallinfo2 m = ::mallinfo2();
      std::cout << "allocator " << m.uordblks + m.hblkhd << " " << m.fordblks << std::endl;
      continue;
    }
    const pbrpc::RpcServer::MemoryUse use = server.Memory();
    std::cout << "connections " << server.ConnectionCount() << " held " << use.held << " pooled "
              << use.pooled << std::endl;
  }
  server.Stop();
  return 0;
}
