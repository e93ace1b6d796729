// DvDataMgr: the data manager, a client facade over the platform's
// data-catalogue service (datamsgserver.DataMsgServices), its data-manager
// service (datamgrserver.DataMgrServices), the planning service's appliance
// list and the transfer library ferryclient_data.
//
// A host takes the one CDvDataMgr object (GetSinglePton / GetSingleTon),
// calls initDataMgr once with two channels it opened itself (the catalogue's
// first, the data-manager service's second), and then calls the other
// members. Every member logs its call to the data manager's log (varenMS.log,
// through CDvLogger) in one frame:
//   "<time>\n [INFO] <text> File:<unit>, Func:<function>, Line:<n>\r\n"
// where <time> is the local time as "Wed Jan 02 02:03:55 1980".
//
// Results: ENUM_INIT_ERROR_CODE for initDataMgr; ENUM_RET_TYPE for the
// catalogue queries (1 found, 2 no record, 0 failure); -1 (all bits set) for
// ids that were not found; an empty text for texts; false for the rest.
// Nothing is thrown. Outputs are never cleared on entry: lists are appended
// to, records and texts are written only on success.
//
// Threads: the queries block the calling thread until the answer or the
// time-out given to initDataMgr; any thread may call them once initDataMgr
// has returned. initDataMgr itself must complete before other members run:
// it writes the facade's state, which the others read without a lock. A
// member called before initDataMgr has stored the channels fails with its
// failure result and a log line. Asynchronous calls complete on threads of
// the RPC library, where the facade emits its signals.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVector>
#include <atomic>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "DvDataMgr_export.h"
#include "datamgr/DvCatalogueRecords.h"
#include "datamgr/DvDataRecords.h"
#include "datamgr/DvFilterFile.h"
#include "dvcommon/DvSingleton.h"

namespace pbrpc {
class RpcChannel;
class RpcController;
}  // namespace pbrpc
namespace google {
namespace protobuf {
class Message;
}  // namespace protobuf
}  // namespace google
namespace datamsgserver {
class CommentInfoBean;
class CommentImageBean;
class CheckDataBean;
}  // namespace datamsgserver
namespace datamgrserver {
class AnalyzeImageRsp;
class AnalyzeImagesRsp;
class FileCopyFromDbRsp;
class FileCopyToDbRsp;
}  // namespace datamgrserver
namespace dvdm {
class AsyncCalls;
struct CallContext;
struct LogSite;
}  // namespace dvdm
namespace datamsgserver {
class DataAddressBean;
class SrcTableBean;
class FileTableBean;
class VersionTableBean;
class DataSrcTypeBean;
class DataSrcBean;
class DataSrcDemBean;
class DataSrcDsmBean;
class DataSrcDomBean;
class DataSrcPhotoBean;
class DataSrcSatBean;
class DataSrcAdsBean;
class DataSrcDlgBean;
class DataSrcControlBean;
class DataSrcControlInfoBean;
}  // namespace datamsgserver

// Result of initDataMgr.
enum ENUM_INIT_ERROR_CODE {
  INIT_SUCCESS = 0,                // channels stored, transfers started, company and user found
  INIT_CHANNEL_NULL = 1,           // a channel argument is null; nothing was stored
  INIT_TRANSFER_START_FAILED = 2,  // the transfer library did not start
  INIT_COMPANY_NOT_FOUND = 3,      // the company number is not known
  INIT_USER_NOT_FOUND = 4,         // the user name is not known
};

// Result of the catalogue queries.
enum ENUM_RET_TYPE {
  RET_FAILED = 0,     // the call failed, or the service answered with an error
  RET_SUCCESS = 1,    // the record was filled, or the rows appended (possibly none)
  RET_NO_RECORD = 2,  // the service has no such record
};

// The kinds of catalogue records.
enum ENUM_DATA_TYPE {
  TYPE_DISK = 0,
  TYPE_FOLDER = 1,
  TYPE_FILE = 2,
  TYPE_DATA = 3,
  TYPE_DATA_TYPE = 4,
  TYPE_KF_IMAGE = 5,
  TYPE_SAT_IMAGE = 6,
  TYPE_ADS_IMAGE = 7,
  TYPE_OTHER_IMAGE = 8,  // an image kind without a record of its own
  TYPE_CTRL_POINT = 9,
  TYPE_DEM = 10,
  TYPE_DSM = 11,
  TYPE_DOM = 12,
  TYPE_DLG = 13,
};

// Code-page conversions between UTF-8 (the services' texts) and the local
// code page of the process (the records' texts). Each takes its input up to
// the first zero byte. Bytes that are not valid in the source and characters
// that the target lacks are replaced, not refused. Any thread.
//
// The text in the local code page; an empty string on failure.
DVDATAMGR_EXPORT std::string convertToMultibyte(const std::string& utf8);
// The same into out[size]: true when the converted text and its terminator
// fit with a byte to spare (at most size - 2 text bytes); out then holds the
// text followed by zeros to its end. On false out is left as it was.
DVDATAMGR_EXPORT bool convertToMultibyte(const std::string& utf8, char* out, int size);
// The text in UTF-8; an empty string on failure.
DVDATAMGR_EXPORT std::string convertToUtf8(const std::string& local);

class DVDATAMGR_EXPORT CDvDataMgr : public QObject {
  Q_OBJECT
  DV_DECLARE_SINGLETON(CDvDataMgr)
  friend class CDvUploadRunnable;
  friend class CDvDownloadRunnable;

 public:
  // Ends the transfer library first: transfers still running end with their
  // failure result (reported through their progress functions), transfer
  // tasks still queued end without starting (no progress call), and a
  // catalogue download or local copy stops before its next file. Then waits
  // (at most 15 s) for asynchronous calls in flight, so that their
  // completions reach a standing object, and for the transfer tasks to
  // return; the settings they read stay until then. Returns within a bounded
  // time: what a task may still wait for is one call in flight to the
  // catalogue, the hub or an appliance's transfer request (its time-out).
  // The channels stay the host's.
  ~CDvDataMgr() override;

  // Stores the catalogue channel (msgChannel) and the data-manager channel
  // (mgrChannel), both borrowed and never freed, the hub login token, the
  // user name and the company number (texts in the local code page; null
  // counts as empty) and the time-out of every later blocking call in ms;
  // starts the transfer library (5 upload and 5 download threads) and looks
  // the company and the user up. Writes no Enter or Leave line. A second call
  // does all of it again.
  ENUM_INIT_ERROR_CODE initDataMgr(pbrpc::RpcChannel* msgChannel, pbrpc::RpcChannel* mgrChannel,
                                   const char* token, const char* userName, const char* companyNo,
                                   unsigned int timeout);

  // The company id of a company number, or -1.
  unsigned int getCompanyID(const QString& companyNo);
  // The role id of a user name, or -1.
  unsigned int getRoleID(const QString& userName);
  // The company number of a company id, or an empty text.
  QString getCompanyNo(unsigned int companyId);
  // The company id that initDataMgr found (-1 until then).
  unsigned int companyID() const;
  // The user name given to initDataMgr (not a role).
  QString roleName() const;

  // ---- Storage: disks, folders and files of the catalogue ----
  // Lists are appended to; a paged list that fails after its count empties
  // the caller's list. A text too long for its record field leaves the field
  // of a single record as it was and the field of a list row empty.

  // Every disk of the company.
  ENUM_RET_TYPE getDisk(QList<tagDiskTable>& out);
  ENUM_RET_TYPE getDisk(unsigned int diskId, tagDiskTable& out);
  // The company's disk of that name.
  ENUM_RET_TYPE getDisk(const QString& name, tagDiskTable& out);
  ENUM_RET_TYPE getFolder(unsigned int folderId, tagFolderTable& out);
  // The id of the folder with that disk, parent folder and name; the top
  // folder of a disk is (disk id, 0, disk name). -1 when there is none or
  // the call failed; 0 when the catalogue answers without a folder.
  unsigned int getFolderID(unsigned int diskId, unsigned int parentId, const QString& name);
  ENUM_RET_TYPE getFolderByParentID(unsigned int parentId, QList<tagFolderTable>& out);
  ENUM_RET_TYPE getFolderByDataAndComment(unsigned int dataId, unsigned int commentId,
                                          QList<tagFolderTable>& out);
  ENUM_RET_TYPE getFile(unsigned int fileId, tagFileTable& out);
  // The files of the ids, in the order the catalogue answers.
  ENUM_RET_TYPE getFile(const QList<unsigned int>& fileIds, QList<tagFileTable>& out);
  ENUM_RET_TYPE getFileByName(unsigned int folderId, const QString& name, tagFileTable& out);
  ENUM_RET_TYPE getFileByParentID(unsigned int folderId, QList<tagFileTable>& out);
  ENUM_RET_TYPE getFileByDataAndComment(unsigned int dataId, unsigned int commentId,
                                        QList<tagFileTable>& out);

  // ---- Appliances of the company (planning service, catalogue channel) ----
  // Sets list[code] = name for each appliance; other entries stay. True when
  // the service answered with success (also without appliances).
  bool getHalvoList(QMap<QString, QString>& list);
  // The address of the appliance with that code; empty on failure and when
  // the service knows no address for it.
  QString getHalvoIP(const QString& code);

  // ---- Software versions ----
  // Ids and version numbers are texts in the local code page and must not
  // be null. True when the record was read into info, which then receives
  // only the fields that the record carries.
  bool getLatestVersionByAppID(const char* appId, tagVersionInfo& info);
  bool getVersionByAppID(const char* appId, const char* versionNo, tagVersionInfo& info);
  bool getLatestVersionBySoftID(const char* softId, tagVersionInfo& info);
  bool getVersionBySoftID(const char* softId, const char* versionNo, tagVersionInfo& info);

  // ---- Transfers between local disks and the storage appliances ----
  // Each request does its look-ups on the calling thread, then queues one
  // transfer task on the facade's thread pool and returns true; false means
  // that nothing was queued and that progress will never be called.
  //
  // progress (may be empty) is called from pool threads and from the
  // transfer library's callback thread, for several tasks at once, with:
  //   the task id: the item's name and a braced UUID, in the local code
  //     page, valid during the call only;
  //   the direction: 0 download, 1 upload;
  //   the result: 0 while running and on success, else a failure code of the
  //     transfer clients (6 a local folder, 8 a local file, 10 a catalogue
  //     look-up or a name that cannot be a local file name, 101 no channel to
  //     the appliance, 999 the transfer did not start, or the library's own);
  //   the percent done, 0 to 100.
  // A task reports (0, 0) when it starts, then progress, then its end:
  // (0, 100) or a failure with percent 0.
  //
  // Item pairs are (kind, catalogue id): 0 disk, 1 folder, 2 file.

  // Uploads the local file or folder localPath ("\" or "/" separators) into
  // the disk or folder destination, under its own name. extraId travels to
  // the appliance (all ones sends none); overwrite replaces files that
  // exist there.
  bool upload(const QString& localPath, const QPair<int, unsigned int>& destination,
              unsigned int extraId, bool overwrite,
              boost::function<void(const char*, int, int, int)> progress);
  // Fetches the disk, folder or file source into the local folder localDir:
  // a disk or a top folder as a folder named after the disk, a folder under
  // its name, a file under the last part of its storage path. overwrite
  // false keeps local files that exist.
  bool download(const QString& localDir, const QPair<int, unsigned int>& source, bool overwrite,
                boost::function<void(const char*, int, int, int)> progress);
  // Fetches an application package, found by its app id (module number) or
  // software id (program number) and version number, from the appliance at
  // applianceAddress into localDir. Texts are 8-bit (Latin-1) and must not be
  // null.
  bool downloadByAppID(const char* localDir, const char* applianceAddress, const char* appId,
                       const char* versionNo, bool overwrite,
                       boost::function<void(const char*, int, int, int)> progress);
  bool downloadBySoftID(const char* localDir, const char* applianceAddress, const char* softId,
                        const char* versionNo, bool overwrite,
                        boost::function<void(const char*, int, int, int)> progress);

  // ---- Data types, national areas, data sources, products and images ----
  // Queries as the storage members: records are written only on success,
  // lists are appended to, a paged list that fails after its count empties
  // the caller's list, and a list by data and mark empties it when the
  // catalogue answers with an error or no record (not when the call fails).
  // Rows of image-row lists carry their kind; their bytes behind the record
  // are zero. A text too long for its field leaves the field of a single
  // record as it was and the field of a list row empty.

  ENUM_RET_TYPE getDataType(unsigned int typeId, tagTypeTable& out);
  // The type of that name within one data source.
  ENUM_RET_TYPE getDataType(unsigned int dataId, const QString& typeName, tagTypeTable& out);
  // The types of a data source, in one answer (not paged).
  ENUM_RET_TYPE getDataTypeByDataID(unsigned int dataId, QList<tagTypeTable>& out);
  ENUM_RET_TYPE getDataTypeByDataID(unsigned int dataId, QList<tagImageData>& out);  // kind 4
  // The company's types that match the condition (all five texts are sent).
  ENUM_RET_TYPE searchDataType(const tagQueryCondition& condition, QList<tagTypeTable>& out);
  // Sets areas[number] = name for each national area of areaId; other
  // entries stay.
  ENUM_RET_TYPE getNationalArea(unsigned int areaId, QMap<unsigned int, QString>& areas);

  ENUM_RET_TYPE getData(unsigned int projectId, tagDataTable& out);
  // The company's data source of that project name.
  ENUM_RET_TYPE getData(const QString& projectName, tagDataTable& out);
  // Every data source of the company.
  ENUM_RET_TYPE getData(QList<tagDataTable>& out);
  ENUM_RET_TYPE getData(QList<tagImageData>& out);  // kind 3
  // The data source that holds a file or a folder; true when found.
  bool getDataByFile(unsigned int fileId, tagDataTable& out);
  bool getDataByFolder(unsigned int folderId, tagDataTable& out);

  // Each product and image kind: one record by id, the records of a data
  // item, of a data type (as records or as image rows of the kind's code),
  // and of a data item and comment.
  ENUM_RET_TYPE getDem(unsigned int id, tagDemTable& record);
  ENUM_RET_TYPE getDemByDataID(unsigned int dataId, QList<tagDemTable>& records);
  ENUM_RET_TYPE getDemByTypeID(unsigned int typeId, QList<tagDemTable>& records);
  ENUM_RET_TYPE getDemByTypeID(unsigned int typeId, QList<tagImageData>& rows);  // kind 10
  ENUM_RET_TYPE getDemByDataAndMark(unsigned int dataId, unsigned int commentId,
                                    QList<tagDemTable>& records);
  ENUM_RET_TYPE getDsm(unsigned int id, tagDsmTable& record);
  ENUM_RET_TYPE getDsmByDataID(unsigned int dataId, QList<tagDsmTable>& records);
  ENUM_RET_TYPE getDsmByTypeID(unsigned int typeId, QList<tagDsmTable>& records);
  ENUM_RET_TYPE getDsmByTypeID(unsigned int typeId, QList<tagImageData>& rows);  // kind 11
  ENUM_RET_TYPE getDsmByDataAndMark(unsigned int dataId, unsigned int commentId,
                                    QList<tagDsmTable>& records);
  ENUM_RET_TYPE getDom(unsigned int id, tagDomTable& record);
  ENUM_RET_TYPE getDomByDataID(unsigned int dataId, QList<tagDomTable>& records);
  ENUM_RET_TYPE getDomByTypeID(unsigned int typeId, QList<tagDomTable>& records);
  ENUM_RET_TYPE getDomByTypeID(unsigned int typeId, QList<tagImageData>& rows);  // kind 12
  ENUM_RET_TYPE getDomByDataAndMark(unsigned int dataId, unsigned int commentId,
                                    QList<tagDomTable>& records);
  ENUM_RET_TYPE getKFImage(unsigned int id, tagKFImageTable& record);
  ENUM_RET_TYPE getKFImageByDataID(unsigned int dataId, QList<tagKFImageTable>& records);
  ENUM_RET_TYPE getKFImageByTypeID(unsigned int typeId, QList<tagKFImageTable>& records);
  ENUM_RET_TYPE getKFImageByTypeID(unsigned int typeId, QList<tagImageData>& rows);  // kind 5
  ENUM_RET_TYPE getKFImageByDataAndMark(unsigned int dataId, unsigned int commentId,
                                        QList<tagKFImageTable>& records);
  ENUM_RET_TYPE getSatImage(unsigned int id, tagSatTable& record);
  ENUM_RET_TYPE getSatImageByDataID(unsigned int dataId, QList<tagSatTable>& records);
  ENUM_RET_TYPE getSatImageByTypeID(unsigned int typeId, QList<tagSatTable>& records);
  ENUM_RET_TYPE getSatImageByTypeID(unsigned int typeId, QList<tagImageData>& rows);  // kind 6
  ENUM_RET_TYPE getSatByDataAndMark(unsigned int dataId, unsigned int commentId,
                                    QList<tagSatTable>& records);
  ENUM_RET_TYPE getAdsImage(unsigned int id, tagAdsTable& record);
  ENUM_RET_TYPE getAdsImageByDataID(unsigned int dataId, QList<tagAdsTable>& records);
  ENUM_RET_TYPE getAdsImageByTypeID(unsigned int typeId, QList<tagAdsTable>& records);
  ENUM_RET_TYPE getAdsImageByTypeID(unsigned int typeId, QList<tagImageData>& rows);  // kind 7
  ENUM_RET_TYPE getAdsByDataAndMark(unsigned int dataId, unsigned int commentId,
                                    QList<tagAdsTable>& records);
  ENUM_RET_TYPE getDlg(unsigned int id, tagDlgTable& record);
  ENUM_RET_TYPE getDlgByDataID(unsigned int dataId, QList<tagDlgTable>& records);
  ENUM_RET_TYPE getDlgByTypeID(unsigned int typeId, QList<tagDlgTable>& records);
  ENUM_RET_TYPE getDlgByTypeID(unsigned int typeId, QList<tagImageData>& rows);  // kind 13
  ENUM_RET_TYPE getDlgByDataAndMark(unsigned int dataId, unsigned int commentId,
                                    QList<tagDlgTable>& records);

  // Ground control: control files by id, data item or data type; control
  // points by id or control file. Every point returned has a null ctrlFile.
  ENUM_RET_TYPE getCtrlFile(unsigned int id, tagCtrlFileTable& record);
  ENUM_RET_TYPE getCtrlFileByDataID(unsigned int dataId, QList<tagCtrlFileTable>& records);
  ENUM_RET_TYPE getCtrlFileByTypeID(unsigned int typeId, QList<tagCtrlFileTable>& records);
  ENUM_RET_TYPE getCtrlPoint(unsigned int id, tagCtrlPointTable& record);
  ENUM_RET_TYPE getCtrlPoint(unsigned int ctrlFileId, QList<tagCtrlPointTable>& records);

  // The image rows of a data type, by the type's exact name (框幅式影像,
  // 卫星影像, 航空三线阵影像, DEM, DSM, DOM, DLG, compared byte for byte in
  // the local code page): what that kind's row query returns; 0 and "Image
  // Type Error" for any other name, rows untouched.
  ENUM_RET_TYPE getImageByType(const tagTypeTable& type, QList<tagImageData>& rows);
  // One unpaged search of the type's kind: the three image names and
  // 控制点属性 exactly, "Dem", "Dsm", "Dom", "Dlg" in any ASCII letter case.
  // A non-empty projectName or dataType of the condition must equal the
  // type's dataName or typeName (else 0, no call). 1 with the rows appended
  // (none for a name of no kind, without a call), 2 no record, 0 failure;
  // rows is never cleared.
  ENUM_RET_TYPE searchByDataType(const tagTypeTable& type, const tagQueryCondition& condition,
                                 QList<tagImageData>& rows);

 signals:
  // Emitted on a thread of the RPC library. CDvFilterFile and
  // QList<CDvFilterFile> are registered as meta-types, so queued connections
  // work too.
  void reqAnalyzeImageFinished(const CDvFilterFile& filter);
  void reqAnalyzeImagesFinished(const QList<CDvFilterFile>& listFilter);
  void reqFileCopyFinished(const QString& strFile);

 protected:
  CDvDataMgr();

  // A channel to another server (a storage appliance) through the hub
  // client, logged in with the token; empty on failure. The hub server's own
  // address gives the hub client's channel to it. The caller gives the
  // address back with hubclient::ReleaseChannel when its transfer has ended.
  boost::shared_ptr<pbrpc::RpcChannel> newChannel(const QString& address);

  // The full path of a file or folder on its appliance (empty on failure);
  // applianceCode receives the appliance's code on success only.
  QString getFileFullPath(unsigned int fileId, QString& applianceCode);
  QString getFolderFullPath(unsigned int folderId, QString& applianceCode);

  // The storage path of an application package by app id (module number) or
  // software id (program number) and version; empty on failure.
  QString getAppFullPathByAppID(const QString& appId, const QString& versionNo);
  QString getAppFullPathBySoftID(const QString& softId, const QString& versionNo);

  // Record converters: write the record's fields from the bean, in place;
  // a text that does not fit leaves its field as it was. Log nothing.
  void getDiskFromBean(const datamsgserver::DataAddressBean& bean, tagDiskTable& out);
  void getFolderFromBean(const datamsgserver::SrcTableBean& bean, tagFolderTable& out);
  void getFileFromBean(const datamsgserver::FileTableBean& bean, tagFileTable& out);
  // Copies the version record's set fields (#2, #3, #5, #6, #7) into info.
  void getVersionInfoFromBean(const datamsgserver::VersionTableBean& bean, tagVersionInfo& info);
  void getDataTypeFromBean(const datamsgserver::DataSrcTypeBean& bean, tagTypeTable& out);
  void getDataFromBean(const datamsgserver::DataSrcBean& bean, tagDataTable& out);
  void getDemDataFromBean(const datamsgserver::DataSrcDemBean& bean, tagDemTable& out);
  void getDsmDataFromBean(const datamsgserver::DataSrcDsmBean& bean, tagDsmTable& out);
  void getDomDataFromBean(const datamsgserver::DataSrcDomBean& bean, tagDomTable& out);
  void getKFImageDataFromBean(const datamsgserver::DataSrcPhotoBean& bean, tagKFImageTable& out);
  void getSatImageDataFromBean(const datamsgserver::DataSrcSatBean& bean, tagSatTable& out);
  void getAdsImageDataFromBean(const datamsgserver::DataSrcAdsBean& bean, tagAdsTable& out);
  void getDlgDataFromBean(const datamsgserver::DataSrcDlgBean& bean, tagDlgTable& out);
  void getCtrlFileDataFromBean(const datamsgserver::DataSrcControlBean& bean,
                               tagCtrlFileTable& out);
  // Stores ctrlFile (null allowed, not read, not owned) before the fields.
  void getCtrlPointDataFromBean(const datamsgserver::DataSrcControlInfoBean& bean,
                                tagCtrlPointTable& out, const tagCtrlFileTable* ctrlFile);

  // Written by the constructor and initDataMgr only.
  unsigned int m_timeout;           // ms; 10000 until initDataMgr
  pbrpc::RpcChannel* m_msgChannel;  // catalogue and planning services, versions
  pbrpc::RpcChannel* m_mgrChannel;  // data-manager service
  std::string m_token;              // hub login token; never logged
  QString m_companyNo;
  QString m_userName;
  unsigned int m_roleId;
  unsigned int m_companyId;
  QThreadPool m_threadPool;                        // the transfer tasks
  bool m_pathConvert;                              // convert.cfg holds both texts
  QString m_convertFrom;                           // ConvertParam/from
  QString m_convertTo;                             // ConvertParam/to
  std::shared_ptr<dvdm::AsyncCalls> m_asyncCalls;  // asynchronous calls in flight
  // Set first when the transfers end (endTransfers): tasks start nothing more.
  std::atomic<bool> m_ending{false};
  // The hub client's channel calls of the transfers (NewChannel and
  // ReleaseChannel), set by the constructor; tests may wrap them before the
  // first transfer.
  boost::function<boost::shared_ptr<pbrpc::RpcChannel>(const std::string&, const std::string&,
                                                       int&)>
      m_openChannel;
  boost::function<void(const std::string&)> m_releaseChannel;

  // What queueTask hands to the pool for a transfer task: the task itself.
  // A test's facade may hand a runnable of its own instead, which runs the
  // task and deletes it as the pool would (to follow the tasks under way).
  // On the requesting thread, once per task.
  virtual QRunnable* pooledTask(QRunnable* task) { return task; }

 private:
  // A call on the catalogue channel whose lines come from site (DV_SITE).
  dvdm::CallContext catalogueCall(const dvdm::LogSite& site) const;

  // Reads ./convert.cfg, else ../convert.cfg, into m_convertFrom and
  // m_convertTo; true when both are non-empty.
  bool pathConvertParam();

  // Starts a transfer task on the pool (priority 0, through pooledTask),
  // which owns it from then on. The first task of the one object also has
  // its transfers ended when the process exits, before the exit's own
  // clean-up runs (Qt's codecs, the hub client), which the running tasks
  // use.
  void queueTask(QRunnable* task);
  // Ends the transfer library and the transfer tasks: queued tasks go
  // without starting, running transfers end with their failure result, and
  // it returns once no task runs. Again later: nothing more to do.
  void endTransfers();
  // endTransfers of the one object, if any: run by the exit (std::atexit),
  // on the exiting thread, before the static objects made before it go.
  static void endTransfersAtExit();

  // ==== Comments, links, image analysis, sensor metadata, check data and
  // server-side copies ====
 public:
  // ---- Comments and image comments (catalogue) ----
  // Texts go out as UTF-8 and come back whole. Adding, finding by texts and
  // listing comments or contents are scoped to the company; the look-up by
  // id, the states of a content and every image comment call are not.

  // The id of the new comment, or of the comment with these texts; -1 when
  // the call failed or the catalogue answered anything but 0 (an answer of 0
  // with id -1 reads the same).
  unsigned int addCommentInfo(const QString& content, const QString& state);
  unsigned int getCommentID(const QString& content, const QString& state);
  // The texts of one comment, not limited by the record's field sizes; both
  // empty when the catalogue answers without the comment's texts.
  ENUM_RET_TYPE getCommentInfo(unsigned int id, QString& content, QString& state);
  ENUM_RET_TYPE getCommentInfo(QList<tagCommentInfo>& out);
  // The states that go with a content, and every content, appended in answer
  // order.
  ENUM_RET_TYPE getCommentState(const QString& content, QStringList& states);
  ENUM_RET_TYPE getCommentContent(QStringList& contents);
  unsigned int addImageComment(const QString& content, const QString& state);
  // As getCommentID; 0 when the catalogue answers 0 without a comment.
  unsigned int getImageCommentID(const QString& content, const QString& state);
  ENUM_RET_TYPE getImageComment(unsigned int id, QString& content, QString& state);
  // Every image comment the catalogue holds.
  ENUM_RET_TYPE getImageComment(QList<tagCommentInfo>& out);

  // ---- Links between records (catalogue) ----
  // True when the catalogue answered 0. Kinds go out as the host gives them.
  bool linkDataFile(unsigned int dataId, unsigned int fileId);
  bool unlinkDataFile(unsigned int dataId, unsigned int fileId);
  bool linkDataFolder(unsigned int dataId, unsigned int folderId);
  bool unlinkDataFolder(unsigned int dataId, unsigned int folderId);
  bool linkImageComment(ENUM_DATA_TYPE kind, unsigned int id, unsigned int imageCommentId);
  bool unlinkImageComment(ENUM_DATA_TYPE kind, unsigned int id, unsigned int imageCommentId);
  // Attaches a comment to the records of one kind, the ids in list order
  // (repeats too). An empty list makes no call and gives true.
  bool linkCommentInfoToRecord(ENUM_DATA_TYPE kind, const QList<unsigned int>& ids,
                               unsigned int commentId);
  bool linkCommentInfoToRecord(ENUM_DATA_TYPE kind, unsigned int id, unsigned int commentId);
  // Adds the comment, then attaches it to the record whatever the add gave
  // (-1 included); returns the add's id. A failed link shows only in the log,
  // and a comment added but not linked stays in the catalogue.
  unsigned int linkCommentInfoToRecord(ENUM_DATA_TYPE kind, unsigned int id, const QString& content,
                                       const QString& state);

  // ---- Image metadata analysis (data-manager service, asynchronous) ----
  // Both return at once. The answer completes on a thread of the RPC library
  // (no time-out beyond the channel's default): reqAnalyzeImageFinished
  // carries the filter when the service accepted the image, and nothing is
  // emitted otherwise; reqAnalyzeImagesFinished carries the accepted filters
  // in request order, possibly none, and is not emitted when the call failed
  // in transport. The filters are copied; the caller's may go at once.
  void analyzeImage(const CDvFilterFile& filter, bool flag);
  void analyzeImages(const QList<CDvFilterFile>& filters, bool flag);

  // ---- Sensor metadata (data-manager service, blocking) ----
  // The number names the image to the service. On success the texts are
  // replaced and the lists appended to; on failure nothing is written.
  // The text of the Spot 5 metadata dim file; a null text on failure (an
  // empty answer gives an empty text that is not null).
  QString getSpot5FromMetadataDim(unsigned int number);
  bool getSpot6FromDim(unsigned int number, QString& text, QStringList& mainFiles,
                       QStringList& metaFiles);
  bool getAlosFromSummary(unsigned int number, QString& text, QStringList& mainFiles,
                          QStringList& metaFiles);
  bool getAdsFromSup(unsigned int number, QString& text1, QString& text2, QString& text3,
                     QString& text4, QString& text5, QString& text6);

  // ---- Check data: new catalogue records (catalogue, blocking) ----
  // A line is key='value',key='value',... with no comma inside a value; a
  // later key replaces an earlier one. The whole line goes to the catalogue
  // as data; the keys that the kind needs go into fields of their own:
  //   3 companyID, projectName      4 projectID, dataType
  //   5-8, 10-13 mainFileID         9 dqConID, conNumber
  // Numbers are unsigned decimals below 4294967295; texts must not be empty.
  // The new record's id, or -1 for a bad line, a kind outside 3-13 or a
  // failed call.
  unsigned int addImage(int kind, const QString& line);
  // The new records' ids appended to ids. A bad line ends the batch before
  // any call.
  bool addImage(int kind, const QStringList& lines, QList<unsigned int>& ids);

  // ---- Server-side copies and transfer checks (data-manager service) ----
  // Copies out of / into the data base: return at once; the answer completes
  // on a thread of the RPC library, which emits reqFileCopyFinished with the
  // destination (out of) or the source file (into) when the service reports
  // the copy done. An empty relative path is not sent.
  void fileCopy(unsigned int number, const QString& destination, bool flag);
  void fileCopy(const QString& sourceFile, unsigned int number1, unsigned int number2,
                const QString& relativePath, bool flag);
  // The new folder's id as the service gives it; -1 when number2 is 0 (no
  // call) or the call failed.
  unsigned int createFolder(unsigned int number1, unsigned int number2, const QString& folderPath);
  // On the caller's channel, with 100 times the time-out of initDataMgr;
  // texts go out in the local code page, transMsg (a TypedMessageFrame, see
  // PackProtobufMessage) only when not empty. The service's verdict; false
  // when the call failed or the channel is empty.
  bool CheckTransfer(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const QString& taskId,
                     const QString& servPath, int value1, int value2, const QStringList& dirPaths,
                     const QStringList& filePaths, const QVector<char>& transMsg);
  // Reports a transfer's progress on the caller's channel; a failure, and
  // an empty channel, only write a line.
  void TransferProgress(const boost::shared_ptr<pbrpc::RpcChannel>& channel, const QString& taskId,
                        int value1, int value2, int value3);
  // Replaces out with message as a TypedMessageFrame (lengths, full type
  // name, serialised message). False, with a line, for a null message. Any
  // thread.
  bool PackProtobufMessage(const google::protobuf::Message* message, QVector<char>& out);

 protected:
  // Comment converters (comments and image comments): the id, and the two
  // texts when they fit their 64 bytes. Log nothing.
  void getCommentInfoFromBean(const datamsgserver::CommentInfoBean& bean, tagCommentInfo& out);
  void getCommentImageFromBean(const datamsgserver::CommentImageBean& bean, tagCommentInfo& out);

  // Completions of the asynchronous calls, on a thread of the RPC library:
  // they write the outcome's lines and the call's Leave line and emit the
  // signal. The call frees the controller and the response after them.
  void analyzeImageFinished(pbrpc::RpcController* cntl, const CDvFilterFile& filter,
                            datamgrserver::AnalyzeImageRsp* rsp);
  void analyzeImagesFinished(pbrpc::RpcController* cntl, const QList<CDvFilterFile>& filters,
                             datamgrserver::AnalyzeImagesRsp* rsp);
  void fileCopyFromDbFinished(pbrpc::RpcController* cntl, const QString* destination,
                              datamgrserver::FileCopyFromDbRsp* rsp);
  void fileCopyToDbFinished(pbrpc::RpcController* cntl, const QString* sourceFile,
                            datamgrserver::FileCopyToDbRsp* rsp);

 private:
  // A call on the data-manager channel whose lines come from site (DV_SITE).
  dvdm::CallContext managerCall(const dvdm::LogSite& site) const;

  // Fills bean from one check-data line for kind; false (after its lines)
  // when the line is bad or the kind unknown.
  bool populateCheckData(datamsgserver::CheckDataBean* bean, int kind, const QString& line);
};
