// Ports of this machine as tests see them: a free loopback port, and the
// addresses that listen on ports, read from /proc/net/tcp and tcp6. Header
// only, free of Qt and of GoogleTest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

// A port on 127.0.0.1 that nothing listened on a moment ago (the kernel's
// choice for a socket bound to port 0); 0 when none could be had.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A socket that listens on a port of 127.0.0.1 for its lifetime and never
// accepts: a port that another program holds.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // True when it listens.
  bool listening() const { return fd_ >= 0; }
  // Hands the listening socket over to the caller (a server that serves on
  // it); -1 when it does not listen.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The local addresses of the sockets that listen on a port from from_port
// to to_port, one entry per socket, as the kernel writes them (hex in
// network order: 127.0.0.1 is "0100007F", :: is 32 zeros).
inline std::multiset<std::string> ListeningAddresses(int from_port, int to_port) {
  std::multiset<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      if (port >= from_port && port <= to_port) out.insert(local.substr(0, colon));
    }
  }
  return out;
}

// The same for one port.
inline std::multiset<std::string> ListeningAddresses(int port) {
  return ListeningAddresses(port, port);
}

}  // namespace testsupport
