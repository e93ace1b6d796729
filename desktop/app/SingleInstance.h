// One desktop per user: the first instance holds a lock file and, once its
// main window is about to show, marks it with a local server; a later start
// that finds the lock held asks that server to bring the window forward and
// ends. Both live in a per-user folder of mode 0700 that only the user can
// reach and that nobody else can have made first: $XDG_RUNTIME_DIR/kelmora
// when that runtime folder is the user's own and closed to others, else
// $HOME/.cache/kelmora. Without such a folder there is no lock (the caller
// says so).
//
// A later start that finds the lock held but no mark (the first has not
// shown its window yet) runs as a full second instance without the lock.
// The mark's socket is bound by its path, or, when that path is too long
// for a socket address (a long home folder), through the process's
// descriptor of the folder (/proc/self/fd/<n>/kelmoranet.desktop). Where
// neither can be had, a later start that finds the lock held cannot reach
// the first instance: it says so in a box and ends instead of starting a
// second desktop.
//
// Threads: GUI thread only; the mark answers on the thread that made it.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QLocalServer;
class QWidget;

namespace desk {

// The lock file and the local server's socket, in instanceFolder().
inline constexpr char kInstanceLockName[] = "KelmoraNet.desktop";
inline constexpr char kInstanceMarkName[] = "kelmoranet.desktop";

// The per-user folder, made when missing. Empty when it cannot be made or
// is not a folder of this user closed to everyone else (a link, a folder of
// another user, one that others may write to, or one in a folder that others
// may change); *why then says which and why.
std::string instanceFolder(std::string* why = nullptr);

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Lock {
    Acquired,       // this is the first instance; the lock is held for life
    HeldElsewhere,  // another instance holds it
    Unavailable,    // no folder or lock file: start normally
  };
  // What the marked instance did for a later start.
  enum class Answer {
    None,      // no instance is marked: start normally
    Restored,  // its window was minimised and is restored
    Raised,    // its window was visible and is in front now
    InTray,    // its window is hidden in the tray
    Silent,    // it is marked but did not answer in time
    // An instance holds the lock, but its mark has no socket address here
    // (its path is too long and /proc cannot shorten it).
    Unreachable,
  };

  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  Lock acquire();
  // Why the last acquire() gave Unavailable: the folder or the lock file
  // that could not be had, and the reason.
  const std::string& unavailableReason() const { return m_unavailable; }

  // Marks this instance (only after acquire() gave Acquired): listens for
  // later starts and answers each with handler(), run on this object's
  // thread. False when the server cannot listen.
  bool mark(std::function<Answer()> handler);
  bool isMarked() const { return m_server != nullptr; }

  // A later start asks the marked instance (blocking, up to timeoutMs).
  static Answer askRunningInstance(int timeoutMs = 5000);

 private:
  void answer();

  int m_lockFd = -1;
  // The private folder, open while the lock is held (the mark is bound and
  // removed through it).
  std::string m_folder;
  int m_folderFd = -1;
  std::string m_unavailable;
  QLocalServer* m_server = nullptr;
  std::function<Answer()> m_handler;
};

// What the marked main window does when asked: restore it when minimised,
// bring it to the front when visible, else report that it is in the tray.
SingleInstance::Answer bringForward(QWidget* window);

// The later start's notice while the window is in the tray (modal).
void showInTrayNotice();
// The later start's notice when a desktop runs that it cannot reach (modal).
void showAlreadyRunningNotice();

}  // namespace desk
