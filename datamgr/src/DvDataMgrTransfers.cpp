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

namespace dms = datamsgserver;

namespace {

// A text of the host's as 8-bit (Latin-1) text; null reads as empty.
QString latin1(const char* text) { return QString::fromLatin1(text ? text : ""); }

// The package path of one version record (field #4); empty on failure.
template <class Rpc>
QString packagePath(const dvdm::CallContext& ctx, const char* member, const Rpc& rpc,
                    const dms::VersionBeanReq& req) {
  dvdm::CallFrame frame(ctx.site, member);
  dms::VersionBeanRsp rsp;
  if (dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kZero) != dvdm::Verdict::kSuccess) {
    return QString();
  }
  const std::string& path = rsp.versiontab().path();
  return QString::fromUtf8(path.data(), static_cast<int>(path.size()));
}

}  // namespace

bool CDvDataMgr::upload(const QString& localPath, const QPair<int, unsigned int>& destination,
                        unsigned int extraId, bool overwrite,
                        boost::function<void(const char*, int, int, int)> progress) {
  std::unique_ptr<CDvUploadRunnable> task(
      new CDvUploadRunnable(*this, overwrite, extraId, std::move(progress)));
  if (!task->fetchUploadInformation(localPath, destination)) return false;
  m_threadPool.start(task.release(), 0);
  return true;
}

bool CDvDataMgr::download(const QString& localDir, const QPair<int, unsigned int>& source,
                          bool overwrite,
                          boost::function<void(const char*, int, int, int)> progress) {
  std::unique_ptr<CDvDownloadRunnable> task(
      new CDvDownloadRunnable(*this, overwrite, std::move(progress)));
  if (!task->fetchDownloadInformation(localDir, source)) return false;
  m_threadPool.start(task.release(), 0);
  return true;
}

namespace {

// Queues the download of the package at path; false (nothing queued) when
// the look-up gave no path.
bool queuePackage(CDvDataMgr& facade, QThreadPool& pool, const QString& path,
                  const char* localDir, const char* applianceAddress, bool overwrite,
                  dvdm::TransferProgress progress) {
  if (path.isEmpty()) return false;
  pool.start(new CDvDownloadRunnable(facade, latin1(localDir), path, latin1(applianceAddress),
                                     overwrite, std::move(progress)),
             0);
  return true;
}

}  // namespace

bool CDvDataMgr::downloadByAppID(const char* localDir, const char* applianceAddress,
                                 const char* appId, const char* versionNo, bool overwrite,
                                 boost::function<void(const char*, int, int, int)> progress) {
  return queuePackage(*this, m_threadPool, getAppFullPathByAppID(latin1(appId), latin1(versionNo)),
                      localDir, applianceAddress, overwrite, std::move(progress));
}

bool CDvDataMgr::downloadBySoftID(const char* localDir, const char* applianceAddress,
                                  const char* softId, const char* versionNo, bool overwrite,
                                  boost::function<void(const char*, int, int, int)> progress) {
  return queuePackage(*this, m_threadPool,
                      getAppFullPathBySoftID(latin1(softId), latin1(versionNo)), localDir,
                      applianceAddress, overwrite, std::move(progress));
}

QString CDvDataMgr::getAppFullPathByAppID(const QString& appId, const QString& versionNo) {
  dms::VersionBeanReq req;
  req.set_moduleno(appId.toUtf8().toStdString());
  req.set_versionno(versionNo.toUtf8().toStdString());
  return packagePath(catalogueCall("CDvDataMgr::getAppFullPathByAppID"), "getAppFullPathByAppID",
                     DV_CATALOGUE_RPC(queryVersionByVersionNoAndModuleNo), req);
}

QString CDvDataMgr::getAppFullPathBySoftID(const QString& softId, const QString& versionNo) {
  dms::VersionBeanReq req;
  req.set_programno(softId.toUtf8().toStdString());
  req.set_versionno(versionNo.toUtf8().toStdString());
  return packagePath(catalogueCall("CDvDataMgr::getAppFullPathBySoftID"), "getAppFullPathBySoftID",
                     DV_CATALOGUE_RPC(queryVersionByVersionNoAndProgramNo), req);
}
