// sessionblock_owner: a host of the sign-on manager for the SessionBlock
// tests. It creates the manager (and with it the block of its process),
// initialises it with its arguments, prints "READY <pid>" and ends normally
// once its standard input closes; the block must go with it.
//
//   sessionblock_owner <reserved> <update> <switch> <channel>
#include <unistd.h>

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "signon/CSignonMgr.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sessionblock_owner <reserved> <update> <switch> <channel>\n");
    return 2;
  }
  CSignonMgr::GetSinglePton()->initSignonMgr(QString::fromUtf8(argv[1]), QString::fromUtf8(argv[2]),
                                             std::atoi(argv[3]), QString::fromUtf8(argv[4]));
  std::printf("READY %ld\n", static_cast<long>(::getpid()));
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  return 0;
}
