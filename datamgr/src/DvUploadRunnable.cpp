/*
 * Resolves one upload's destination, then hands the local path to the transfer library.
 * fetchUploadInformation must run first: it fills the storage path, appliance address, folder id
 * and the auth message that run sends. run, on a pool thread, names the task, opens a channel,
 * starts the upload with a bound uploadCallback and releases the channel.
 */
#include "DvUploadRunnable.h"

#include <QDir>
#include <QFileInfo>
#include <boost/bind/bind.hpp>

#include "FacadeInternal.h"
#include "core/CallLog.h"
#include "datamgr/DvDataMgr.h"
#include "dvcommon/LocalCodePage.h"
#include "ferryclient_data/ferryclient_data.h"

CDvUploadRunnable::CDvUploadRunnable(CDvDataMgr& facade, bool overwrite, unsigned int extraId,
                                     dvdm::TransferProgress progress)
    : m_facade(facade),
      m_progress(std::move(progress)),
      m_overwrite(overwrite),
      m_folderId(dvdm::kNone),
      m_extraId(extraId) {}

CDvUploadRunnable::~CDvUploadRunnable() = default;

bool CDvUploadRunnable::fetchUploadInformation(const QString& localPath,
                                               const QPair<int, unsigned int>& destination) {
  const dvdm::LogSite site = DV_SITE("CDvUploadRunnable::fetchUploadInformation");
  const int kind = destination.first;
  const unsigned int id = destination.second;
  if (kind == TYPE_DISK) {
    tagDiskTable disk{};
    if (m_facade.getDisk(id, disk) != RET_SUCCESS) {
      DV_LOG_LOCAL(site, "目的地址获取失败:type(%d) ID(%d)", kind, static_cast<int>(id));
      return false;
    }
    const QString diskName = dvcommon::fromLocal(disk.name);
    // The top folder goes to the appliance with the upload: without it the
    // upload cannot name its folder, so the look-up fails here.
    m_folderId = m_facade.getFolderID(disk.id, 0, diskName);
    if (m_folderId == dvdm::kNone) {
      DV_LOG_LOCAL(site, "目的地址获取失败:type(%d) ID(%d)", kind, static_cast<int>(id));
      return false;
    }
    m_applianceCode = dvcommon::fromLocal(disk.halvoCode);
    // The disk's path, with "\" turned to "/" and one trailing "/" dropped, is the remote folder.
    m_storagePath = dvdm::normalisedPath(dvcommon::fromLocal(disk.path), true);
  } else if (kind == TYPE_FOLDER) {
    m_storagePath = m_facade.getFolderFullPath(id, m_applianceCode);
    if (m_storagePath.isEmpty()) {
      DV_LOG_LOCAL(site, "目的地址获取失败:type(%d) ID(%d)", kind, static_cast<int>(id));
      return false;
    }
    m_storagePath = dvdm::normalisedPath(m_storagePath, true);
    m_folderId = id;
  } else {
    DV_LOG_LOCAL(site, "目的地址错误:type(%d) ID(%d)", kind, static_cast<int>(id));
    return false;
  }

  // Both branches end with an appliance code; an empty address for it fails the look-up before
  // anything is sent.
  m_applianceAddress = m_facade.getHalvoIP(m_applianceCode);
  if (m_applianceAddress.isEmpty()) {
    DV_LOG_LOCAL(site, "存储器信息获取失败:code(%s)", m_applianceCode.toUtf8().constData());
    return false;
  }
  // The trailing "/" must go: run takes the file name from this path, and "D:/up/" would give an
  // empty name where "D:/up" gives "up".
  m_localPath = dvdm::normalisedPath(localPath, true);

  m_authMsg.set_type(0);
  m_authMsg.set_user_name(dvdm::localText(m_facade.roleName()));
  m_authMsg.set_flag(true);
  m_authMsg.set_mode(1);
  m_authMsg.set_folder_id(m_folderId);
  if (m_extraId != dvdm::kNone) m_authMsg.set_extra_id(m_extraId);
  return true;
}

void CDvUploadRunnable::report(int result, int percent) const {
  dvdm::report(m_progress, dvdm::localText(m_taskId), dvdm::kUpload, result, percent);
}

void CDvUploadRunnable::run() {
  const dvdm::LogSite site = DV_SITE("CDvUploadRunnable::run");
  if (m_facade.m_ending) return;  // the data manager is going: the task never starts
  const QString name = QFileInfo(m_localPath).fileName();
  // The task id, the file name plus a new braced UUID, is made here and carries every report that
  // run makes.
  m_taskId = dvdm::newTaskId(name);
  // Result 0 at 0 percent tells the caller the task has started, before any channel exists.
  report(0, 0);

  m_channel = m_facade.newChannel(m_applianceAddress);
  if (!m_channel) {
    report(dvdm::kResultNoChannel, 0);
    return;
  }
  // Example: storage path "/disk1" and name "a.txt" give "/disk1/a.txt".
  const QString remotePath = QDir(m_storagePath).filePath(name);
  // Bound whether or not there is a progress function: with one, the
  // library takes the transfer over and run does not wait for it.
  const ferryclient_data::DataProgressCallback callback =
      boost::bind(&uploadCallback, boost::placeholders::_1, boost::placeholders::_2,
                  boost::placeholders::_3, dvdm::localText(m_taskId), m_progress);
  // The library gets both paths in the local code page, the negated overwrite flag and the auth
  // message that fetchUploadInformation filled.
  const int rc =
      ferryclient_data::Upload(m_channel, dvdm::localText(remotePath), dvdm::localText(m_localPath),
                               !m_overwrite, callback, &m_authMsg, nullptr);
  // Any nonzero return is reported as kResultNotStarted at 0 percent.
  if (rc != 0) {
    report(dvdm::kResultNotStarted, 0);
    DV_LOG(site, "ferryclient_data::Upload Failed!");
  }
  // The channel is released by appliance address whether or not the upload started.
  m_facade.m_releaseChannel(dvdm::localText(m_applianceAddress));
}

// The inner id is the task id that run bound, so the caller's reports all carry one id; the
// library's transfer id reaches only the log.
void uploadCallback(const std::string& transferTaskId, int result, int percent,
                    const std::string& innerTaskId, dvdm::TransferProgress progress) {
  const dvdm::LogSite site = DV_SITE("uploadCallback");
  DV_LOG(site, "Upload RPC TaskID : %s, Inner TaskID : %s", transferTaskId.c_str(),
         innerTaskId.c_str());
  dvdm::report(progress, innerTaskId, dvdm::kUpload, result, percent);
}
