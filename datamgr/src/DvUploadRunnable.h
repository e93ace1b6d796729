// The task of one upload: its look-up step on the requesting thread, then,
// on a pool thread of the facade, a channel to the appliance and the hand-over
// to the transfer library, whose progress reaches the caller through a bound
// callback after the task has ended.
#pragma once

#include <QPair>
#include <QRunnable>
#include <QString>
#include <boost/shared_ptr.hpp>

#include "TransferCommon.h"
#include "datamgr_service.pb.h"

class CDvDataMgr;
namespace pbrpc {
class RpcChannel;
}

class CDvUploadRunnable : public QRunnable {
 public:
  // facade: the one that queues the task and outlives it (its destructor
  // waits for the pool).
  CDvUploadRunnable(CDvDataMgr& facade, bool overwrite, unsigned int extraId,
                    dvdm::TransferProgress progress);
  ~CDvUploadRunnable() override;

  // The destination's storage path, appliance and folder; false (after its
  // line) when the destination is not a disk or folder or is not found.
  bool fetchUploadInformation(const QString& localPath,
                              const QPair<int, unsigned int>& destination);
  void run() override;

 private:
  void report(int result, int percent) const;

  CDvDataMgr& m_facade;
  dvdm::TransferProgress m_progress;
  QString m_taskId;
  bool m_overwrite;
  datamgrserver::UploadAuthMsg m_authMsg;
  unsigned int m_folderId;
  unsigned int m_extraId;
  QString m_localPath;    // "/" separators, no trailing "/"
  QString m_storagePath;  // the destination folder on the appliance, no trailing "/"
  QString m_applianceAddress;
  QString m_applianceCode;
  boost::shared_ptr<pbrpc::RpcChannel> m_channel;
};

// The transfer library's progress of an upload: logs the library's and the
// inner task id, then calls progress (if any) with (inner id, 1, result,
// percent). On the library's callback thread.
void uploadCallback(const std::string& transferTaskId, int result, int percent,
                    const std::string& innerTaskId, dvdm::TransferProgress progress);
