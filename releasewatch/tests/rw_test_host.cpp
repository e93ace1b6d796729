// rw_test_host: a small host program of the release-watch library for the
// tests. Tests copy it into a folder tree of their making (the host
// program's path decides where the library looks for the updater, where the
// flag, notes and log files go and which file version is compared), start it
// below a process that holds a SessionBlock, and drive it through its
// standard input, one command a line. Answers are lines on standard output
// that start with "@ " (the library's log lines go there too).
//
//   rw_test_host [--no-gui] [--fake-clock] [--screenshots <dir>] [--updater-log]
//                [--unreadable-start-times]
//
// --no-gui       no QApplication (the update question then answers Cancel)
// --fake-clock   pauses and poll intervals wait for "advance" commands
// --screenshots  where the update question is saved as a PNG
// --updater-log  logs as the updater does, to "update.log" in the current folder
// --unreadable-start-times
//                the start time of a download's updater cannot be read
//
// Commands ("-" stands for an empty argument; the release-watch calls run on a worker thread of
// their own, as hosts call them; their results come as "@ result <command> <value>"):
//   check <appId> | check4desktop <appId> | download <appId> <installPath>
//   checkupdates          the updater's own update ("@ result checkupdates")
//   checkongui <appId>    checkNewVersion on the GUI thread
//   register A|B|none     the callback that downloads call from now on
//   prompt ok|cancel      the button the GUI thread presses on the question
//   advance <ms>          moves the fake clock on
//   blocked <n>           waits until n threads sleep on the fake clock
//   sleepers              the number of threads sleeping on it now
//   newchannel <addr> <token>   the error code of hubclient::NewChannel
//   block | version | updater | openapp <appId> | flag <appId>
//   notes <hex of UTF-8 release notes>
//   log error|info <text> | hublog <text> | logsize <bytes> | logger
//   quit
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/Clock.h"
#include "dvcommon/GuiThread.h"
#include "hubclient/hubclient.h"
#include "hubclient/logger.h"
#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "releasewatch/releasewatch.h"
#include "releasewatch/versions.h"
#include "testsupport/wait.h"

namespace rw = release_watch;

namespace {

std::mutex g_out;

void say(const char* format, ...) {
  std::lock_guard<std::mutex> lock(g_out);
  std::fputs("@ ", stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void callbackA(rw::RateInfo& info) {
  say("callback A %s %d %d %d", info.appId, info.state, info.persent, info.unzip_state);
}
void callbackB(rw::RateInfo& info) {
  say("callback B %s %d %d %d", info.appId, info.state, info.persent, info.unzip_state);
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The GUI side: presses the chosen button of every update question that the
// GUI thread shows, after saving a picture of it.
class QuestionAnswerer : public QObject {
 public:
  explicit QuestionAnswerer(QString screenshots) : screenshots_(std::move(screenshots)) {
    connect(&poll_, &QTimer::timeout, this, [this] { look(); });
    poll_.start(20);
  }
  void setAnswer(QMessageBox::StandardButton b) { answer_ = b; }

 private:
  void look() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == seen_ || !box->isVisible()) return;
    seen_ = box;
    say("prompt.title %s", box->windowTitle().toUtf8().constData());
    say("prompt.text %s", box->text().toUtf8().constData());
    say("prompt.buttons %s", buttonNames(box).c_str());
    say("prompt.gui %d", QThread::currentThread() == qApp->thread() ? 1 : 0);
    if (!screenshots_.isEmpty()) {
      QDir().mkpath(screenshots_);
      box->grab().save(screenshots_ + "/releasewatch_update_question.png");
    }
    QAbstractButton* button = box->button(answer_.load());
    if (button) button->click();
  }

  // The box's buttons in order, by their standard names ("Ok,Cancel").
  static std::string buttonNames(QMessageBox* box) {
    std::string names;
    for (QAbstractButton* b : box->buttons()) {
      const QMessageBox::StandardButton s = box->standardButton(b);
      if (!names.empty()) names += ',';
      names += s == QMessageBox::Ok ? "Ok" : s == QMessageBox::Cancel ? "Cancel" : "other";
    }
    return names;
  }

  QString screenshots_;
  QTimer poll_;
  QMessageBox* seen_ = nullptr;
  std::atomic<QMessageBox::StandardButton> answer_{QMessageBox::Cancel};
};

struct Options {
  bool gui = true;
  bool fakeClock = false;
  QString screenshots;
};

class Host {
 public:
  Host(dvcommon::FakeClock* clock, QuestionAnswerer* answerer)
      : clock_(clock), answerer_(answerer) {}

  // Runs one command; false for "quit".
  bool run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a;
    std::getline(in >> std::ws, b);
    if (a == "-") a.clear();  // "-" stands for an empty text
    if (b == "-") b.clear();
    if (cmd == "quit") return false;
    if (cmd == "check") {
      async([a] { say("result check %s %d", a.c_str(), rw::checkNewVersion(a.c_str())); });
    } else if (cmd == "checkongui" && qApp) {
      // The check on the GUI thread itself: the question is then shown there
      // directly.
      dvcommon::postToGuiThread(
          [a] { say("result checkongui %s %d", a.c_str(), rw::checkNewVersion(a.c_str())); });
    } else if (cmd == "check4desktop") {
      async([a] {
        say("result check4desktop %s %d", a.c_str(), rw::checkNewVersion4Desktop(a.c_str()));
      });
    } else if (cmd == "download") {
      async([a, b] {
        say("result download %s %d", a.c_str(), rw::downloadNewSoftByAppId(a.c_str(), b.c_str()));
      });
    } else if (cmd == "checkupdates") {
      async([] {
        rw::checkUpdates();
        say("result checkupdates");
      });
    } else if (cmd == "register") {
      rw::registerDownloadRateCallback(a == "A" ? &callbackA : a == "B" ? &callbackB : nullptr);
      say("registered %s", a.c_str());
    } else if (cmd == "prompt") {
      if (answerer_) answerer_->setAnswer(a == "ok" ? QMessageBox::Ok : QMessageBox::Cancel);
      say("prompt.answer %s", a.c_str());
    } else if (cmd == "advance" && clock_) {
      clock_->advance(std::chrono::milliseconds(std::stoll(a)));
      say("advanced %s", a.c_str());
    } else if (cmd == "blocked" && clock_) {
      say("blocked %d", clock_->waitForBlocked(std::stoi(a), testsupport::kEventWait) ? 1 : 0);
    } else if (cmd == "sleepers" && clock_) {
      say("sleepers %d", clock_->blockedThreads());
    } else if (cmd == "newchannel") {
      int err = -1;
      hubclient::NewChannel(a, b, err);
      say("newchannel %d", err);
    } else if (cmd == "block") {
      const std::vector<std::string> texts = rw::readSessionBlock();
      say("block.found %d", texts.size() == 4 ? 1 : 0);
      const char* names[] = {"reserved", "update", "user", "token"};
      for (std::size_t i = 0; i < texts.size() && i < 4; ++i)
        say("block.%s %s", names[i], texts[i].c_str());
      say("block.flag %d", rw::readUpdateFlag() ? 1 : 0);
      std::string server = "unset", token = "unset";
      say("server.result %d", rw::getUpdateServer(server, token));
      say("server.address %s", server.c_str());
      say("server.token %s", token.c_str());
    } else if (cmd == "version") {
      say("version %s", rw::hostFileVersion().c_str());
    } else if (cmd == "updater") {
      say("updater %s", rw::updaterPath().c_str());
    } else if (cmd == "openapp") {
      say("openapp %d", rw::openApp(a.c_str()));
    } else if (cmd == "flag") {
      say("flag %d %s", rw::writeFlagStatus(a) ? 1 : 0, rw::flagFilePath(a).c_str());
    } else if (cmd == "notes") {
      say("notes %d %s", rw::writeUpdateInfo(fromHex(a)) ? 1 : 0, rw::updateInfoPath().c_str());
    } else if (cmd == "log") {
      if (a == "error")
        rw::Logger::Instance()->error(b);
      else
        rw::Logger::Instance()->info(b);
      say("logged");
    } else if (cmd == "hublog") {
      hubclient::Logger::Instance(true).info(a + (b.empty() ? "" : " " + b));
      say("hublogged");
    } else if (cmd == "logsize") {
      rw::Logger::Instance()->setMaxFileSize(std::stoul(a));
      say("logsize %s", a.c_str());
    } else if (cmd == "logger") {
      say("logger.file %s", rw::Logger::Instance()->filePath().c_str());
      say("logger.threshold %d", rw::Logger::Instance()->threshold());
    } else {
      say("unknown %s", line.c_str());
    }
    return true;
  }

  // Reads commands until "quit" or the end of the input.
  void readCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!run(line)) break;
    }
  }

 private:
  template <typename F>
  void async(F f) {
    std::thread(std::move(f)).detach();
  }

  dvcommon::FakeClock* clock_;
  QuestionAnswerer* answerer_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-gui")
      options.gui = false;
    else if (arg == "--fake-clock")
      options.fakeClock = true;
    else if (arg == "--updater-log")
      rw::Logger::useUpdaterLogFile();
    else if (arg == "--unreadable-start-times")
      rw::setUpdaterStartTimeReader([](pid_t) -> std::optional<unsigned long long> { return {}; });
    else if (arg == "--screenshots" && i + 1 < argc)
      options.screenshots = QString::fromLocal8Bit(argv[++i]);
  }
  std::unique_ptr<dvcommon::FakeClock> fake;
  if (options.fakeClock) {
    fake.reset(new dvcommon::FakeClock);
    dvcommon::setClock(fake.get());
  }
  say("ready %ld", static_cast<long>(::getpid()));

  if (!options.gui) {
    Host(fake.get(), nullptr).readCommands();
  } else {
    QApplication app(argc, argv);
    QuestionAnswerer answerer(options.screenshots);
    Host host(fake.get(), &answerer);
    std::thread reader([&] {
      host.readCommands();
      dvcommon::postToGuiThread([] { QApplication::quit(); });
    });
    app.exec();
    reader.join();
  }
  say("bye");
  // Polling threads may still run: leave without running static destructors
  // under them.
  std::fflush(nullptr);
  ::_exit(0);
}
