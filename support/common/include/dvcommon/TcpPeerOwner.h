// The user who owns the far end of a TCP connection made on this machine
// (a loopback connection, say), read from the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6. A server that hands something only to
// its own user's processes asks this of each connection. Header only and
// free of Qt.
#pragma once

#include <arpa/inet.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace dvcommon {

namespace tcppeer {

// An address as 16 bytes: an IPv4 address in its IPv6-mapped form
// (::ffff:a.b.c.d), so that a socket of either table compares with it.
using Address = std::array<unsigned char, 16>;

inline std::optional<Address> parseAddressText(const std::string& text) {
  Address out{};
  in6_addr v6{};
  in_addr v4{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  return std::nullopt;
}

// "0100007F:3039" (tcp) or 32 hex digits and a port (tcp6): each group of 8
// digits is one 32-bit word of the address in network order, printed as a
// number of this machine's byte order; the port is printed as a number.
inline bool parseEndpoint(std::string_view field, Address* address, unsigned* port) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
  *address = Address{};
  unsigned char* into = colon == 8 ? address->data() + 12 : address->data();
  if (colon == 8) (*address)[10] = (*address)[11] = 0xff;
  for (std::size_t word = 0; word < colon / 8; ++word) {
    const std::string digits(field.substr(word * 8, 8));
    char* end = nullptr;
    const uint32_t value = static_cast<uint32_t>(std::strtoul(digits.c_str(), &end, 16));
    if (end != digits.c_str() + 8) return false;
    std::memcpy(into + word * 4, &value, 4);
  }
  const std::string portDigits(field.substr(colon + 1));
  char* end = nullptr;
  *port = static_cast<unsigned>(std::strtoul(portDigits.c_str(), &end, 16));
  return !portDigits.empty() && *end == '\0';
}

}  // namespace tcppeer

// The owner among the rows of socket tables (the text of /proc/net/tcp and
// /proc/net/tcp6, heading lines included): the uid of the socket whose
// local address is peerAddress:peerPort and whose remote port is localPort.
// Sockets that no process holds any more belong to no one and are passed
// over: those in TIME_WAIT (state 06), and those that their owner has closed
// while the far end still holds its own (FIN_WAIT1 or FIN_WAIT2). The kernel
// shows each with inode 0, and many with uid 0 as if root held them. Empty
// when no socket fits, or when sockets of two users fit (two connections
// from the same address and port to two addresses of this machine): then the
// peer is not known for sure.
inline std::optional<uid_t> tcpPeerOwnerAmong(std::string_view tables,
                                              const std::string& peerAddress, unsigned peerPort,
                                              unsigned localPort) {
  const std::optional<tcppeer::Address> peer = tcppeer::parseAddressText(peerAddress);
  if (!peer) return std::nullopt;
  std::optional<uid_t> owner;
  bool mixed = false;
  std::istringstream lines{std::string(tables)};
  std::string line;
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uidText, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uidText >>
          timeout >> inode))
      continue;
    tcppeer::Address localAddress, remoteAddress;
    unsigned localPortHere = 0, remotePortHere = 0;
    if (!tcppeer::parseEndpoint(local, &localAddress, &localPortHere) ||
        !tcppeer::parseEndpoint(remote, &remoteAddress, &remotePortHere))
      continue;
    if (state == "06" || inode == "0" || localAddress != *peer || localPortHere != peerPort ||
        remotePortHere != localPort)
      continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(uidText.c_str(), &end, 10);
    if (*end != '\0') continue;
    if (owner && *owner != static_cast<uid_t>(uid)) mixed = true;
    owner = static_cast<uid_t>(uid);
  }
  if (mixed) return std::nullopt;
  return owner;
}

// The same, read from this machine's tables now. Empty as above, and when
// the peer is on another machine or its socket has closed.
inline std::optional<uid_t> tcpPeerOwner(const std::string& peerAddress, unsigned peerPort,
                                         unsigned localPort) {
  std::string tables;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    tables += text.str();
    tables += '\n';
  }
  return tcpPeerOwnerAmong(tables, peerAddress, peerPort, localPort);
}

// True when the far end of a connection to localPort, named as a server
// names its caller ("address:port", an IPv6 address in brackets or not), is
// a socket of this process's own effective user. False when it is another
// user's, or its owner is not known for sure.
inline bool tcpPeerIsOwnUser(const std::string& peer, unsigned localPort) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string::npos || colon == 0 || localPort == 0) return false;
  std::string address = peer.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  char* end = nullptr;
  const unsigned long port = std::strtoul(peer.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return false;
  const std::optional<uid_t> owner = tcpPeerOwner(address, static_cast<unsigned>(port), localPort);
  return owner && *owner == ::geteuid();
}

}  // namespace dvcommon
