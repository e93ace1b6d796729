// The recording updater: built under the updater's file name ("update") for
// the release-watch tests, which copy it where the library searches for the
// updater. It writes what it was started with into
// $KELMORA_UPDATER_RECORDS/update-<pid>.rec (the current folder when unset):
//
//   PID <pid>           PPID <parent pid>      CWD <working folder>
//   ARGC <n>            ARG<i> <word i>        (one line per word)
//   HANDOVER <0|1>      whether the token was handed over apart from the
//                       command line
//   RATESOCKET <port>   the port of 127.0.0.1 on which the handed-over rate
//                       socket listens; "-" without one, "none" for a
//                       hand-over of no listening socket
//   TOKEN <token>       the token handed over (a test's token), or word 3
//   FLAG <0|1>          whether the check-mode flag file of word 6 existed
//                       at the start, found as the updater finds it: by the
//                       product-folder rule applied to the working folder
//   FD <n> <target>     one line per descriptor above 2 that it holds once
//                       the token is taken (what it inherited; the
//                       handed-over rate socket among them)
//
// In mode download with KELMORA_UPDATER_SERVE_RATE=1 it then becomes the
// stand-in server (same process) with the "rate" service on the handed-over
// rate socket, or without one on its listening address (word 7), where the
// test sets its answers through the kit's control service; with
// KELMORA_UPDATER_SERVE_WHEN=<file> it does so once that file exists (up to
// the tests' bound for an event). Otherwise, with KELMORA_UPDATER_STAY=1, it waits until it is
// ended, else it ends with exit code 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "releasewatch/command_line.h"
#include "releasewatch/local_files.h"
#include "releasewatch/token_handover.h"
#include "standin/process.h"
#include "testsupport/descriptors.h"
#include "testsupport/wait.h"

namespace {

// What the record says of a handed-over rate socket.
std::string rateSocketText(const std::optional<int>& fd) {
  if (!fd) return "-";
  int listening = 0;
  socklen_t size = sizeof(listening);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (*fd < 0 || ::getsockopt(*fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      !listening || ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return "none";
  return std::to_string(ntohs(local.sin_port));
}

void writeRecord(const release_watch::UpdaterCommandLine& line,
                 const std::optional<std::string>& handedOver, const std::optional<int>& rate,
                 const std::vector<testsupport::Descriptor>& inherited) {
  const char* dir = std::getenv("KELMORA_UPDATER_RECORDS");
  const std::string folder = dir && *dir ? dir : release_watch::currentFolder();
  const std::string name = folder + "/update-" + std::to_string(::getpid()) + ".rec";
  const std::string cwd = release_watch::currentFolder();
  const std::string flag = release_watch::productParentFolder(cwd) +
                           release_watch::kFlagFilePrefix +
                           line.word(release_watch::UpdaterCommandLine::kAppId);
  {
    std::ofstream out(name + ".tmp");
    out << "PID " << ::getpid() << "\nPPID " << ::getppid() << "\nCWD " << cwd << "\nARGC "
        << line.count() << "\n";
    for (int i = 0; i < line.count(); ++i) out << "ARG" << i << ' ' << line.word(i) << "\n";
    out << "HANDOVER " << (handedOver ? 1 : 0) << "\nTOKEN "
        << (handedOver ? *handedOver : line.word(release_watch::UpdaterCommandLine::kToken))
        << "\nRATESOCKET " << rateSocketText(rate) << "\n";
    out << "FLAG " << (::access(flag.c_str(), F_OK) == 0 ? 1 : 0) << "\n";
    for (const testsupport::Descriptor& d : inherited)
      out << "FD " << d.fd << ' ' << d.target << "\n";
  }
  std::rename((name + ".tmp").c_str(), name.c_str());  // the test never sees half a record
}

}  // namespace

int main(int argc, char** argv) {
  using release_watch::UpdaterCommandLine;
  const std::optional<std::string> handedOver = release_watch::takeHandedOverToken();
  const std::optional<int> rate = release_watch::takeHandedOverRateSocket();
  const std::vector<testsupport::Descriptor> inherited =
      testsupport::AboveStandardStreams(testsupport::OpenDescriptors());
  const UpdaterCommandLine line = UpdaterCommandLine::parse(argc, argv);
  writeRecord(line, handedOver, rate, inherited);

  const char* serve = std::getenv("KELMORA_UPDATER_SERVE_RATE");
  const std::string address = line.word(UpdaterCommandLine::kRateAddress);
  const std::size_t colon = address.rfind(':');
  if (!serve || std::string(serve) != "1" || line.mode() != release_watch::kModeDownload ||
      colon == std::string::npos) {
    const char* stay = std::getenv("KELMORA_UPDATER_STAY");
    if (stay && std::string(stay) == "1") {
      for (;;) ::pause();
    }
    return 0;
  }
  if (const char* gate = std::getenv("KELMORA_UPDATER_SERVE_WHEN")) {
    testsupport::WaitFor([gate] { return ::access(gate, F_OK) == 0; }, testsupport::kEventWaitMs,
                         10);
  }
  const std::string standin = standin::StandinProcess::ExecutablePath();
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  std::vector<const char*> args = {standin.c_str(), "--host",     host.c_str(), "--port",
                                   port.c_str(),    "--services", "rate"};
  // The stand-in keeps the handed-over socket across its exec.
  const std::string fd = rate ? std::to_string(*rate) : std::string();
  if (rate && *rate >= 0 && ::fcntl(*rate, F_SETFD, 0) == 0) {
    args.push_back("--listen-fd");
    args.push_back(fd.c_str());
  }
  args.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(standin.c_str(), const_cast<char* const*>(args.data()));
  std::perror("recording update: cannot become the rate stand-in");
  return 1;
}
