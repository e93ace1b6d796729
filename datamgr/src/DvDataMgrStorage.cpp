// Storage records: disks, folders and files of the catalogue, and the full
// paths of files and folders on their appliances.
#include <QString>

#include "FacadeInternal.h"
#include "core/CallLog.h"
#include "core/CatalogueCall.h"
#include "core/RecordConvert.h"
#include "datamgr/DvDataMgr.h"
#include "datamsg_service.pb.h"

namespace dms = datamsgserver;

namespace {

using dvdm::TextMisfit;

// The record fields by the bean positions that feed them.
const dvdm::FieldRule kDiskFields[] = {
    DV_WHOLE(tagDiskTable, id, 1),       DV_WHOLE(tagDiskTable, secondId, 5),
    DV_TEXT(tagDiskTable, halvoCode, 8), DV_TEXT(tagDiskTable, name, 3),
    DV_TEXT(tagDiskTable, path, 2),
};
const dvdm::FieldRule kFolderFields[] = {
    DV_WHOLE(tagFolderTable, id, 1),       DV_WHOLE(tagFolderTable, diskId, 7),
    DV_WHOLE(tagFolderTable, parentId, 2), DV_TEXT(tagFolderTable, name, 3),
    DV_TEXT(tagFolderTable, text2, 5),     DV_TEXT(tagFolderTable, text3, 4),
};
const dvdm::FieldRule kFileFields[] = {
    DV_WHOLE(tagFileTable, id, 1),   DV_WHOLE(tagFileTable, secondId, 2),
    DV_TEXT(tagFileTable, name, 3),  DV_TEXT(tagFileTable, text2, 5),
    DV_TEXT(tagFileTable, text3, 6),
};

// Converters of list rows: a text that does not fit leaves the row's field
// empty rather than the text of the row before.
const auto kDiskRow = [](const dms::DataAddressBean& b, tagDiskTable& r) {
  // Each row that dvdm::list or dvdm::pagedList converts goes through here. It uses the same field
  // table as getDiskFromBean; only the rule for a text that does not fit differs.
  dvdm::convertBean(kDiskFields, -1, 0, b, r, TextMisfit::kEmpty);
};
const auto kFolderRow = [](const dms::SrcTableBean& b, tagFolderTable& r) {
  // Folder rows follow the same empty-on-misfit rule, so a long name in one row never shows a
  // previous row's name.
  dvdm::convertBean(kFolderFields, -1, 0, b, r, TextMisfit::kEmpty);
};
const auto kFileRow = [](const dms::FileTableBean& b, tagFileTable& r) {
  // File rows likewise, for the file lists fetched by folder, by data and comment, or by a list of
  // ids.
  dvdm::convertBean(kFileFields, -1, 0, b, r, TextMisfit::kEmpty);
};

// Qt strings go into protobuf string fields as UTF-8 bytes.
std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

QString fromUtf8(const std::string& text) {
  // The byte count is passed, so the whole protobuf string is read, NUL bytes included, and no
  // terminator is needed.
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

void CDvDataMgr::getDiskFromBean(const dms::DataAddressBean& bean, tagDiskTable& out) {
  // Single-record converter with kKeep: unlike the row converters, a text that does not fit is not
  // emptied, so out keeps what it already held in that field.
  dvdm::convertBean(kDiskFields, -1, 0, bean, out, TextMisfit::kKeep);
}

void CDvDataMgr::getFolderFromBean(const dms::SrcTableBean& bean, tagFolderTable& out) {
  // Same field rule as getDiskFromBean, applied to a folder bean through kFolderFields.
  dvdm::convertBean(kFolderFields, -1, 0, bean, out, TextMisfit::kKeep);
}

void CDvDataMgr::getFileFromBean(const dms::FileTableBean& bean, tagFileTable& out) {
  // Same field rule, applied to a file bean through kFileFields.
  dvdm::convertBean(kFileFields, -1, 0, bean, out, TextMisfit::kKeep);
}

ENUM_RET_TYPE CDvDataMgr::getDisk(QList<tagDiskTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDisk"));
  dvdm::CallFrame frame(ctx.site, "getDisk");
  dms::DataUtilBeanReq req;
  // Ids and the company id are sent as int32: a value above 2147483647 wraps, so 4294967295 goes
  // out as -1.
  req.set_company_id(static_cast<int32_t>(m_companyId));
  // The disk list is filtered by company and by an address flag of 1, and by nothing else.
  req.set_address_flag(1);
  // Each bean of the reply's dataaddresss list passes through kDiskRow into out, and the result
  // code is whatever dvdm::list returns.
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryDataAddress), req,
                    &dms::AddressUtilBeanRsp::dataaddresss, kDiskRow, out);
}

ENUM_RET_TYPE CDvDataMgr::getDisk(unsigned int diskId, tagDiskTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDisk"));
  dvdm::CallFrame frame(ctx.site, "getDisk");
  dms::DataUtilBeanReq req;
  req.set_record_id(static_cast<int32_t>(diskId));
  // One record is read from the reply's single dataaddress field and converted with the kKeep
  // rule; the lambda captures this only to reach getDiskFromBean.
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataAddressByID), req, &dms::AddressUtilBeanRsp::dataaddress,
      [this](const dms::DataAddressBean& b, tagDiskTable& r) { getDiskFromBean(b, r); }, out);
}

ENUM_RET_TYPE CDvDataMgr::getDisk(const QString& name, tagDiskTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDisk"));
  dvdm::CallFrame frame(ctx.site, "getDisk");
  dms::DataUtilBeanReq req;
  req.set_company_id(static_cast<int32_t>(m_companyId));
  // The disk is looked up by its name within m_companyId, and the name travels as UTF-8.
  req.set_name(utf8(name));
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataAddressByName), req, &dms::AddressUtilBeanRsp::dataaddress,
      [this](const dms::DataAddressBean& b, tagDiskTable& r) { getDiskFromBean(b, r); }, out);
}

ENUM_RET_TYPE CDvDataMgr::getFolder(unsigned int folderId, tagFolderTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFolder"));
  dvdm::CallFrame frame(ctx.site, "getFolder");
  dms::DataUtilBeanReq req;
  // src_id names a folder here, as it does in getFileByName and getFileByParentID and in the
  // folder full-path look-up.
  req.set_src_id(static_cast<int32_t>(folderId));
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(querySrcTableBySrcId), req, &dms::SrcTableUtilBeanRsp::srctab,
      [this](const dms::SrcTableBean& b, tagFolderTable& r) { getFolderFromBean(b, r); }, out);
}

// Finds a folder by disk, parent and name together. The download of a disk calls it with parent 0
// and the disk's name to reach the disk's top folder.
unsigned int CDvDataMgr::getFolderID(unsigned int diskId, unsigned int parentId,
                                     const QString& name) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFolderID"));
  dvdm::CallFrame frame(ctx.site, "getFolderID");
  dms::SrcTableUtilBeanReq req;
  req.set_disk_id(static_cast<int32_t>(diskId));
  req.set_parent_id(static_cast<int32_t>(parentId));
  req.set_srcname(utf8(name));
  dms::SrcTableUtilBeanRsp rsp;
  // Only a result of 0 counts as success; any other result, or a failed call, returns kNone.
  if (dvdm::call(ctx, DV_CATALOGUE_RPC(querySrcTableByUniqueness), req, rsp,
                 dvdm::ResultRule::kZero) != dvdm::Verdict::kSuccess) {
    // Callers compare against kNone, so kNone (the call failed) and 0 (no folder found) stay
    // distinct.
    return dvdm::kNone;
  }
  return static_cast<unsigned int>(rsp.srctab().id());  // 0 without a folder
}

ENUM_RET_TYPE CDvDataMgr::getFolderByParentID(unsigned int parentId, QList<tagFolderTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFolderByParentID"));
  dvdm::CallFrame frame(ctx.site, "getFolderByParentID");
  dms::DataUtilBeanReq req;
  req.set_parent_src_id(static_cast<int32_t>(parentId));
  // pagedList is given both the total call and the page call; each srctab returned becomes a
  // tagFolderTable through kFolderRow.
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(querySrcTableByParentSrcIdTotal),
                         DV_CATALOGUE_RPC(querySrcTableByParentSrcId), req,
                         &dms::SrcTableUtilBeanRsp::srctabs, kFolderRow, out);
}

ENUM_RET_TYPE CDvDataMgr::getFolderByDataAndComment(unsigned int dataId, unsigned int commentId,
                                                    QList<tagFolderTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFolderByDataAndComment"));
  dvdm::CallFrame frame(ctx.site, "getFolderByDataAndComment");
  dms::DataUtilBeanReq req;
  req.set_project_id(static_cast<int32_t>(dataId));
  // Folders are selected by project id (passed as dataId) and comment id together.
  req.set_comment_id(static_cast<int32_t>(commentId));
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(querySrcTableByProjectIDAndCommentIdTotal),
                         DV_CATALOGUE_RPC(querySrcTableByProjectIDAndCommentIdForPage), req,
                         &dms::SrcTableUtilBeanRsp::srctabs, kFolderRow, out);
}

ENUM_RET_TYPE CDvDataMgr::getFile(unsigned int fileId, tagFileTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFile"));
  dvdm::CallFrame frame(ctx.site, "getFile");
  dms::DataUtilBeanReq req;
  req.set_file_id(static_cast<int32_t>(fileId));
  // The single filetab of the reply is converted with the kKeep rule through getFileFromBean.
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryFileTableByFileId), req, &dms::FileTableUtilBeanRsp::filetab,
      [this](const dms::FileTableBean& b, tagFileTable& r) { getFileFromBean(b, r); }, out);
}

ENUM_RET_TYPE CDvDataMgr::getFile(const QList<unsigned int>& fileIds, QList<tagFileTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFile"));
  dvdm::CallFrame frame(ctx.site, "getFile");
  dms::DataUtilBeanReq req;
  // Ids are sent in the given order, duplicates included; an empty list sends a request with no
  // file ids.
  for (unsigned int id : fileIds) req.add_list_file_id(static_cast<int32_t>(id));
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryFileTableByFilePathId), req,
                    &dms::FileTableUtilBeanRsp::filetabs, kFileRow, out);
}

ENUM_RET_TYPE CDvDataMgr::getFileByName(unsigned int folderId, const QString& name,
                                        tagFileTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFileByName"));
  dvdm::CallFrame frame(ctx.site, "getFileByName");
  dms::DataUtilBeanReq req;
  req.set_src_id(static_cast<int32_t>(folderId));
  // The file is looked up by name inside one folder, with src_id naming the folder as in
  // getFolder.
  req.set_filename(utf8(name));
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryFileTableByName), req, &dms::FileTableUtilBeanRsp::filetab,
      [this](const dms::FileTableBean& b, tagFileTable& r) { getFileFromBean(b, r); }, out);
}

ENUM_RET_TYPE CDvDataMgr::getFileByParentID(unsigned int folderId, QList<tagFileTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFileByParentID"));
  dvdm::CallFrame frame(ctx.site, "getFileByParentID");
  dms::DataUtilBeanReq req;
  req.set_src_id(static_cast<int32_t>(folderId));
  // The downloader lists a folder's files this way and stops the whole download when this returns
  // RET_FAILED.
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(queryFileTableBySrcIdTotal),
                         DV_CATALOGUE_RPC(queryFileTableBySrcId), req,
                         &dms::FileTableUtilBeanRsp::filetabs, kFileRow, out);
}

ENUM_RET_TYPE CDvDataMgr::getFileByDataAndComment(unsigned int dataId, unsigned int commentId,
                                                  QList<tagFileTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getFileByDataAndComment"));
  dvdm::CallFrame frame(ctx.site, "getFileByDataAndComment");
  dms::DataUtilBeanReq req;
  req.set_project_id(static_cast<int32_t>(dataId));
  req.set_comment_id(static_cast<int32_t>(commentId));
  // Same selection as getFolderByDataAndComment, for files, again using a total call and a page
  // call.
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(queryFileTableByProjectIDAndCommentIdTotal),
                         DV_CATALOGUE_RPC(queryFileTableByProjectIDAndCommentIdForPage), req,
                         &dms::FileTableUtilBeanRsp::filetabs, kFileRow, out);
}

namespace {

// A full path look-up: only result 0 succeeds; the code is written then.
template <class Rpc>
QString fullPath(const dvdm::CallContext& ctx, const char* member, const Rpc& rpc,
                 const dms::DataUtilBeanReq& req, QString& applianceCode) {
  // The frame is held for the whole look-up, under the member name the caller passes.
  dvdm::CallFrame frame(ctx.site, member);
  dms::DataUtilBeanRsp rsp;
  // On failure applianceCode is left as the caller had it and an empty path is returned. The
  // downloader takes an empty path as a failed look-up.
  if (dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kZero) != dvdm::Verdict::kSuccess) {
    return QString();
  }
  // The appliance code is written before the path is returned, so both come from the same reply.
  applianceCode = fromUtf8(rsp.halvocode());
  return fromUtf8(rsp.path());
}

}  // namespace

QString CDvDataMgr::getFileFullPath(unsigned int fileId, QString& applianceCode) {
  dms::DataUtilBeanReq req;
  req.set_file_id(static_cast<int32_t>(fileId));
  // The context from catalogueCall is a temporary that lives until the end of this statement,
  // which covers the whole fullPath call.
  return fullPath(catalogueCall(DV_SITE("CDvDataMgr::getFileFullPath")), "getFileFullPath",
                  DV_CATALOGUE_RPC(getFileFullPath), req, applianceCode);
}

QString CDvDataMgr::getFolderFullPath(unsigned int folderId, QString& applianceCode) {
  dms::DataUtilBeanReq req;
  req.set_src_id(static_cast<int32_t>(folderId));
  // Same look-up keyed by the folder's src_id. The downloader uses it for a folder that is not its
  // disk's top folder.
  return fullPath(catalogueCall(DV_SITE("CDvDataMgr::getFolderFullPath")), "getFolderFullPath",
                  DV_CATALOGUE_RPC(getFolderFullPath), req, applianceCode);
}
