#include "app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QWidget>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/DeskTrace.h"
#include "dvcommon/DvPaths.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"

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

// A folder this user owns, that is no link and that nobody else may enter.
bool isPrivateFolder(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

std::string markPath() { return dvcommon::joinPath(instanceFolder(), kInstanceMarkName); }

}  // namespace

std::string instanceFolder() {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && isPrivateFolder(runtime)) {
    folder = dvcommon::joinPath(runtime, "kelmora");
  } else {
    folder = "/tmp/kelmora-" + std::to_string(::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  return isPrivateFolder(folder) ? folder : std::string();
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  if (m_server) {
    m_server->close();
    delete m_server;
  }
  if (m_lockFd >= 0) ::close(m_lockFd);
}

SingleInstance::Lock SingleInstance::acquire() {
  DV_ASSERT_GUI_THREAD();
  const std::string folder = instanceFolder();
  if (folder.empty()) return Lock::Unavailable;
  const std::string path = dvcommon::joinPath(folder, kInstanceLockName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Lock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Lock::HeldElsewhere : Lock::Unavailable;
  }
  m_lockFd = fd;
  return Lock::Acquired;
}

bool SingleInstance::mark(std::function<Answer()> handler) {
  DV_ASSERT_GUI_THREAD();
  if (m_lockFd < 0 || m_server) return false;
  m_handler = std::move(handler);
  const QString path = QString::fromStdString(markPath());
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
  const std::string path = markPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (instanceFolder().empty() || path.size() >= sizeof(address.sun_path)) return Answer::None;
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
  box.exec();
}

}  // namespace desk
