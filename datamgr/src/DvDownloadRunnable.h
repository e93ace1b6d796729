// The task of one download: a catalogue disk, folder or file, fetched file by
// file into a local folder tree on a pool thread of the facade; or an
// application package, handed to the transfer library (or copied from a
// local path when convert.cfg turns path conversion on).
#pragma once

#include <QPair>
#include <QRegularExpression>
#include <QRunnable>
#include <QString>
#include <boost/shared_ptr.hpp>

#include "TransferCommon.h"
#include "datamgr_service.pb.h"

class CDvDataMgr;
namespace pbrpc {
class RpcChannel;
}

class CDvDownloadRunnable : public QRunnable {
 public:
  // A catalogue item; fetchDownloadInformation then finds it. facade: the
  // one that queues the task and outlives it (its destructor waits for the
  // pool).
  CDvDownloadRunnable(CDvDataMgr& facade, bool overwrite, dvdm::TransferProgress progress);
  // An application package at sourcePath on the appliance at
  // applianceAddress; no look-up step.
  CDvDownloadRunnable(CDvDataMgr& facade, const QString& localDir, const QString& sourcePath,
                      const QString& applianceAddress, bool overwrite,
                      dvdm::TransferProgress progress);
  ~CDvDownloadRunnable() override;

  // The item's name, storage path and appliance; false (after its line) when
  // the kind is not a disk, folder or file or the item is not found.
  bool fetchDownloadInformation(const QString& localDir, const QPair<int, unsigned int>& source);
  void run() override;

 private:
  // The download step of one catalogue item into localDir; a failure is
  // reported through progress before false.
  bool download(const QString& localDir, int itemKind, unsigned int itemId, bool overwrite);
  // The files, then the sub-folders, of folder parentId; the first failure
  // ends it.
  bool downloadChildren(unsigned int parentId, const QString& localDir, bool overwrite);
  // Local copies (path conversion). A file is copied beside its target and
  // renamed over it only when whole: a failed copy leaves the target as it
  // was.
  bool copyDirectory(const QString& sourcePath, const QString& targetDir, const QString& targetName,
                     bool overwrite);
  bool copyFile(const QString& sourcePath, const QString& targetDir, const QString& targetName,
                bool overwrite);

  // Makes folder name in localDir unless it is there; false (reported) when
  // it cannot be made or is refused.
  bool makeLocalFolder(const QString& localDir, const QString& name);
  // The local path of a server path under path conversion; empty, with its
  // line, when the path does not begin with the pattern, names nothing, or
  // leaves the conversion's target folder (the rewritten start of the path,
  // itself under the fixed folder of convert.cfg's to). *isDir tells what
  // it names.
  QString convertedPath(const QString& serverPath, bool* isDir);
  // True when canonicalPath is canonicalBase or lies below it; false when
  // either is empty (a path that does not exist).
  static bool isUnder(const QString& canonicalPath, const QString& canonicalBase);
  void downloadPackage();
  void report(int result, int percent) const;

  CDvDataMgr& m_facade;
  dvdm::TransferProgress m_progress;
  QString m_taskId;
  bool m_catalogueItem;
  bool m_overwrite;
  QRegularExpression m_pathPattern;  // "^" and convert.cfg's from; empty without conversion
  datamgrserver::DownloadAuthMsg m_authMsg;
  int m_kind;
  unsigned int m_itemId;
  QString m_sourcePath;
  QString m_localDir;
  QString m_name;
  QString m_applianceAddress;
  QString m_applianceCode;
  boost::shared_ptr<pbrpc::RpcChannel> m_channel;
};

// The transfer library's progress of a package download: calls progress
// (if any) with (inner id, 0, result, percent), else logs the task's state.
// On the library's callback thread.
void downloadCallBack(const std::string& transferTaskId, int result, int percent,
                      const std::string& innerTaskId, dvdm::TransferProgress progress);
