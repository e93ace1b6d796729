// update_probe: a library that the updater tests preload into the real
// updater program (LD_PRELOAD) to watch and drive it from outside, the way a
// person and a clock would:
//
//   - with KELMORA_PROBE_FAKE_CLOCK=1 the program's clock (dvcommon::clock())
//     is a FakeClock that moves only on the test's "advance" commands, so
//     the updater's pauses of 3, 5 and 10 s run in fake time;
//   - once the program's QApplication exists, every top-level widget that is
//     shown or hidden is reported, and the test can read a window's widgets,
//     save its picture and press its buttons.
//
// The probe acts only in the program named by KELMORA_PROBE_PROGRAM (the
// file name of /proc/self/exe) and removes LD_PRELOAD from its environment,
// so the packages the updater starts run without it. Commands come on
// standard input, one a line; reports and answers go to what was standard
// error when the program started, as lines that begin with "@ ". The probe
// keeps that descriptor to itself (the program's standard error becomes
// /dev/null), so the test sees its end when the program ends, also while a
// package that the program started runs on.
//
//   advance <ms>            moves the fake clock on      -> "@ advanced <ms>"
//   blocked <n>             waits (120 s) for n sleepers -> "@ blocked 1|0"
//   sleepers                                             -> "@ sleepers <n>"
//   describe <class>        the shown window of that class as one JSON
//                           object                       -> "@ describe <class> {...}"
//   grab <class> <png>      saves its picture            -> "@ grabbed <class> 1|0"
//   click <class> <name>    clicks the button of that object name (for a
//                           message box: "button<i>", in the box's order)
//                                                        -> "@ clicked <class> 1|0"
// Reports: "@ ready", "@ shown <class>", "@ hidden <class>"; a window's
// class is its meta-object's class name without namespace (UpdateDialog,
// FinishDialog, FailedDialog, QMessageBox).
#include <fcntl.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "dvcommon/Clock.h"
#include "dvcommon/GuiThread.h"
#include "testsupport/wait.h"

namespace {

std::mutex g_outMu;
int g_out = STDERR_FILENO;

// One line in one write, so that it never mixes with other output.
void say(const std::string& text) {
  const std::string line = "@ " + text + "\n";
  std::lock_guard<std::mutex> lock(g_outMu);
  (void)!::write(g_out, line.data(), line.size());
}

bool probedProgram() {
  const char* wanted = std::getenv("KELMORA_PROBE_PROGRAM");
  if (!wanted || !*wanted) return false;
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return false;
  buffer[n] = '\0';
  const char* slash = std::strrchr(buffer, '/');
  return std::strcmp(slash ? slash + 1 : buffer, wanted) == 0;
}

dvcommon::FakeClock* g_clock = nullptr;

QString className(const QWidget* w) {
  QString name = QString::fromLatin1(w->metaObject()->className());
  const int colons = name.lastIndexOf(QLatin1String("::"));
  return colons < 0 ? name : name.mid(colons + 2);
}

QJsonObject rectOf(const QRect& r) {
  return QJsonObject{{"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}};
}

// The shown top-level widget of a class; null when none.
QWidget* shownWindow(const QString& cls) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && className(w) == cls) return w;
  return nullptr;
}

QJsonObject describe(QWidget* window) {
  QJsonObject out;
  out["class"] = className(window);
  out["title"] = window->windowTitle();
  out["geometry"] = rectOf(window->geometry());
  out["frameless"] = window->windowFlags() == (Qt::Window | Qt::FramelessWindowHint);
  out["fixedSize"] = window->minimumSize() == window->maximumSize();
  const QMargins m = window->contentsMargins();
  out["margins"] = m.left() + m.top() + m.right() + m.bottom();
  out["modal"] = window->isModal();
  QJsonArray widgets;
  for (QWidget* child : window->findChildren<QWidget*>()) {
    QJsonObject c;
    c["class"] = className(child);
    c["name"] = child->objectName();
    c["geometry"] = rectOf(child->geometry());
    c["visible"] = child->isVisible();
    if (auto* label = qobject_cast<QLabel*>(child)) {
      c["text"] = label->text();
      if (QMovie* movie = label->movie()) {
        c["movie"] = movie->fileName();
        c["movieRunning"] = movie->state() == QMovie::Running;
        c["movieFrames"] = movie->frameCount();
      }
    }
    if (auto* browser = qobject_cast<QTextBrowser*>(child)) {
      c["text"] = browser->toPlainText();
      c["styleSheet"] = browser->styleSheet();
      c["html"] = browser->toHtml();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(child)) c["text"] = button->text();
    widgets.append(c);
  }
  out["widgets"] = widgets;
  if (auto* box = qobject_cast<QMessageBox*>(window)) {
    out["text"] = box->text();
    QJsonArray buttons;
    for (QAbstractButton* b : box->buttons()) buttons.append(b->text());
    out["buttons"] = buttons;
    out["defaultButton"] = box->defaultButton() ? box->defaultButton()->text() : QString();
    out["escapeButton"] = box->escapeButton() ? box->escapeButton()->text() : QString();
    out["icon"] = static_cast<int>(box->icon());
  }
  return out;
}

QAbstractButton* buttonOf(QWidget* window, const QString& name) {
  if (auto* box = qobject_cast<QMessageBox*>(window)) {
    if (name.startsWith(QLatin1String("button"))) {
      const int i = name.mid(6).toInt();
      if (i >= 0 && i < box->buttons().size()) return box->buttons().at(i);
    }
  }
  return window->findChild<QAbstractButton*>(name);
}

// Watches the top-level widgets on the GUI thread.
class WindowWatch : public QObject {
 public:
  WindowWatch() : QObject(QCoreApplication::instance()) {
    connect(&timer_, &QTimer::timeout, this, [this] { look(); });
    timer_.start(20);
    look();  // windows shown before the event loop ran
  }

 private:
  void look() {
    std::map<QWidget*, bool> now;
    for (QWidget* w : QApplication::topLevelWidgets()) now[w] = w->isVisible();
    for (const auto& entry : now) {
      auto it = seen_.find(entry.first);
      const bool was = it != seen_.end() && it->second.second;
      if (entry.second && !was) say("shown " + className(entry.first).toStdString());
      if (!entry.second && was) say("hidden " + seen_[entry.first].first.toStdString());
    }
    for (const auto& entry : seen_) {
      if (entry.second.second && !now.count(entry.first))
        say("hidden " + entry.second.first.toStdString());
    }
    seen_.clear();
    for (const auto& entry : now) seen_[entry.first] = {className(entry.first), entry.second};
  }

  QTimer timer_;
  // Widget, its class name and whether it was visible at the last look.
  std::map<QWidget*, std::pair<QString, bool>> seen_;
};

std::atomic<bool> g_guiUp{false};

// Called while the application object is being built: the watch starts
// with its event loop.
void startWatch() {
  if (!probedProgram()) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        new WindowWatch;
        g_guiUp = true;
      },
      Qt::QueuedConnection);
}
Q_COREAPP_STARTUP_FUNCTION(startWatch)

// Runs f on the GUI thread and waits for it; false when there is no GUI or
// the program's end dropped f unrun.
template <typename F>
bool onGui(F f) {
  if (!testsupport::WaitFor([] { return g_guiUp.load(); }, testsupport::kEventWaitMs, 20))
    return false;
  return dvcommon::runOnGuiThread(f) == dvcommon::GuiCall::Ran;
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  const QString cls = QString::fromStdString(a);
  if (cmd == "advance" && g_clock) {
    g_clock->advance(std::chrono::milliseconds(std::stoll(a)));
    say("advanced " + a);
  } else if (cmd == "blocked" && g_clock) {
    say(std::string("blocked ") +
        (g_clock->waitForBlocked(std::stoi(a), testsupport::kEventWait) ? "1" : "0"));
  } else if (cmd == "sleepers" && g_clock) {
    say("sleepers " + std::to_string(g_clock->blockedThreads()));
  } else if (cmd == "describe") {
    std::string json = "null";
    onGui([&] {
      if (QWidget* w = shownWindow(cls))
        json = QJsonDocument(describe(w)).toJson(QJsonDocument::Compact).toStdString();
    });
    say("describe " + a + " " + json);
  } else if (cmd == "grab") {
    bool ok = false;
    onGui([&] {
      if (QWidget* w = shownWindow(cls)) ok = w->grab().save(QString::fromStdString(b));
    });
    say("grabbed " + a + (ok ? " 1" : " 0"));
  } else if (cmd == "click") {
    // The answer goes out before the press: a press that ends the program
    // could otherwise end it before the answer was written.
    if (!onGui([&] {
          QWidget* w = shownWindow(cls);
          QAbstractButton* button = w ? buttonOf(w, QString::fromStdString(b)) : nullptr;
          say("clicked " + a + (button ? " 1" : " 0"));
          if (button) button->click();
        })) {
      say("clicked " + a + " 0");
    }
  } else {
    say("unknown " + line);
  }
}

// Before main: the fake clock, and the reader of the test's commands.
const bool g_installed = [] {
  if (!probedProgram()) return false;
  ::unsetenv("LD_PRELOAD");
  const int out = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out >= 0 && devNull >= 0) {
    g_out = out;
    ::dup2(devNull, STDERR_FILENO);
  }
  if (devNull >= 0) ::close(devNull);
  const char* fake = std::getenv("KELMORA_PROBE_FAKE_CLOCK");
  if (fake && std::strcmp(fake, "1") == 0) {
    g_clock = new dvcommon::FakeClock;
    dvcommon::setClock(g_clock);
  }
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) command(line);
  }).detach();
  say("ready");
  return true;
}();

}  // namespace
