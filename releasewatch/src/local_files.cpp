// The SessionBlock readers, the host's folders, the flag and notes files and
// the search for the updater.
#include "releasewatch/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "dvcommon/DvPaths.h"
#include "dvcommon/FileBeside.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/ProcStat.h"
#include "releasewatch/command_line.h"
#include "releasewatch/logger.h"
#include "sessionblock/SessionBlock.h"

namespace release_watch {

// ---- the SessionBlock -------------------------------------------------------

namespace {

// A block passed over (another user's, or one others may write) is logged
// and the walk goes on as if it did not exist.
bool findBlock(sessionblock::SessionData* data) {
  return sessionblock::findSessionBlock(
      data, 0, [](const std::string& line) { Logger::Instance()->error(line); });
}

}  // namespace

std::vector<std::string> readSessionBlock() {
  sessionblock::SessionData data;
  if (!findBlock(&data)) return {};
  return {data.reservedAddress, data.updateAddress, data.userId, data.token};
}

bool readUpdateFlag() {
  sessionblock::SessionData data;
  return findBlock(&data) && data.autoUpdate != 0;
}

int getUpdateServer(std::string& server, std::string& token) {
  const std::vector<std::string> texts = readSessionBlock();
  if (texts.size() != sessionblock::kSlotCount) {
    Logger::Instance()->error("updateIP is NULL");
    return 0;
  }
  server = texts[sessionblock::kUpdateAddressSlot];
  token = texts[sessionblock::kTokenSlot];
  return 1;
}

// ---- the host program's folders -------------------------------------------

std::string hostProgramPath() { return dvcommon::programFilePath(); }

std::string parentPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string folderWithSeparator(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path + '/' : path.substr(0, slash + 1);
}

std::string currentFolder() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string(".");
}

std::string hostDir() { return parentPath(hostProgramPath()); }

std::string hostParentDir() { return parentPath(hostDir()); }

// ---- the flag and notes files ----------------------------------------------

namespace {

// Index of the last folder of path named exactly name, npos when none. Only
// whole folder names count: "MyKelmoraNetApps" holds no product folder.
std::size_t lastFolderNamed(const std::string& path, const std::string& name) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (end - begin == name.size() && path.compare(begin, name.size(), name) == 0) return begin;
    if (slash == std::string::npos) break;
    end = slash;
  }
  return std::string::npos;
}

}  // namespace

std::string productParentFolder(const std::string& hostFolder) {
  std::size_t at = lastFolderNamed(hostFolder, kProductFolder);
  if (at == std::string::npos || at == 0) at = lastFolderNamed(hostFolder, kProductFolderLower);
  if (at == std::string::npos) return dvcommon::withTrailingSlash(hostFolder);
  return hostFolder.substr(0, at);  // ends with the '/' before the product folder
}

std::string flagFilePath(const std::string& appId) {
  return productParentFolder(hostDir()) + kFlagFilePrefix + appId;
}

std::string updateInfoPath() { return productParentFolder(hostDir()) + kUpdateInfoFileName; }

bool writeFlagStatus(const std::string& appId) {
  const std::string path = flagFilePath(appId);
  if (writeTextFile(path, kFlagContent)) return true;
  Logger::Instance()->error("writeFlagStatus error, filePath : " + path);
  // The flag marks the update pending by being there (openApp): where its
  // bytes cannot be written (a full disk), an empty one still keeps the app
  // from starting while the updater replaces it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
  if (fd >= 0) ::close(fd);
  return false;
}

bool writeUpdateInfo(const std::string& notesUtf8) {
  const std::string path = updateInfoPath();
  const std::string text =
      dvcommon::utf8ToLocal(kUpdateInfoHeaderUtf8) + "\n" + dvcommon::utf8ToLocal(notesUtf8);
  if (writeTextFile(path, text)) return true;
  Logger::Instance()->error("writeUpdateInfo error, filePath : " + path);
  return false;
}

std::string updaterRecordPath(const std::string& flagPath) {
  return flagPath + kUpdaterRecordSuffix;
}

bool writeUpdaterRecord(const std::string& flagPath, pid_t pid) {
  const std::string path = updaterRecordPath(flagPath);
  const std::optional<dvcommon::ProcStat> stat = dvcommon::readProcStat(pid);
  bool written = false;
  if (stat) {
    const std::string text = std::to_string(pid) + " " + std::to_string(stat->startTime) + "\n";
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      // One write: a reader sees the whole record or an incomplete one,
      // which counts as no record.
      written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
    }
  }
  if (!written) Logger::Instance()->error("writeUpdaterRecord error, filePath : " + path);
  return written;
}

bool flagIsStale(const std::string& flagPath) {
  const int fd =
      ::open(updaterRecordPath(flagPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  if (n <= 0 || buffer[n - 1] != '\n') return false;
  buffer[n] = '\0';
  long pid = 0;
  unsigned long long ticks = 0;
  char end = 0;
  if (std::sscanf(buffer, "%ld %llu%c", &pid, &ticks, &end) != 3 || end != '\n' || pid <= 0)
    return false;
  return dvcommon::processEnded(static_cast<pid_t>(pid), ticks);
}

bool fileExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  Logger::Instance()->error("file not exist, filePath : " + path);
  return false;
}

bool writeTextFile(const std::string& path, const std::string& text) {
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // A pipe or a device at the name is written to as it is: it keeps no
  // earlier copy, and a rename would take it away from its reader.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (!file) return false;
    const bool written = std::fwrite(crlf.data(), 1, crlf.size(), file) == crlf.size();
    return std::fclose(file) == 0 && written;
  }
  // Otherwise beside the name first, and over it only once the file is
  // whole: a reader (the updater) finds the earlier file or the whole new
  // one, never a cut one, and a failed write leaves the earlier one. A link
  // at the name is replaced, not written through.
  dvcommon::FileBeside out;
  return out.create(AT_FDCWD, path, dvcommon::FileBeside::kAnyButFolder) == 0 &&
         out.write(crlf.data(), crlf.size()) == 0 && out.commit() == 0;
}

// ---- the updater program ----------------------------------------------------

namespace {

// True when path, a directory entry named kUpdaterFileName, counts as the
// updater: a file, or a link that leads to a file.
bool isUpdaterFile(const std::string& path) {
  struct stat entry;
  if (::lstat(path.c_str(), &entry) != 0 || S_ISDIR(entry.st_mode)) return false;
  struct stat target;
  return ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode);
}

// The depth-first walk below one folder. Folders are known by device and
// inode, so a folder reached twice (a bind mount of a parent) ends the walk
// there instead of looping.
class UpdaterSearch {
 public:
  explicit UpdaterSearch(std::vector<std::string>& found) : found_(found) {}

  // Lists the folder's entries in name order: a sub-folder is walked first
  // and the listing goes on after it, whatever it found; the first updater
  // file of the folder itself is appended and ends the listing of this
  // folder.
  void walk(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!visited_.insert({st.st_dev, st.st_ino}).second) return;
    for (const std::string& name : sortedEntries(folder)) {
      const std::string path = dvcommon::joinPath(folder, name);
      struct stat entry;
      if (::lstat(path.c_str(), &entry) != 0) continue;
      if (S_ISDIR(entry.st_mode)) {
        walk(path);
        continue;
      }
      // A link counts when it leads to a file; links to folders are not
      // followed.
      if (name != kUpdaterFileName || !isUpdaterFile(path)) continue;
      found_.push_back(path);
      return;
    }
  }

 private:
  static std::vector<std::string> sortedEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string>& found_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

}  // namespace

bool searchUpdateExe(const std::string& folder, std::vector<std::string>& found) {
  UpdaterSearch(found).walk(folder);
  return !found.empty();
}

std::string findUpdateExe(const std::string& filePath) {
  std::vector<std::string> found;
  std::string path = filePath;
  for (int pass = 0; pass < 3; ++pass) {
    path = parentPath(path);
    if (path.empty()) break;  // above the root
    // The folder's own updater before anything in its sub-folders: store
    // apps install into the program folder, and a file of theirs that bears
    // the updater's name must not be started as the updater.
    const std::string own = dvcommon::joinPath(path, kUpdaterFileName);
    if (isUpdaterFile(own)) return own;
    if (searchUpdateExe(path, found)) return found.front();
  }
  return std::string();
}

std::string updaterPath() { return findUpdateExe(hostProgramPath()); }

}  // namespace release_watch
