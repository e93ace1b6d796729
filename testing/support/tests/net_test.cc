// The port helpers against a socket of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testsupport/net.h"

namespace {

// The port must show no listener at first, since the test itself has not yet bound it.
TEST(Net, AFreePortIsSeenListeningOnlyWhileASocketListensOnIt) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(testsupport::ListeningAddresses(port).empty());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The one expected entry is the loopback address bound just above, in the form that
  // ListeningAddresses reports it.
  EXPECT_EQ(testsupport::ListeningAddresses(port), std::multiset<std::string>{"0100007F"});
  ::close(fd);
  // Once the socket is closed, the port must drop out of the listening set again.
  EXPECT_TRUE(testsupport::ListeningAddresses(port).empty());
}

}  // namespace
