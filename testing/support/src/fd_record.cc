// kelmora-fd-record [--stay] <record> [word...]: writes the descriptors this
// process holds, the ones it inherited, into the file <record>, and with
// --stay then waits until a signal ends it. Tests start it where a program
// of theirs runs (a package, an app it installs, a browser) to see what that
// program inherits. The record (written whole, by a rename):
//
//   PID <pid>
//   ARG <word>             one line per word after <record>
//   FD <n> <target>        one line per descriptor, its /proc link
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/descriptors.h"

int main(int argc, char** argv) {
  int at = 1;
  const bool stay = at < argc && std::strcmp(argv[at], "--stay") == 0;
  if (stay) ++at;
  if (at >= argc) {
    std::fprintf(stderr, "usage: kelmora-fd-record [--stay] <record> [word...]\n");
    return 2;
  }
  // Read before anything else is opened.
  const std::vector<testsupport::Descriptor> held = testsupport::OpenDescriptors();
  const std::string record = argv[at];
  {
    std::ofstream out(record + ".tmp");
    out << "PID " << ::getpid() << "\n";
    for (int i = at + 1; i < argc; ++i) out << "ARG " << argv[i] << "\n";
    for (const testsupport::Descriptor& d : held) out << "FD " << d.fd << ' ' << d.target << "\n";
  }
  if (std::rename((record + ".tmp").c_str(), record.c_str()) != 0) return 1;
  if (stay) {
    for (;;) ::pause();
  }
  return 0;
}
