#include "app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/DeskTrace.h"
#include "dvcommon/DvPaths.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LinkSafePath.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/OwnerOnlyFile.h"

namespace desk {
namespace {

const char kAsk[] = "activate\n";

struct AnswerText {
  SingleInstance::Answer answer;
  const char* text;
};
const AnswerText kAnswers[] = {
    {SingleInstance::Answer::Restored, "restored\n"},
    {SingleInstance::Answer::Raised, "raised\n"},
    {SingleInstance::Answer::InTray, "tray\n"},
};

// The name of the desktop's folder in the runtime folder or the cache folder.
const char kFolderName[] = "kelmora";

// A folder this user owns, that is no link and that nobody else may enter.
bool isPrivateFolder(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// A folder that only this user can change: the user's own, and no write
// right for the group or for others (who could otherwise put a folder or a
// link of theirs in place of one of its entries).
bool keptByUser(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the folder name in dir, made with mode 0700 when missing. A link is
// followed only when follow is set. -1 with errno when it cannot be had.
int openFolderIn(int dir, const char* name, bool follow, bool* made = nullptr) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::openat(dir, name, flags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(dir, name, 0700) == 0) {
      if (made) *made = true;
    } else if (errno != EEXIST) {
      return -1;
    }
    fd = ::openat(dir, name, flags);
  }
  return fd;
}

// Makes or checks the desktop's folder in the folder dir (path): no link,
// this user's, and closed to everyone else. A folder of this user that
// others may read or enter is closed now; one that others may write to is
// refused, for they may have left something in it. Its path, with the folder
// open in *opened, or empty with *why set.
std::string privateFolderIn(int dir, const std::string& path, std::string* why,
                            dvcommon::UniqueFd* opened) {
  const std::string folder = dvcommon::joinPath(path, kFolderName);
  bool made = false;
  dvcommon::UniqueFd fd(openFolderIn(dir, kFolderName, false, &made));
  if (!fd.valid()) {
    const int error = errno;
    *why = folder + ": " +
           (error == ELOOP || error == ENOTDIR ? "not a folder (a link or a file)"
                                               : std::strerror(error));
    return std::string();
  }
  // A folder just made gets exactly the owner's rights, whatever the umask.
  if (made) ::fchmod(fd.get(), 0700);
  if (!keptByUser(fd.get())) {
    *why = folder + ": not a folder of this user closed to others";
    return std::string();
  }
  if (!dvcommon::restrictToOwner(fd.get())) {
    *why = folder + ": cannot close it to others";
    return std::string();
  }
  *opened = std::move(fd);
  return folder;
}

// The user's home folder: $HOME, else the user database's entry.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return std::string();
}

// The desktop's folder in the user's cache folder ($HOME/.cache/kelmora):
// the home folder and the cache folder (either may be a link, which only
// their user can have made) must be folders that only this user can change.
std::string folderBelowHome(std::string* why, dvcommon::UniqueFd* opened) {
  const std::string home = homeFolder();
  if (home.empty()) {
    *why = "no home folder";
    return std::string();
  }
  const dvcommon::UniqueFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd.valid() || !keptByUser(homeFd.get())) {
    *why = home + ": not a folder that only this user can change";
    return std::string();
  }
  const std::string cache = dvcommon::joinPath(home, ".cache");
  const dvcommon::UniqueFd cacheFd(openFolderIn(homeFd.get(), ".cache", true));
  if (!cacheFd.valid() || !keptByUser(cacheFd.get())) {
    *why = cache + ": not a folder that only this user can change";
    return std::string();
  }
  return privateFolderIn(cacheFd.get(), cache, why, opened);
}

// The desktop's folder (see instanceFolder), open in *opened.
std::string openInstanceFolder(std::string* why, dvcommon::UniqueFd* opened) {
  std::string reason;
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && isPrivateFolder(runtime)) {
    const dvcommon::UniqueFd runtimeFd(::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (runtimeFd.valid()) {
      folder = privateFolderIn(runtimeFd.get(), runtime, &reason, opened);
    } else {
      const int error = errno;
      reason = std::string(runtime) + ": " + std::strerror(error);
    }
  } else {
    // No sound runtime folder: one below the user's home, where nobody else
    // can make a folder or a link first (as anyone can in /tmp).
    folder = folderBelowHome(&reason, opened);
  }
  if (why) *why = folder.empty() ? reason : std::string();
  return folder;
}

// The socket address of the mark in the desktop's folder (path, open as
// folderFd): the mark's path when it fits a socket address, else the same
// socket reached through this process's descriptor of the folder
// (/proc/self/fd/<n>/...), which is short whatever the home folder's length
// and names nothing that another user could make or change. Empty when
// neither can be had (no /proc).
std::string markAddress(const std::string& folder, int folderFd) {
  const std::size_t room = sizeof(sockaddr_un::sun_path);
  const std::string path = dvcommon::joinPath(folder, kInstanceMarkName);
  if (path.size() < room) return path;
  const std::string through = "/proc/self/fd/" + std::to_string(folderFd);
  struct stat viaProc {};
  struct stat held {};
  if (::stat(through.c_str(), &viaProc) != 0 || ::fstat(folderFd, &held) != 0 ||
      viaProc.st_dev != held.st_dev || viaProc.st_ino != held.st_ino)
    return std::string();
  const std::string address = dvcommon::joinPath(through, kInstanceMarkName);
  return address.size() < room ? address : std::string();
}

}  // namespace

std::string instanceFolder(std::string* why) {
  dvcommon::UniqueFd opened;
  return openInstanceFolder(why, &opened);
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  if (m_server) {
    m_server->close();
    delete m_server;
  }
  if (m_folderFd >= 0) ::close(m_folderFd);
  if (m_lockFd >= 0) ::close(m_lockFd);
}

SingleInstance::Lock SingleInstance::acquire() {
  DV_ASSERT_GUI_THREAD();
  dvcommon::UniqueFd folderFd;
  const std::string folder = openInstanceFolder(&m_unavailable, &folderFd);
  if (folder.empty()) return Lock::Unavailable;
  const std::string path = dvcommon::joinPath(folder, kInstanceLockName);
  const int fd =
      ::openat(folderFd.get(), kInstanceLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    m_unavailable = path + ": " + std::strerror(error);
    return Lock::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Lock::HeldElsewhere;
    m_unavailable = path + ": " + std::strerror(error);
    return Lock::Unavailable;
  }
  m_lockFd = fd;
  // The mark's socket is made and removed through this folder.
  m_folder = folder;
  m_folderFd = folderFd.release();
  return Lock::Acquired;
}

bool SingleInstance::mark(std::function<Answer()> handler) {
  DV_ASSERT_GUI_THREAD();
  if (m_lockFd < 0 || m_server) return false;
  const std::string address = markAddress(m_folder, m_folderFd);
  if (address.empty()) {
    KM_TRACE("[Error] Cannot mark the running desktop: no socket address for %s",
             dvcommon::escapeLocalForLog(m_folder).c_str());
    return false;
  }
  m_handler = std::move(handler);
  const QString path = dvcommon::fromLocal(address);
  // A socket left by an instance that ended without removing it: the lock
  // says that it is no more.
  QLocalServer::removeServer(path);
  m_server = new QLocalServer;
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_server->listen(path)) {
    KM_TRACE("[Error] Cannot mark the running desktop: %s",
             dvcommon::toLocalString(m_server->errorString()).c_str());
    delete m_server;
    m_server = nullptr;
    return false;
  }
  connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::answer);
  return true;
}

void SingleInstance::answer() {
  while (QLocalSocket* socket = m_server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        // A peer that sends more than a question is not one of ours.
        if (socket->bytesAvailable() > 64) socket->abort();
        return;
      }
      if (socket->readLine(64) != QByteArray(kAsk)) {
        socket->abort();
        return;
      }
      const Answer result = m_handler ? m_handler() : Answer::Raised;
      for (const AnswerText& a : kAnswers)
        if (a.answer == result) socket->write(a.text);
      socket->disconnectFromServer();
    });
  }
}

SingleInstance::Answer SingleInstance::askRunningInstance(int timeoutMs) {
  // Plain socket calls: a later start asks before the application object
  // exists.
  dvcommon::UniqueFd folderFd;
  const std::string folder = openInstanceFolder(nullptr, &folderFd);
  if (folder.empty()) return Answer::None;
  const std::string path = markAddress(folder, folderFd.get());
  if (path.empty()) return Answer::Unreachable;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::None;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return Answer::None;
  }
  std::string reply;
  if (::send(fd, kAsk, std::strlen(kAsk), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(std::strlen(kAsk))) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply.size() < 64 && (reply.empty() || reply.back() != '\n')) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd waiting{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[64];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  for (const AnswerText& a : kAnswers)
    if (reply == a.text) return a.answer;
  return Answer::Silent;
}

SingleInstance::Answer bringForward(QWidget* window) {
  if (window->isMinimized()) {
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    return SingleInstance::Answer::Restored;
  }
  if (window->isVisible()) {
    window->raise();
    window->activateWindow();
    return SingleInstance::Answer::Raised;
  }
  return SingleInstance::Answer::InTray;
}

void showInTrayNotice() {
  QMessageBox box(QMessageBox::Question, QStringLiteral("操作提示！"),
                  QStringLiteral("程序已被隐藏至托盘，请从托盘点击桌面图标显示主窗口！"),
                  QMessageBox::Ok);
  // The button reads as on every box of the desktop.
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  box.exec();
}

void showAlreadyRunningNotice() {
  QMessageBox box(QMessageBox::Information, QStringLiteral("操作提示！"),
                  QStringLiteral("桌面程序已在运行，请使用已打开的桌面窗口！"), QMessageBox::Ok);
  box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  box.exec();
}

}  // namespace desk
