// The start of the updater program and the update question.
#include "updater_start.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dvcommon/Clock.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"

namespace release_watch {
namespace internal {

namespace {

// The token in a pipe for the updater: the writing end is closed at once,
// the reading end is close-on-exec here (no other program the host starts
// inherits it) and closed when this object goes.
class TokenPipe {
 public:
  explicit TokenPipe(const std::string& token) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const bool written =
        ::write(fds[1], token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::close(fds[1]);
    if (written) {
      readEnd_ = fds[0];
    } else {
      ::close(fds[0]);
    }
  }
  ~TokenPipe() {
    if (readEnd_ >= 0) ::close(readEnd_);
  }
  TokenPipe(const TokenPipe&) = delete;
  TokenPipe& operator=(const TokenPipe&) = delete;

  // The reading end; -1 when the pipe could not be made.
  int readEnd() const { return readEnd_; }

 private:
  int readEnd_ = -1;
};

// The host's environment without the entries of the hand-over variables,
// and with the given name=value entries.
std::vector<std::string> updaterEnvironment(
    const std::vector<std::pair<std::string, std::string>>& handOvers) {
  std::vector<std::string> out;
  const auto isHandOver = [](const char* entry) {
    for (const char* name : {kTokenFdVariable, kRateFdVariable}) {
      const std::size_t length = std::strlen(name);
      if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    if (!isHandOver(*e)) out.emplace_back(*e);
  }
  for (const auto& entry : handOvers) out.push_back(entry.first + "=" + entry.second);
  return out;
}

}  // namespace

bool startUpdateExe(const UpdaterCommandLine& line, const std::function<void()>& beforeSpawn,
                    const std::function<void()>& undo, const std::function<void(pid_t)>& started,
                    int rateSocket) {
  const std::string program = updaterPath();
  if (program.empty()) return false;
  Logger::Instance()->info("start update.exe : " + line.maskedText(program));
  if (beforeSpawn) beforeSpawn();
  // The command line is for every local user to read: the token goes
  // through a pipe that only the updater inherits.
  const TokenPipe token(line.word(UpdaterCommandLine::kToken));
  pid_t pid = -1;
  if (token.readEnd() >= 0) {
    dvcommon::SpawnOptions options;
    options.argv = line.argv(program);
    options.argv[UpdaterCommandLine::kToken] = kTokenPlaceholder;
    options.passFds = {{token.readEnd(), token.readEnd()}};
    std::vector<std::pair<std::string, std::string>> handOvers = {
        {kTokenFdVariable, std::to_string(token.readEnd())}};
    if (rateSocket >= 0) {
      options.passFds.emplace_back(rateSocket, rateSocket);
      handOvers.emplace_back(kRateFdVariable, std::to_string(rateSocket));
    }
    options.environment = updaterEnvironment(handOvers);
    int error = 0;
    pid = dvcommon::spawnProcess(options, &error);
  }
  if (pid < 0) {
    if (undo) undo();
    Logger::Instance()->error("start update.exe error");
    return false;
  }
  // Before the reaper below runs: until then an updater that has ended
  // already stays a zombie, whose /proc entry still tells its start time.
  if (started) started(pid);
  // The updater is not waited for; a thread of its own only reaps it when it
  // ends, without touching the host's handling of SIGCHLD.
  dvcommon::reapInBackground(pid);
  Logger::Instance()->info("start update.exe successfully");
  return true;
}

bool checkVersionName(const std::string& versionName) {
  // A control character: C0 (the zero byte and the line breaks among them),
  // DEL, C1 (U+0080-U+009F, the next line U+0085 among them) or the line and
  // paragraph separators U+2028 and U+2029.
  const auto holdsControl = [&versionName] {
    const std::string& s = versionName;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (c < 0x20 || c == 0x7F) return true;
      if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
      if (c == 0xE2 && next == 0x80 && i + 2 < s.size() &&
          (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
        return true;
    }
    return false;
  };
  // The updater fetches into "<name>.exe.tmp" and renames that to
  // "<name>.exe"; both must fit a file name of the system.
  const std::size_t fileName = dvcommon::utf8ToLocal(versionName).size() +
                               std::strlen(kTargetSuffix) + std::strlen(kTemporarySuffix);
  const bool plain = !versionName.empty() && versionName != "." && versionName != ".." &&
                     versionName.find_first_of("/\\") == std::string::npos && !holdsControl() &&
                     fileName <= NAME_MAX;
  if (!plain) {
    Logger::Instance()->error("versionName is not a file name : " +
                              dvcommon::utf8ToLocal(versionName));
  }
  return plain;
}

int promptUpdate(const std::string& questionUtf8) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    Logger::Instance()->error("no GUI to ask whether to update, answered Cancel");
    return kAnswerCancel;
  }
  const QString question = QString::fromStdString(questionUtf8);
  // A question dropped unasked (the host ends) counts as Cancel.
  int answer = kAnswerCancel;
  dvcommon::runOnGuiThread([&question, &answer] {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("提示"), question,
                    QMessageBox::Ok | QMessageBox::Cancel);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
    box.setDefaultButton(QMessageBox::Ok);
    answer = box.exec() == QMessageBox::Ok ? kAnswerOk : kAnswerCancel;
  });
  return answer;
}

void pause(std::chrono::milliseconds d) { dvcommon::clock().sleepFor(d); }

}  // namespace internal
}  // namespace release_watch
