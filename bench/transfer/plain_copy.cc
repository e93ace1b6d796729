// The plain TCP copy: both ends (see plain_copy.h).
#include "plain_copy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace plain_copy {

namespace {

// Loops because write may accept fewer than n bytes per call. An interrupted call (EINTR) is
// retried; an error or a zero-byte write returns false, and by then an unknown part of the data
// has already been sent.
bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Works like WriteAll but for reads. End of stream (read returns 0) before all n bytes arrive
// counts as failure, so a peer that closes in the middle of a header or payload gives false.
bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads one byte per call so that nothing after the newline is consumed. The payload that follows
// a request line stays in the socket for Pump or ReadAll to read next. The newline is not stored,
// and end of stream before it gives false.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  while (ReadAll(fd, &c, 1)) {
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

// Copies n bytes from one descriptor to another through buf.
bool Pump(int from, int to, uint64_t n, std::vector<char>& buf) {
  while (n > 0) {
    // Never asks for more than the bytes still owed, so the next file's header in a tree stream
    // stays unread. Example: n = 2.5 MiB with the 1 MiB buffer reads at most 1 MiB, 1 MiB, then
    // 0.5 MiB. A short read just takes another turn of the loop.
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    ssize_t r = ::read(from, buf.data(), want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (!WriteAll(to, buf.data(), static_cast<size_t>(r))) return false;
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  // TCP_NODELAY sends small writes, such as the 4- and 8-byte headers, at once instead of holding
  // them back to wait for more data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Sends one file's bytes.
bool SendFile(int sock, const std::string& path, uint64_t size, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Sends exactly the size the caller has already announced. If the file now holds fewer bytes,
  // Pump reaches end of file and the call fails.
  bool ok = Pump(fd, sock, size, buf);
  ::close(fd);
  return ok;
}

// Receives one file's bytes.
bool ReceiveFile(int sock, const std::string& path, uint64_t size, std::vector<char>& buf) {
  // Truncates any file already at path. If the transfer fails, the partly written file is left in
  // place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = Pump(sock, fd, size, buf);
  ::close(fd);
  return ok;
}

// Streams every regular file below root: header and bytes each, then a 0.
bool SendTree(int sock, const std::string& root, int64_t* bytes, int64_t* files,
              std::vector<char>& buf) {
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    if (!fs::is_regular_file(it->status())) continue;
    // generic_string uses '/' separators, so the receiver can join the path below its own root.
    std::string rel = fs::relative(it->path(), root).generic_string();
    // The size is taken once here, then used both for the header and for the exact count that
    // SendFile sends.
    uint64_t size = fs::file_size(it->path());
    uint32_t len = static_cast<uint32_t>(rel.size());
    // The header's integers are written with the bytes exactly as the host stores them in memory.
    if (!WriteAll(sock, &len, 4) || !WriteAll(sock, rel.data(), rel.size()) ||
        !WriteAll(sock, &size, 8) || !SendFile(sock, it->path().string(), size, buf)) {
      return false;
    }
    *bytes += static_cast<int64_t>(size);
    ++*files;
  }
  // A zero length ends the stream. A real entry never has length zero, because a file's path
  // relative to root is never empty.
  uint32_t zero = 0;
  return WriteAll(sock, &zero, 4);
}

bool ReceiveTree(int sock, const std::string& root, int64_t* bytes, int64_t* files,
                 std::vector<char>& buf) {
  for (;;) {
    uint32_t len;
    if (!ReadAll(sock, &len, 4)) return false;
    // This is the zero length that SendTree writes after its last file.
    if (len == 0) return true;
    std::string rel(len, '\0');
    uint64_t size;
    if (!ReadAll(sock, &rel[0], len) || !ReadAll(sock, &size, 8)) return false;
    fs::path path = fs::path(root) / rel;
    boost::system::error_code ec;
    // A failure here is ignored. If the folder is still missing, ReceiveFile cannot open the file,
    // and the whole tree fails.
    fs::create_directories(path.parent_path(), ec);
    if (!ReceiveFile(sock, path.string(), size, buf)) return false;
    *bytes += static_cast<int64_t>(size);
    ++*files;
  }
}

}  // namespace

int64_t Get(int port, const std::string& remote, const std::string& local) {
  int sock = Connect(port);
  if (sock < 0) return -1;
  std::vector<char> buf(kBufferSize);
  std::string line = "GET " + remote + "\n";
  uint64_t size = 0;
  // The peer answers a GET with the u64 size and then the bytes. That same size is the value
  // returned on success.
  bool ok = WriteAll(sock, line.data(), line.size()) && ReadAll(sock, &size, 8) &&
            ReceiveFile(sock, local, size, buf);
  ::close(sock);
  return ok ? static_cast<int64_t>(size) : -1;
}

int64_t Put(int port, const std::string& local, const std::string& remote) {
  int sock = Connect(port);
  if (sock < 0) return -1;
  std::vector<char> buf(kBufferSize);
  uint64_t size = fs::file_size(local);
  std::string line = "PUT " + remote + " " + std::to_string(size) + "\n";
  std::string answer;
  // The answer is read only after every byte has been sent. ReadLine has already dropped the
  // newline of the peer's answer.
  bool ok = WriteAll(sock, line.data(), line.size()) && SendFile(sock, local, size, buf) &&
            ReadLine(sock, &answer) && answer == "OK";
  ::close(sock);
  return ok ? static_cast<int64_t>(size) : -1;
}

int64_t GetTree(int port, const std::string& remote, const std::string& local, int64_t* files) {
  int sock = Connect(port);
  if (sock < 0) return -1;
  std::vector<char> buf(kBufferSize);
  std::string line = "GETTREE " + remote + "\n";
  int64_t bytes = 0;
  *files = 0;
  // On failure this returns -1, but *files still holds the count of files finished before the
  // failure.
  bool ok =
      WriteAll(sock, line.data(), line.size()) && ReceiveTree(sock, local, &bytes, files, buf);
  ::close(sock);
  return ok ? bytes : -1;
}

int64_t PutTree(int port, const std::string& local, const std::string& remote, int64_t* files) {
  int sock = Connect(port);
  if (sock < 0) return -1;
  std::vector<char> buf(kBufferSize);
  std::string line = "PUTTREE " + remote + "\n";
  int64_t bytes = 0;
  *files = 0;
  std::string answer;
  bool ok = WriteAll(sock, line.data(), line.size()) && SendTree(sock, local, &bytes, files, buf) &&
            ReadLine(sock, &answer) && answer == "OK";
  ::close(sock);
  return ok ? bytes : -1;
}

// ---- the peer ----

// Serves one connection's request below root.
void Serve(int sock, const std::string& root) {
  std::vector<char> buf(kBufferSize);
  std::string line;
  if (!ReadLine(sock, &line)) return;
  // The verb runs up to the first space, and rest is everything after it, so a GET path may
  // contain spaces. A line with no space gives an empty rest.
  size_t sp = line.find(' ');
  std::string verb = line.substr(0, sp);
  std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  int64_t bytes = 0, files = 0;
  // An unknown verb gets no reply. RunPeer then closes the socket, and the client sees end of
  // stream.
  if (verb == "GET") {
    std::string path = (fs::path(root) / rest).string();
    uint64_t size = fs::file_size(path);
    if (WriteAll(sock, &size, 8)) SendFile(sock, path, size, buf);
  } else if (verb == "PUT") {
    // The size follows the last space, so the path may contain spaces. Example: "PUT a b.bin 42"
    // writes 42 bytes to <root>/a b.bin.
    size_t last = rest.rfind(' ');
    fs::path path = fs::path(root) / rest.substr(0, last);
    uint64_t size = std::stoull(rest.substr(last + 1));
    boost::system::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // OK is sent only after all size bytes have been written to the file. On failure the client's
    // ReadLine sees the socket close.
    if (ReceiveFile(sock, path.string(), size, buf)) WriteAll(sock, "OK\n", 3);
  } else if (verb == "GETTREE") {
    SendTree(sock, (fs::path(root) / rest).string(), &bytes, &files, buf);
  } else if (verb == "PUTTREE") {
    if (ReceiveTree(sock, (fs::path(root) / rest).string(), &bytes, &files, buf))
      WriteAll(sock, "OK\n", 3);
  }
}

int RunPeer(const std::string& root) {
  int lsock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 because addr was zeroed, so the kernel picks a free loopback port, which
  // getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(lsock, 16) != 0) {
    std::perror("transfer_plain_peer: listen");
    return 1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
  // Printed and flushed so that a parent reading this process's stdout learns the port before it
  // connects.
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    // Connections are served one at a time on this thread, so a second client waits in the backlog
    // of 16. A failed accept is simply retried.
    int sock = ::accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) continue;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Serve(sock, root);
    ::close(sock);
  }
}

}  // namespace plain_copy

#ifdef PLAIN_COPY_PEER_MAIN
// transfer_plain_peer <root>: serves root on 127.0.0.1, prints "PORT <n>",
// runs until killed.
int main(int argc, char** argv) {
  // Exactly one argument, the root, is accepted. Anything else prints usage and exits with code 2.
  if (argc != 2) {
    std::cerr << "usage: transfer_plain_peer <root>\n";
    return 2;
  }
  return plain_copy::RunPeer(argv[1]);
}
#endif
