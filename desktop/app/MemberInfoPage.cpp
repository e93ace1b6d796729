/*
 * Writes, for each request, a page that submits the member's sign-on form into a fresh owner-only
 * file in the private folder, and hands its file address to the browser. Each path stays in
 * m_pages until its one-shot timer, the destructor or a later start's removeLeftPages deletes the
 * file. open builds the text with pageText and records the path before starting the timer, and
 * remove drops both the file and the list entry.
 */
#include "app/MemberInfoPage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/SingleInstance.h"
#include "core/DeskTrace.h"
#include "dvcommon/ClockTimer.h"
#include "dvcommon/DvPaths.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/OwnerOnlyFile.h"
#include "settings/ServerAddress.h"

namespace desk {
namespace {

const char kPagePath[] = "/schola/user_findUserInfoByApp.action";
// The local pages' names: the prefix, six characters of mkostemps, the
// suffix.
const char kPagePrefix[] = "member-info-";
const char kPageSuffix[] = ".html";
// For these affixes this is 12 + 6 + 5 = 23 characters, and removeLeftPages deletes only names of
// exactly that length.
constexpr int kPageNameLength = sizeof kPagePrefix - 1 + 6 + sizeof kPageSuffix - 1;

// Checks only length, prefix and suffix, so any six middle characters that mkostemps chose pass.
bool isPageName(const char* name) {
  const std::size_t length = std::strlen(name);
  return length == static_cast<std::size_t>(kPageNameLength) &&
         std::strncmp(name, kPagePrefix, sizeof kPagePrefix - 1) == 0 &&
         std::strcmp(name + length - (sizeof kPageSuffix - 1), kPageSuffix) == 0;
}

// Loops because write may take fewer bytes than asked; EINTR retries, while an error or a zero
// return gives false.
bool writeAll(int fd, const QByteArray& bytes) {
  const char* at = bytes.constData();
  qint64 left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= n;
  }
  return true;
}

}  // namespace

MemberInfoPages::MemberInfoPages(QObject* parent) : QObject(parent) {}

MemberInfoPages::~MemberInfoPages() {
  for (const QString& path : m_pages) QFile::remove(path);
}

QByteArray MemberInfoPages::pageText(const QString& host, const QString& member,
                                     const QString& password) {
  // The action is built as a URL so the host is encoded before it is HTML-escaped into the
  // attribute.
  QUrl action;
  action.setScheme(QStringLiteral("http"));
  action.setHost(host);
  action.setPort(kWebPagePort);
  action.setPath(QString::fromLatin1(kPagePath));
  // Each inserted value is HTML-escaped, so a quote or angle bracket in a name or password cannot
  // end its attribute early.
  const QString text = QStringLiteral(
                           "<!DOCTYPE html>\n"
                           "<html><head><meta charset=\"utf-8\"><title>个人信息</title></head>\n"
                           "<body>\n"
                           "<form method=\"get\" action=\"%1\" accept-charset=\"utf-8\">\n"
                           "<input type=\"hidden\" name=\"userName\" value=\"%2\">\n"
                           "<input type=\"hidden\" name=\"password\" value=\"%3\">\n"
                           "<noscript><button type=\"submit\">个人信息</button></noscript>\n"
                           "</form>\n"
                           "<script>document.forms[0].submit();</script>\n"
                           "</body></html>\n")
                           .arg(QString::fromLatin1(action.toEncoded()).toHtmlEscaped(),
                                member.toHtmlEscaped(), password.toHtmlEscaped());
  return text.toUtf8();
}

bool MemberInfoPages::open(const QString& host, const QString& member, const QString& password) {
  DV_ASSERT_GUI_THREAD();
  // The page holds the password: only in the user's own closed folder.
  std::string why;
  const std::string folder = instanceFolder(&why);
  if (folder.empty()) {
    KM_TRACE("[Error] No private folder for the member-information page: %s", why.c_str());
    return false;
  }
  std::string name = dvcommon::joinPath(folder, std::string(kPagePrefix) + "XXXXXX" + kPageSuffix);
  // mkostemps replaces the six X's while keeping the last five characters, the suffix, and creates
  // the file exclusively.
  const int fd = ::mkostemps(&name[0], sizeof kPageSuffix - 1, O_CLOEXEC);
  if (fd < 0) {
    KM_TRACE("[Error] Member-information page not written: %s", std::strerror(errno));
    return false;
  }
  // The file system's name of the page, in the local code page (a home
  // folder's name may be GBK): QFile and the page's address encode it back.
  const QString path = dvcommon::fromLocal(name);
  // Permissions are narrowed before any byte is written, and nothing is written if that fails; the
  // descriptor is closed either way.
  const bool written =
      dvcommon::restrictToOwner(fd) && writeAll(fd, pageText(host, member, password));
  ::close(fd);
  if (!written) {
    // A partly written or unrestricted file is deleted at once rather than left behind.
    QFile::remove(path);
    KM_TRACE("[Error] Member-information page not written");
    return false;
  }
  // Listed before the timer starts, so the destructor removes the page even if the object ends
  // within kKeepPage.
  m_pages << path;
  auto* keep = new dvcommon::ClockTimer(this);
  keep->setSingleShot(true);
  connect(keep, &dvcommon::ClockTimer::timeout, this, [this, path, keep] {
    remove(path);
    keep->deleteLater();
  });
  keep->start(static_cast<int>(std::chrono::milliseconds(kKeepPage).count()));
  // A browser that does not open it still leaves true: the page was written and waits for its
  // timer.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
    KM_TRACE("[Error] No browser took the member-information page");
  return true;
}

int MemberInfoPages::removeLeftPages() {
  // With no folder, or one that cannot be opened, nothing is removed and 0 is returned.
  const std::string folder = instanceFolder();
  if (folder.empty()) return 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Counts only names actually unlinked, working relative to the open directory instead of
    // rebuilding each path.
    if (isPageName(entry->d_name) && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  if (removed > 0)
    KM_TRACE("[In] Removed %d member-information pages left by an earlier run", removed);
  return removed;
}

void MemberInfoPages::remove(const QString& path) {
  QFile::remove(path);
  // Dropping the entry keeps the destructor from removing this path again.
  m_pages.removeAll(path);
}

}  // namespace desk
