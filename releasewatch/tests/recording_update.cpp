// The recording updater: built under the updater's file name ("update") for
// the release-watch tests, which copy it where the library searches for the
// updater. It writes what it was started with into
// $KELMORA_UPDATER_RECORDS/update-<pid>.rec (the current folder when unset):
//
//   PID <pid>           PPID <parent pid>      CWD <working folder>
//   ARGC <n>            ARG<i> <word i>        (one line per word)
//   HANDOVER <0|1>      whether the token was handed over apart from the
//                       command line
//   TOKEN <token>       the token handed over (a test's token), or word 3
//   FLAG <0|1>          whether the check-mode flag file of word 6 existed
//                       at the start, found as the updater finds it: by the
//                       product-folder rule applied to the working folder
//   FD <n> <target>     one line per descriptor above 2 that it holds once
//                       the token is taken (what it inherited)
//
// In mode download with KELMORA_UPDATER_SERVE_RATE=1 it then becomes the
// stand-in server (same process) with the "rate" service on its listening
// address (word 7), where the test sets its answers through the kit's
// control service; otherwise, with KELMORA_UPDATER_STAY=1, it waits until it
// is ended, else it ends with exit code 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "releasewatch/command_line.h"
#include "releasewatch/local_files.h"
#include "releasewatch/token_handover.h"
#include "standin/process.h"
#include "testsupport/descriptors.h"

namespace {

void writeRecord(const release_watch::UpdaterCommandLine& line,
                 const std::optional<std::string>& handedOver,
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
        << "\n";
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
  const std::vector<testsupport::Descriptor> inherited =
      testsupport::AboveStandardStreams(testsupport::OpenDescriptors());
  const UpdaterCommandLine line = UpdaterCommandLine::parse(argc, argv);
  writeRecord(line, handedOver, inherited);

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
  const std::string standin = standin::StandinProcess::ExecutablePath();
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  std::vector<const char*> args = {standin.c_str(), "--host",     host.c_str(), "--port",
                                   port.c_str(),    "--services", "rate",       nullptr};
  std::fflush(nullptr);
  ::execv(standin.c_str(), const_cast<char* const*>(args.data()));
  std::perror("recording update: cannot become the rate stand-in");
  return 1;
}
