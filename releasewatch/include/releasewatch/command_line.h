// The updater's command line: the one channel through which the release
// watcher hands a job to the updater program at its start. The release
// watcher writes it, the updater reads it; both include this header.
//
// It is an argument vector, never a shell line: every word reaches the
// updater whole, blanks and quotes included. Positions count the program
// path as 0:
//
//   pos  check                desktop              download
//   0    path of "update"     path of "update"     path of "update"
//   1    "check"              "desktop"            "download"
//   2    update-server address (as in the SessionBlock)
//   3    hub login token (as in the SessionBlock), or kTokenPlaceholder
//   4    package path on the file service (the version record's versionPath)
//   5    target file: the local file the package is fetched into and run from
//   6    app id               minVersion           app id
//   7    (absent)             versionNo            rate-service address "0.0.0.0:<port>"
//   words  7                  8                    8
//
// Word 3 is a secret: logs show maskedText(), never the token itself. A
// command line is readable by every local user (/proc/<pid>/cmdline, ps), so
// the release watcher hands the token over apart from it, through a pipe
// that only the updater inherits (token_handover.h), and writes
// kTokenPlaceholder as word 3; positions and counts stay as above. An updater
// started without that hand-over takes word 3 as the token. In mode download
// the release watcher also hands over the rate service's listening socket
// (kRateFdVariable); word 7 still names its port, and an updater started
// without that socket listens on the port itself.
// Header only.
#pragma once

#include <string>
#include <vector>

#include "dvcommon/MaskSecret.h"

namespace release_watch {

// The file name of the updater program, searched for by the release watcher:
// the build's own name of the program (KELMORA_UPDATER_FILE_NAME, which the
// releasewatch target passes on to every user of its headers).
#ifndef KELMORA_UPDATER_FILE_NAME
#error "KELMORA_UPDATER_FILE_NAME is not defined: link the releasewatch target"
#endif
constexpr char kUpdaterFileName[] = KELMORA_UPDATER_FILE_NAME;
static_assert(sizeof(kUpdaterFileName) > 1, "the updater program has no OUTPUT_NAME");

// Word 3 when the token is handed over apart from the command line.
constexpr char kTokenPlaceholder[] = "-";
// The environment variable that names the updater's descriptor of the
// hand-over (in decimal): a pipe that holds the token and nothing else, and
// whose writing end is closed.
constexpr char kTokenFdVariable[] = "KELMORA_UPDATER_TOKEN_FD";
// The environment variable that names the updater's descriptor of the rate
// service's socket in mode download (in decimal): a TCP socket on
// 127.0.0.1 at the port of word 7 that the release watcher bound and
// listens on, so that no other program can hold that port between the
// choice and the updater's start.
constexpr char kRateFdVariable[] = "KELMORA_UPDATER_RATE_FD";

constexpr char kModeCheck[] = "check";
constexpr char kModeDesktop[] = "desktop";
constexpr char kModeDownload[] = "download";

class UpdaterCommandLine {
 public:
  enum Position {
    kProgram = 0,
    kMode = 1,
    kServer = 2,
    kToken = 3,
    kVersionPath = 4,
    kTargetFile = 5,
    kAppId = 6,        // check, download
    kMinVersion = 6,   // desktop
    kRateAddress = 7,  // download
    kVersionNo = 7,    // desktop
  };
  // Words of a check command line; of desktop and download command lines.
  static constexpr int kCheckWords = 7;
  static constexpr int kFullWords = 8;

  // ---- writers (the release watcher) ----
  static UpdaterCommandLine check(const std::string& server, const std::string& token,
                                  const std::string& versionPath, const std::string& targetFile,
                                  const std::string& appId) {
    return UpdaterCommandLine(
        {std::string(), kModeCheck, server, token, versionPath, targetFile, appId});
  }
  static UpdaterCommandLine desktop(const std::string& server, const std::string& token,
                                    const std::string& versionPath, const std::string& targetFile,
                                    const std::string& minVersion, const std::string& versionNo) {
    return UpdaterCommandLine({std::string(), kModeDesktop, server, token, versionPath, targetFile,
                               minVersion, versionNo});
  }
  static UpdaterCommandLine download(const std::string& server, const std::string& token,
                                     const std::string& versionPath, const std::string& targetFile,
                                     const std::string& appId, const std::string& rateAddress) {
    return UpdaterCommandLine(
        {std::string(), kModeDownload, server, token, versionPath, targetFile, appId, rateAddress});
  }

  // ---- reader (the updater) ----
  static UpdaterCommandLine parse(int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    return UpdaterCommandLine(std::move(words));
  }

  // The word at a position; empty when the command line does not have it.
  const std::string& word(int position) const {
    static const std::string kEmpty;
    return position >= 0 && position < count() ? words_[position] : kEmpty;
  }
  // Words including the program path.
  int count() const { return static_cast<int>(words_.size()); }
  const std::string& mode() const { return word(kMode); }

  // The vector handed to the program: its path, then the words.
  std::vector<std::string> argv(const std::string& program) const {
    std::vector<std::string> out(words_);
    out[kProgram] = program;
    return out;
  }

  // The command line for logs: the words joined by blanks, the token masked.
  // The words stay as they are; the release-watch logger escapes the line.
  std::string maskedText(const std::string& program) const {
    std::string text = program;
    for (int i = kMode; i < count(); ++i) {
      text += ' ';
      text += i == kToken ? dvcommon::maskSecret(words_[i]) : words_[i];
    }
    return text;
  }

 private:
  explicit UpdaterCommandLine(std::vector<std::string> words) : words_(std::move(words)) {
    if (words_.empty()) words_.emplace_back();
  }

  std::vector<std::string> words_;
};

}  // namespace release_watch
