// Upload and download requests: the look-ups on the caller's thread, then one
// transfer task on the facade's thread pool; and the look-ups of application
// packages by app id or software id.
#include <memory>

#include "DvDownloadRunnable.h"
#include "DvUploadRunnable.h"
#include "FacadeInternal.h"
#include "core/CallLog.h"
#include "core/CatalogueCall.h"
#include "datamgr/DvDataMgr.h"
#include "datamsg_service.pb.h"
#include "dvcommon/LocalCodePage.h"

namespace dms = datamsgserver;

namespace {

// A text of the host's, in the local code page (the host's C-string
// codec); null reads as empty.
QString hostText(const char* text) { return dvcommon::fromLocal(text ? text : ""); }

// The package path of one version record (field #4); empty on failure.
template <class Rpc>
QString packagePath(const dvdm::CallContext& ctx, const char* member, const Rpc& rpc,
                    const dms::VersionBeanReq& req) {
  // The frame is held across the version look-up.
  dvdm::CallFrame frame(ctx.site, member);
  dms::VersionBeanRsp rsp;
  // Only result 0 succeeds; any other result gives an empty path.
  if (dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kZero) != dvdm::Verdict::kSuccess) {
    return QString();
  }
  // A reply without a versiontab yields protobuf's default message with an empty path, so the
  // result is empty, as for a failed call.
  const std::string& path = rsp.versiontab().path();
  return QString::fromUtf8(path.data(), static_cast<int>(path.size()));
}

}  // namespace

bool CDvDataMgr::upload(const QString& localPath, const QPair<int, unsigned int>& destination,
                        unsigned int extraId, bool overwrite,
                        boost::function<void(const char*, int, int, int)> progress) {
  // The task is owned here until its look-ups succeed; on false it is deleted when task leaves
  // scope, and nothing is queued.
  std::unique_ptr<CDvUploadRunnable> task(
      new CDvUploadRunnable(*this, overwrite, extraId, std::move(progress)));
  if (!task->fetchUploadInformation(localPath, destination)) return false;
  // release hands the pointer over only after the look-ups, so a failed look-up never reaches the
  // pool.
  queueTask(task.release());
  return true;
}

bool CDvDataMgr::download(const QString& localDir, const QPair<int, unsigned int>& source,
                          bool overwrite,
                          boost::function<void(const char*, int, int, int)> progress) {
  std::unique_ptr<CDvDownloadRunnable> task(
      new CDvDownloadRunnable(*this, overwrite, std::move(progress)));
  // fetchDownloadInformation has already logged the cause when it fails, whether the source
  // look-up or the appliance address look-up.
  if (!task->fetchDownloadInformation(localDir, source)) return false;
  queueTask(task.release());
  return true;
}

namespace {

// The task of the package at path; null (nothing to queue) when the look-up
// gave no path.
CDvDownloadRunnable* packageTask(CDvDataMgr& facade, const QString& path, const char* localDir,
                                 const char* applianceAddress, bool overwrite,
                                 dvdm::TransferProgress progress) {
  // An empty path means the look-up failed or found no package, so no task is made and the caller
  // returns false.
  if (path.isEmpty()) return nullptr;
  // This constructor marks the task as a package download, takes its name from the last part of
  // path and uses the given appliance address instead of looking one up.
  return new CDvDownloadRunnable(facade, hostText(localDir), path, hostText(applianceAddress),
                                 overwrite, std::move(progress));
}

}  // namespace

bool CDvDataMgr::downloadByAppID(const char* localDir, const char* applianceAddress,
                                 const char* appId, const char* versionNo, bool overwrite,
                                 boost::function<void(const char*, int, int, int)> progress) {
  // The package path is looked up on the caller's thread before any task exists; null C-strings
  // are read as empty.
  CDvDownloadRunnable* task =
      packageTask(*this, getAppFullPathByAppID(hostText(appId), hostText(versionNo)), localDir,
                  applianceAddress, overwrite, std::move(progress));
  if (!task) return false;
  queueTask(task);
  return true;
}

bool CDvDataMgr::downloadBySoftID(const char* localDir, const char* applianceAddress,
                                  const char* softId, const char* versionNo, bool overwrite,
                                  boost::function<void(const char*, int, int, int)> progress) {
  CDvDownloadRunnable* task =
      packageTask(*this, getAppFullPathBySoftID(hostText(softId), hostText(versionNo)), localDir,
                  applianceAddress, overwrite, std::move(progress));
  if (!task) return false;
  queueTask(task);
  return true;
}

QString CDvDataMgr::getAppFullPathByAppID(const QString& appId, const QString& versionNo) {
  dms::VersionBeanReq req;
  // The app id goes into moduleno and the version into versionno, both as UTF-8.
  req.set_moduleno(appId.toUtf8().toStdString());
  req.set_versionno(versionNo.toUtf8().toStdString());
  return packagePath(catalogueCall(DV_SITE("CDvDataMgr::getAppFullPathByAppID")),
                     "getAppFullPathByAppID", DV_CATALOGUE_RPC(queryVersionByVersionNoAndModuleNo),
                     req);
}

QString CDvDataMgr::getAppFullPathBySoftID(const QString& softId, const QString& versionNo) {
  dms::VersionBeanReq req;
  // The software id goes into programno; otherwise this is the same version look-up as by app id.
  req.set_programno(softId.toUtf8().toStdString());
  req.set_versionno(versionNo.toUtf8().toStdString());
  return packagePath(catalogueCall(DV_SITE("CDvDataMgr::getAppFullPathBySoftID")),
                     "getAppFullPathBySoftID",
                     DV_CATALOGUE_RPC(queryVersionByVersionNoAndProgramNo), req);
}
