#include "DvDownloadRunnable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <boost/bind/bind.hpp>
#include <cerrno>
#include <vector>

#include "FacadeInternal.h"
#include "core/CallLog.h"
#include "datamgr/DvDataMgr.h"
#include "dvcommon/FileBeside.h"
#include "dvcommon/LinkSafePath.h"
#include "dvcommon/LocalCodePage.h"
#include "ferryclient_data/ferryclient_data.h"

namespace {

QString fromRecord(const char* text) { return dvcommon::fromLocal(text); }

QByteArray utf8(const QString& text) { return text.toUtf8(); }

// A local copy reads and writes this much at a time.
constexpr size_t kCopyBufferBytes = 256 * 1024;

}  // namespace

CDvDownloadRunnable::CDvDownloadRunnable(CDvDataMgr& facade, bool overwrite,
                                         dvdm::TransferProgress progress)
    : m_facade(facade),
      m_progress(std::move(progress)),
      m_catalogueItem(true),
      m_overwrite(overwrite),
      m_pathPattern(facade.m_pathConvert ? QStringLiteral("^") + facade.m_convertFrom : QString()),
      m_kind(-1),
      m_itemId(dvdm::kNone) {}

CDvDownloadRunnable::CDvDownloadRunnable(CDvDataMgr& facade, const QString& localDir,
                                         const QString& sourcePath, const QString& applianceAddress,
                                         bool overwrite, dvdm::TransferProgress progress)
    : CDvDownloadRunnable(facade, overwrite, std::move(progress)) {
  m_catalogueItem = false;
  m_localDir = dvdm::normalisedPath(localDir, false);
  m_sourcePath = dvdm::normalisedPath(sourcePath, false);
  m_name = dvdm::lastPart(m_sourcePath);
  m_applianceAddress = applianceAddress;
  m_authMsg.set_type(1);
  m_authMsg.set_user_name(dvdm::localText(m_facade.roleName()));
}

CDvDownloadRunnable::~CDvDownloadRunnable() = default;

bool CDvDownloadRunnable::fetchDownloadInformation(const QString& localDir,
                                                   const QPair<int, unsigned int>& source) {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::fetchDownloadInformation");
  int kind = source.first;
  unsigned int id = source.second;
  if (kind == TYPE_FOLDER) {
    tagFolderTable folder{};
    if (m_facade.getFolder(id, folder) != RET_SUCCESS) {
      DV_LOG_LOCAL(site, "源地址获取失败:type(Folder) ID(%d)", static_cast<int>(id));
      return false;
    }
    if (folder.parentId == 0) {  // a disk's top folder stands for its whole disk
      kind = TYPE_DISK;
      id = folder.diskId;
    } else {
      m_sourcePath = m_facade.getFolderFullPath(id, m_applianceCode);
      if (m_sourcePath.isEmpty()) {
        DV_LOG_LOCAL(site, "源地址获取失败:type(Folder) ID(%d)", static_cast<int>(id));
        return false;
      }
      m_name = fromRecord(folder.name);
    }
  }
  if (kind == TYPE_DISK) {
    tagDiskTable disk{};
    if (m_facade.getDisk(id, disk) != RET_SUCCESS) {
      DV_LOG_LOCAL(site, "源地址获取失败:type(Disk) ID(%d)", static_cast<int>(id));
      return false;
    }
    m_applianceCode = fromRecord(disk.halvoCode);
    m_sourcePath = dvdm::normalisedPath(fromRecord(disk.path), false);
    m_name = fromRecord(disk.name);
  } else if (kind == TYPE_FILE) {
    tagFileTable file{};
    if (m_facade.getFile(id, file) != RET_SUCCESS) {
      DV_LOG_LOCAL(site, "源地址获取失败:type(File) ID(%d)", static_cast<int>(id));
      return false;
    }
    m_sourcePath = m_facade.getFileFullPath(id, m_applianceCode);
    if (m_sourcePath.isEmpty()) {
      DV_LOG_LOCAL(site, "源地址获取失败:type(File) ID(%d)", static_cast<int>(id));
      return false;
    }
    m_name = fromRecord(file.name);
  } else if (kind != TYPE_FOLDER) {
    DV_LOG_LOCAL(site, "源地址错误");
    return false;
  }
  m_kind = kind;
  m_itemId = id;

  m_applianceAddress = m_facade.getHalvoIP(m_applianceCode);
  if (m_applianceAddress.isEmpty()) {
    DV_LOG_LOCAL(site, "存储器信息获取失败:code(%s)", utf8(m_applianceCode).constData());
    return false;
  }
  m_localDir = dvdm::normalisedPath(localDir, false);
  m_authMsg.set_type(0);
  m_authMsg.set_user_name(dvdm::localText(m_facade.roleName()));
  return true;
}

void CDvDownloadRunnable::report(int result, int percent) const {
  dvdm::report(m_progress, dvdm::localText(m_taskId), dvdm::kDownload, result, percent);
}

void CDvDownloadRunnable::run() {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::run");
  if (m_facade.m_ending) return;  // the data manager is going: the task never starts
  m_taskId = dvdm::newTaskId(m_name);
  report(0, 0);

  m_channel = m_facade.newChannel(m_applianceAddress);
  if (!m_channel) {
    report(dvdm::kResultNoChannel, 0);
    return;
  }
  if (m_catalogueItem) {
    if (download(m_localDir, m_kind, m_itemId, m_overwrite)) {
      report(0, 100);
    } else {
      DV_LOG(site, "download Failed!");
    }
  } else {
    downloadPackage();
  }
  m_facade.m_releaseChannel(dvdm::localText(m_applianceAddress));
}

void CDvDownloadRunnable::downloadPackage() {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::run");
  if (!dvdm::isPlainName(m_name)) {
    DV_LOG(site, "Refused Local Name : %s!", dvdm::localText(m_name).c_str());
    report(dvdm::kResultLocalFile, 0);
    return;
  }
  if (m_facade.m_pathConvert) {
    bool isDir = false;
    const QString source = convertedPath(m_sourcePath, &isDir);
    if (source.isEmpty()) {
      report(isDir ? dvdm::kResultLocalDir : dvdm::kResultLocalFile, 0);
    } else if (!isDir) {
      if (copyFile(source, m_localDir, m_name, m_overwrite)) {
        report(0, 100);
      } else {
        report(dvdm::kResultLocalFile, 0);
      }
    } else if (copyDirectory(source, m_localDir, m_name, m_overwrite)) {
      report(0, 100);
    } else {
      report(dvdm::kResultLocalDir, 0);
    }
    return;
  }
  QString target = m_localDir;
  if (!target.endsWith(QLatin1Char('/'))) target += QLatin1Char('/');
  target += m_name;
  const ferryclient_data::DataProgressCallback callback =
      boost::bind(&downloadCallBack, boost::placeholders::_1, boost::placeholders::_2,
                  boost::placeholders::_3, dvdm::localText(m_taskId), m_progress);
  const int rc =
      ferryclient_data::Download(m_channel, dvdm::localText(m_sourcePath), dvdm::localText(target),
                                 !m_overwrite, callback, &m_authMsg, nullptr);
  if (rc != 0) {
    report(dvdm::kResultNotStarted, 0);
    DV_LOG(site, "ferryclient_data::Download Failed!");
  }
}

bool CDvDownloadRunnable::download(const QString& localDir, int itemKind, unsigned int itemId,
                                   bool overwrite) {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::download");
  if (m_facade.m_ending) {  // the transfer library has ended: nothing more starts
    DV_LOG(site, "Data Manager Ending, Download Stopped!");
    report(dvdm::kResultNotStarted, 0);
    return false;
  }
  if (itemKind == TYPE_FILE) {
    QString code;
    const QString path = m_facade.getFileFullPath(itemId, code);
    if (path.isEmpty()) {
      report(dvdm::kResultLookUp, 0);
      return false;
    }
    const QString name = dvdm::lastPart(path);
    if (!dvdm::isPlainName(name)) {
      DV_LOG(site, "Refused Local Name : %s!", dvdm::localText(name).c_str());
      report(dvdm::kResultLookUp, 0);
      return false;
    }
    if (m_facade.m_pathConvert) {
      bool isDir = false;
      const QString source = convertedPath(path, &isDir);
      if (source.isEmpty() || !copyFile(source, localDir, name, overwrite)) {
        report(dvdm::kResultLocalFile, 0);
        return false;
      }
      return true;
    }
    const QString target = QDir(localDir).filePath(name);
    const int rc = ferryclient_data::Download(
        m_channel, dvdm::localText(path), dvdm::localText(target), !overwrite,
        ferryclient_data::DataProgressCallback(), &m_authMsg, nullptr);
    if (rc != 0) {
      DV_LOG(site, "ferryclient_data::Download Failed : %s", dvdm::localText(target).c_str());
      report(rc, 0);
      return false;
    }
    return true;
  }
  if (itemKind == TYPE_FOLDER) {
    tagFolderTable folder{};
    if (m_facade.getFolder(itemId, folder) != RET_SUCCESS) {
      DV_LOG(site, "getFolder Failed,ID(%d)", static_cast<int>(itemId));
      report(dvdm::kResultLookUp, 0);
      return false;
    }
    const QString name = fromRecord(folder.name);
    if (!makeLocalFolder(localDir, name)) return false;
    return downloadChildren(folder.id, QDir(localDir).filePath(name), overwrite);
  }
  // A disk: its top folder's content into a folder named after the disk.
  tagDiskTable disk{};
  if (m_facade.getDisk(itemId, disk) != RET_SUCCESS) {
    DV_LOG(site, "getDisk Failed,ID(%d)", static_cast<int>(itemId));
    report(dvdm::kResultLookUp, 0);
    return false;
  }
  const QString name = fromRecord(disk.name);
  const unsigned int top = m_facade.getFolderID(disk.id, 0, name);
  if (top == dvdm::kNone) {
    DV_LOG(site, "getFolderID Failed,DiskID(%d) ParentID(0) Name(%s)", static_cast<int>(disk.id),
           disk.name);
    report(dvdm::kResultLookUp, 0);
    return false;
  }
  if (!makeLocalFolder(localDir, name)) return false;
  return downloadChildren(top, QDir(localDir).filePath(name), overwrite);
}

bool CDvDownloadRunnable::downloadChildren(unsigned int parentId, const QString& localDir,
                                           bool overwrite) {
  QList<tagFileTable> files;
  QList<tagFolderTable> folders;
  if (m_facade.getFileByParentID(parentId, files) == RET_FAILED ||
      m_facade.getFolderByParentID(parentId, folders) == RET_FAILED) {
    report(dvdm::kResultLookUp, 0);
    return false;
  }
  for (const tagFileTable& file : files) {
    if (!download(localDir, TYPE_FILE, file.id, overwrite)) return false;
  }
  for (const tagFolderTable& folder : folders) {
    if (!download(localDir, TYPE_FOLDER, folder.id, overwrite)) return false;
  }
  return true;
}

bool CDvDownloadRunnable::makeLocalFolder(const QString& localDir, const QString& name) {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::download");
  const QString path = QDir(localDir).filePath(name);
  if (!dvdm::isPlainName(name)) {
    DV_LOG(site, "Refused Local Name : %s!", dvdm::localText(name).c_str());
    report(dvdm::kResultLookUp, 0);
    return false;
  }
  // Made, or opened, without following a link that stands in its place.
  dvcommon::LinkSafeFolder folder;
  int error = folder.open(dvdm::localText(localDir));
  if (error == 0) error = folder.openDirectory(dvdm::localText(name), true);
  if (error != 0) {
    DV_LOG(site, "Dist Dir doesn't exist and mkdir Failed : %s", dvdm::localText(path).c_str());
    report(dvdm::kResultLocalDir, 0);
    return false;
  }
  return true;
}

QString CDvDownloadRunnable::convertedPath(const QString& serverPath, bool* isDir) {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::convertedPath");
  *isDir = false;
  const QRegularExpressionMatch match = m_pathPattern.match(serverPath);
  if (!match.hasMatch()) {
    DV_LOG(site, "Converted Path Refused : %s!", dvdm::localText(serverPath).c_str());
    return QString();
  }
  const QString& to = m_facade.m_convertTo;
  QString local = serverPath;
  local.replace(m_pathPattern, to);
  const QFileInfo info(local);
  if (!info.exists()) {
    DV_LOG(site, "Converted Path Not Found : %s!", dvdm::localText(local).c_str());
    return QString();
  }
  *isDir = info.isDir();
  // Only what lies under the conversion's target folder may be copied: a
  // server path could otherwise name any local file. The target folder is
  // the matched start of the path rewritten by the same replacement (the
  // rest of the path follows it unchanged), so that back-references in `to`
  // take their captured texts; and since those texts come from the server,
  // that folder must itself lie under the fixed folder of `to` (its text
  // before the first back-reference, up to its last "/").
  const QString rewrittenStart =
      local.left(local.size() - (serverPath.size() - match.capturedEnd(0)));
  const QString canonical = info.canonicalFilePath();
  const QString base = QFileInfo(rewrittenStart).canonicalFilePath();
  bool under = isUnder(canonical, base);
  const int reference = to.indexOf(QRegularExpression(QStringLiteral("\\\\[0-9]")));
  if (under && reference >= 0) {
    const QString fixedFolder = to.left(to.lastIndexOf(QLatin1Char('/'), reference) + 1);
    under = fixedFolder.isEmpty() || isUnder(base, QFileInfo(fixedFolder).canonicalFilePath());
  }
  if (!under) {
    DV_LOG(site, "Converted Path Refused : %s!", dvdm::localText(local).c_str());
    return QString();
  }
  return local;
}

bool CDvDownloadRunnable::isUnder(const QString& canonicalPath, const QString& canonicalBase) {
  if (canonicalBase.isEmpty() || canonicalPath.isEmpty()) return false;
  return canonicalPath == canonicalBase ||
         canonicalPath.startsWith(canonicalBase.endsWith(QLatin1Char('/'))
                                      ? canonicalBase
                                      : canonicalBase + QLatin1Char('/'));
}

bool CDvDownloadRunnable::copyFile(const QString& sourcePath, const QString& targetDir,
                                   const QString& targetName, bool overwrite) {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::copyFile");
  const QString target = QDir(targetDir).filePath(targetName);
  const bool exists = QFile::exists(target);
  if (exists && !overwrite) return true;
  // The source is opened without waiting, and only a regular file is copied:
  // a FIFO at its path would hold the copy's open until a writer came, and
  // the data manager's end with it. The copy reads the file that was opened.
  dvcommon::UniqueFd source;
  struct stat sourceStatus;
  if (dvcommon::openRegularFile(dvdm::localText(sourcePath), O_RDONLY, 0, &source) != 0 ||
      ::fstat(source.get(), &sourceStatus) != 0) {
    DV_LOG(site, "Copy File Failed : %s!", dvdm::localText(target).c_str());
    return false;
  }
  // The copy is made beside the target and renamed over it only when it is
  // whole: a copy that fails (a full disk) leaves the file that was there, and
  // no part of its own at the name, which a later copy without overwrite
  // would keep as done. Whatever else than a folder stands at the name (a
  // link, a FIFO) is replaced, as a removal would have replaced it.
  dvcommon::FileBeside copy;
  const int made =
      copy.create(AT_FDCWD, dvdm::localText(target), dvcommon::FileBeside::kAnyButFolder);
  if (made == EISDIR && exists) {
    DV_LOG(site, "Remove File Failed : %s!", dvdm::localText(target).c_str());
    return false;
  }
  // The copy takes the source's permissions once it is at the name, and is
  // the writing user's alone until then (a file of another user that is
  // written over in place keeps its own).
  bool copied = made == 0;
  if (copied) copy.setMode(sourceStatus.st_mode & 0777);
  std::vector<char> buffer(kCopyBufferBytes);
  while (copied) {
    const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    copied = copy.write(buffer.data(), static_cast<size_t>(n)) == 0;
  }
  if (!copied || copy.commit() != 0) {
    DV_LOG(site, "Copy File Failed : %s!", dvdm::localText(target).c_str());
    return false;
  }
  return true;
}

bool CDvDownloadRunnable::copyDirectory(const QString& sourcePath, const QString& targetDir,
                                        const QString& targetName, bool overwrite) {
  const dvdm::LogSite site = DV_SITE("CDvDownloadRunnable::copyDirectory");
  const QString target = QDir(targetDir).filePath(targetName);
  dvcommon::LinkSafeFolder folder;
  int error = folder.open(dvdm::localText(targetDir));
  if (error == 0) error = folder.openDirectory(dvdm::localText(targetName), true);
  if (error != 0) {
    DV_LOG(site, "mkdir Failed : %s!", dvdm::localText(target).c_str());
    return false;
  }
  // Every entry is listed, hidden ones (".name") too: a copy of a folder
  // holds all of it, as the download that it stands for does, but for the
  // parts that writers of its files keep beside them. Links are
  // listed too (System lists the broken ones), so that one is never passed
  // over: it could lead out of the conversion's target folder, so it is not
  // followed, and the copy, which would be incomplete without it, fails.
  const QFileInfoList entries = QDir(sourcePath)
                                    .entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot,
                                                   QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    if (m_facade.m_ending) {
      DV_LOG(site, "Data Manager Ending, Copy Stopped : %s!", dvdm::localText(target).c_str());
      return false;
    }
    if (entry.isSymLink()) {
      DV_LOG(site, "Copy Link Refused : %s!", dvdm::localText(entry.filePath()).c_str());
      return false;
    }
    bool ok = true;
    if (entry.isDir()) {
      ok = copyDirectory(entry.filePath(), target, entry.fileName(), overwrite);
    } else if (entry.isFile() &&
               !dvcommon::FileBeside::isPartName(dvdm::localText(entry.fileName()))) {
      ok = copyFile(entry.filePath(), target, entry.fileName(), overwrite);
    }  // else a writer's part, or a system entry (device, pipe, socket), not copied
    if (!ok) return false;
  }
  return true;
}

void downloadCallBack(const std::string& /*transferTaskId*/, int result, int percent,
                      const std::string& innerTaskId, dvdm::TransferProgress progress) {
  const dvdm::LogSite site = DV_SITE("downloadCallBack");
  if (progress) {
    progress(innerTaskId.c_str(), dvdm::kDownload, result, percent);
  } else if (result != 0) {
    DV_LOG(site, "Download Task is Failed!");
  } else if (percent == 0) {
    DV_LOG(site, "Download Task is Started!");
  } else if (percent == 100) {
    DV_LOG(site, "Download Task is Successed!");
  } else {
    DV_LOG(site, "Download Task is Running!");
  }
}
