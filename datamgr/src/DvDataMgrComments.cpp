// Comments and image comments of the catalogue, the links between catalogue
// records, and the registration of new records from check-data lines.
#include <QMap>
#include <QRegExp>
#include <QString>
#include <QStringList>

#include "FacadeInternal.h"
#include "core/CallLog.h"
#include "core/CatalogueCall.h"
#include "core/RecordConvert.h"
#include "datamgr/DvDataMgr.h"
#include "datamsg_service.pb.h"
#include "dvcommon/LocalCodePage.h"

namespace dms = datamsgserver;

namespace {

using dvdm::TextMisfit;

// Comment records come from both beans, which declare the same three fields.
const dvdm::FieldRule kCommentFields[] = {
    DV_WHOLE(tagCommentInfo, commentId, 1),
    DV_TEXT(tagCommentInfo, commentContent, 2),
    DV_TEXT(tagCommentInfo, commentState, 3),
};

// Rows of a list: a text that does not fit leaves the row's field empty
// rather than the text of the row before.
const auto kCommentRow = [](const google::protobuf::Message& b, tagCommentInfo& r) {
  // Uses the same field table as the single-bean converters further down, which pass
  // TextMisfit::kKeep; only the misfit handling differs.
  dvdm::convertBean(kCommentFields, -1, 0, b, r, TextMisfit::kEmpty);
};

// Request texts go out as UTF-8; the QString is converted whole.
std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// A service text up to its first zero byte.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.c_str()); }

// Each element of a repeated text field becomes one QString; since fromUtf8 stops at the first
// zero byte, anything after one in an element is dropped.
const auto kTextRow = [](const std::string& b, QString& r) { r = fromUtf8(b); };

// The id of a comment added or found: only result 0 succeeds, and the id is
// returned as the service gave it.
template <class Stub, class Req, class Rsp, class Read>
unsigned int commentId(const dvdm::CallContext& ctx, const char* member,
                       const dvdm::Rpc<Stub, Req, Rsp>& rpc, const Req& req, Read read) {
  dvdm::CallFrame frame(ctx.site, member);
  Rsp rsp;
  // Any verdict but kSuccess, including a transport failure or a non-zero result, gives
  // dvdm::kNone, which callers test as the failure id.
  if (dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kZero) != dvdm::Verdict::kSuccess) {
    return dvdm::kNone;
  }
  // If read returns a negative int, the cast wraps it modulo 2^32; for example -2 comes back as
  // 4294967294.
  return static_cast<unsigned int>(read(rsp));
}

// The two texts of one comment by id, whole; -1 is no record, -2 an error.
template <class Stub, class Req, class Rsp, class Bean>
ENUM_RET_TYPE commentTexts(const dvdm::CallContext& ctx, const char* member,
                           const dvdm::Rpc<Stub, Req, Rsp>& rpc, const Req& req,
                           dvdm::OneBean<Rsp, Bean> bean, QString& content, QString& state) {
  dvdm::CallFrame frame(ctx.site, member);
  Rsp rsp;
  // ResultRule::kRecord lets the verdict tell "no record" apart from an error; retType maps it to
  // the -1 and -2 described above.
  const dvdm::Verdict v = dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kRecord);
  // content and state are written only on success; on any other verdict they keep whatever the
  // caller passed in.
  if (v == dvdm::Verdict::kSuccess) {
    // bean is a pointer to the response's getter for its single nested record, so the same code
    // reads both the comment and the image comment response.
    content = fromUtf8((rsp.*bean)().commentcontent());
    state = fromUtf8((rsp.*bean)().commentstate());
  }
  return dvdm::retType(v);
}

// A link or an unlink: true on result 0. Any other result writes
// "<rpc> Result Error", or "<rpc> Error" for the comment links.
template <class Stub, class Req, class Rsp>
bool linkCall(const dvdm::CallContext& ctx, const char* member,
              const dvdm::Rpc<Stub, Req, Rsp>& rpc, const Req& req, bool withResultWord = true) {
  dvdm::CallFrame frame(ctx.site, member);
  Rsp rsp;
  if (withResultWord) {
    // On this path the call helper judges the result and writes the "Result Error" line.
    return dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kZero) == dvdm::Verdict::kSuccess;
  }
  // send reports only whether the request reached the service and a response came back; the result
  // code is checked next.
  if (!dvdm::send(ctx, rpc, req, rsp)) return false;
  if (rsp.result() != 0) {
    DV_LOG_FOR(ctx.site, "%s Error", rpc.name);
    return false;
  }
  return true;
}

// The unsigned value is converted to a 32-bit signed field, so on the usual two's-complement
// platforms values above 2147483647 arrive at the service as negative numbers.
int32_t whole(unsigned int value) { return static_cast<int32_t>(value); }

// A comment by its texts, within the company; an image comment by its texts.
dms::DataUtilBeanReq commentQuery(unsigned int companyId, const QString& content,
                                  const QString& state) {
  dms::DataUtilBeanReq req;
  // The company id scopes both adding and finding a comment, so equal texts in two companies are
  // separate comments.
  req.set_company_id(whole(companyId));
  req.set_commentcontent(utf8(content));
  req.set_commentstate(utf8(state));
  return req;
}

// Unlike commentQuery, no company id is set.
dms::CommentImageUtilReq imageCommentQuery(const QString& content, const QString& state) {
  dms::CommentImageUtilReq req;
  req.set_commentcontent(utf8(content));
  req.set_commentstate(utf8(state));
  return req;
}

// The requests of the link members: a data source and one of its files or
// folders; an image comment and the record (kind as the host gave it).
dms::DataFileUtilBeanReq fileLink(unsigned int dataId, unsigned int fileId) {
  dms::DataFileUtilBeanReq req;
  // The data source id travels in project_id.
  req.set_project_id(whole(dataId));
  req.set_file_id(whole(fileId));
  return req;
}

dms::DataFolderUtilBeanReq folderLink(unsigned int dataId, unsigned int folderId) {
  dms::DataFolderUtilBeanReq req;
  req.set_project_id(whole(dataId));
  // The folder id travels in src_id, not in a folder field.
  req.set_src_id(whole(folderId));
  return req;
}

dms::CommentImageUtilReq imageCommentLink(ENUM_DATA_TYPE kind, unsigned int id,
                                          unsigned int imageCommentId) {
  dms::CommentImageUtilReq req;
  // The kind enum is sent as its numeric value.
  req.set_kind(static_cast<int32_t>(kind));
  // The record gets record_id and the image comment gets id, matching the id field used by the
  // image comment look-ups.
  req.set_record_id(whole(id));
  req.set_id(whole(imageCommentId));
  return req;
}

}  // namespace

// ---- Comments ----

void CDvDataMgr::getCommentInfoFromBean(const dms::CommentInfoBean& bean, tagCommentInfo& out) {
  // kKeep: a text that does not fit leaves out's earlier value in place, unlike list rows, which
  // get an empty field.
  dvdm::convertBean(kCommentFields, -1, 0, bean, out, TextMisfit::kKeep);
}

// Works with kCommentFields because the image bean declares the same three fields.
void CDvDataMgr::getCommentImageFromBean(const dms::CommentImageBean& bean, tagCommentInfo& out) {
  dvdm::convertBean(kCommentFields, -1, 0, bean, out, TextMisfit::kKeep);
}

unsigned int CDvDataMgr::addCommentInfo(const QString& content, const QString& state) {
  // The new id is read from the top-level id of the response; on failure the caller gets kNone.
  return commentId(catalogueCall(DV_SITE("CDvDataMgr::addCommentInfo")), "addCommentInfo",
                   DV_CATALOGUE_RPC(addCommentInfo), commentQuery(m_companyId, content, state),
                   [](const dms::DataUtilBeanRsp& rsp) { return rsp.id(); });
}

// Sends the same request as addCommentInfo to a look-up rpc, so the id found is for equal texts
// within the same company.
unsigned int CDvDataMgr::getCommentID(const QString& content, const QString& state) {
  return commentId(catalogueCall(DV_SITE("CDvDataMgr::getCommentID")), "getCommentID",
                   DV_CATALOGUE_RPC(queryCommentID), commentQuery(m_companyId, content, state),
                   [](const dms::DataUtilBeanRsp& rsp) { return rsp.id(); });
}

ENUM_RET_TYPE CDvDataMgr::getCommentInfo(unsigned int id, QString& content, QString& state) {
  dms::DataUtilBeanReq req;
  // The id goes in record_id; a missing comment gives -1, not -2.
  req.set_record_id(whole(id));
  return commentTexts(catalogueCall(DV_SITE("CDvDataMgr::getCommentInfo")), "getCommentInfo",
                      DV_CATALOGUE_RPC(queryCommentInfoByID), req,
                      &dms::CommentUtilBeanRsp::commentinfo, content, state);
}

ENUM_RET_TYPE CDvDataMgr::getCommentInfo(QList<tagCommentInfo>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCommentInfo"));
  dvdm::CallFrame frame(ctx.site, "getCommentInfo");
  dms::DataUtilBeanReq req;
  req.set_company_id(whole(m_companyId));
  // Each comment bean of the repeated field becomes one row through kCommentRow.
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryCommentInfo), req,
                    &dms::CommentUtilBeanRsp::commentinfos, kCommentRow, out);
}

ENUM_RET_TYPE CDvDataMgr::getCommentState(const QString& content, QStringList& states) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCommentState"));
  dvdm::CallFrame frame(ctx.site, "getCommentState");
  dms::DataUtilBeanReq req;
  // Only the content is sent and no company id is set, so the states are not narrowed to the
  // company.
  req.set_commentcontent(utf8(content));
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryCommentStateByCommentContent), req,
                    &dms::DataUtilBeanRsp::commentstates, kTextRow, states);
}

ENUM_RET_TYPE CDvDataMgr::getCommentContent(QStringList& contents) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCommentContent"));
  dvdm::CallFrame frame(ctx.site, "getCommentContent");
  dms::DataUtilBeanReq req;
  req.set_company_id(whole(m_companyId));
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryCommentContents), req,
                    &dms::DataUtilBeanRsp::commentcontents, kTextRow, contents);
}

// Image comments belong to no company: none of their requests carries one.

unsigned int CDvDataMgr::addImageComment(const QString& content, const QString& state) {
  return commentId(catalogueCall(DV_SITE("CDvDataMgr::addImageComment")), "addImageComment",
                   DV_CATALOGUE_RPC(addCommentImage), imageCommentQuery(content, state),
                   [](const dms::CommentImageUtilRsp& rsp) { return rsp.id(); });
}

// Unlike addImageComment, the id is read from the nested commentimage record, not from the
// top-level id.
unsigned int CDvDataMgr::getImageCommentID(const QString& content, const QString& state) {
  return commentId(catalogueCall(DV_SITE("CDvDataMgr::getImageCommentID")), "getImageCommentID",
                   DV_CATALOGUE_RPC(queryCommentImageByContentAndState),
                   imageCommentQuery(content, state),
                   [](const dms::CommentImageUtilRsp& rsp) { return rsp.commentimage().id(); });
}

ENUM_RET_TYPE CDvDataMgr::getImageComment(unsigned int id, QString& content, QString& state) {
  dms::CommentImageUtilReq req;
  // The image comment id goes in the id field, as in imageCommentLink.
  req.set_id(whole(id));
  return commentTexts(catalogueCall(DV_SITE("CDvDataMgr::getImageComment")), "getImageComment",
                      DV_CATALOGUE_RPC(queryCommentImageByCommID), req,
                      &dms::CommentImageUtilRsp::commentimage, content, state);
}

ENUM_RET_TYPE CDvDataMgr::getImageComment(QList<tagCommentInfo>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getImageComment"));
  dvdm::CallFrame frame(ctx.site, "getImageComment");
  // A request with no field set puts no filter on the query.
  const dms::CommentImageUtilReq req;  // every image comment
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryCommentImage), req,
                    &dms::CommentImageUtilRsp::commentimages, kCommentRow, out);
}

// ---- Links between records ----

bool CDvDataMgr::linkDataFile(unsigned int dataId, unsigned int fileId) {
  // withResultWord keeps its default, so a failure logs "<rpc> Result Error".
  return linkCall(catalogueCall(DV_SITE("CDvDataMgr::linkDataFile")), "linkDataFile",
                  DV_CATALOGUE_RPC(addDataFile), fileLink(dataId, fileId));
}

bool CDvDataMgr::unlinkDataFile(unsigned int dataId, unsigned int fileId) {
  return linkCall(catalogueCall(DV_SITE("CDvDataMgr::unlinkDataFile")), "unlinkDataFile",
                  DV_CATALOGUE_RPC(deleteDataFileByProjectIDAndFileId), fileLink(dataId, fileId));
}

bool CDvDataMgr::linkDataFolder(unsigned int dataId, unsigned int folderId) {
  return linkCall(catalogueCall(DV_SITE("CDvDataMgr::linkDataFolder")), "linkDataFolder",
                  DV_CATALOGUE_RPC(addDataFolder), folderLink(dataId, folderId));
}

bool CDvDataMgr::unlinkDataFolder(unsigned int dataId, unsigned int folderId) {
  return linkCall(catalogueCall(DV_SITE("CDvDataMgr::unlinkDataFolder")), "unlinkDataFolder",
                  DV_CATALOGUE_RPC(deleteDataFolderByProjectIDAndSrcId),
                  folderLink(dataId, folderId));
}

bool CDvDataMgr::linkImageComment(ENUM_DATA_TYPE kind, unsigned int id,
                                  unsigned int imageCommentId) {
  return linkCall(catalogueCall(DV_SITE("CDvDataMgr::linkImageComment")), "linkImageComment",
                  DV_CATALOGUE_RPC(addEverImageByCommIDAndID),
                  imageCommentLink(kind, id, imageCommentId));
}

bool CDvDataMgr::unlinkImageComment(ENUM_DATA_TYPE kind, unsigned int id,
                                    unsigned int imageCommentId) {
  return linkCall(catalogueCall(DV_SITE("CDvDataMgr::unlinkImageComment")), "unlinkImageComment",
                  DV_CATALOGUE_RPC(deleteEverImageByCommIDAndID),
                  imageCommentLink(kind, id, imageCommentId));
}

bool CDvDataMgr::linkCommentInfoToRecord(ENUM_DATA_TYPE kind, const QList<unsigned int>& ids,
                                         unsigned int commentId) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::linkCommentInfoToRecord"));
  if (ids.isEmpty()) {
    // The frame is opened here only on this path, because on the other path linkCall opens its own
    // frame for the request it sends.
    dvdm::CallFrame frame(ctx.site, "linkCommentInfoToRecord");
    DV_LOG(ctx.site, "listID of linkCommentInfoToRecord isEmpty");
    // An empty list counts as success and nothing is sent.
    return true;
  }
  dms::DataUtilBeanReq req;
  req.set_kind(static_cast<int32_t>(kind));
  req.set_comment_id(whole(commentId));
  // Ids are appended in the caller's order; duplicates are sent as given.
  for (unsigned int id : ids) req.add_list_id(whole(id));
  // false selects the "<rpc> Error" log form used for comment links.
  return linkCall(ctx, "linkCommentInfoToRecord", DV_CATALOGUE_RPC(linkCommentInfoToRecord), req,
                  false);
}

bool CDvDataMgr::linkCommentInfoToRecord(ENUM_DATA_TYPE kind, unsigned int id,
                                         unsigned int commentId) {
  dms::DataUtilBeanReq req;
  req.set_kind(static_cast<int32_t>(kind));
  // The single-record form uses record_id and a different rpc from the list form.
  req.set_record_id(whole(id));
  req.set_comment_id(whole(commentId));
  return linkCall(catalogueCall(DV_SITE("CDvDataMgr::linkCommentInfoToRecord")),
                  "linkCommentInfoToRecord", DV_CATALOGUE_RPC(addOrUpdateCommentInfoByType), req,
                  false);
}

unsigned int CDvDataMgr::linkCommentInfoToRecord(ENUM_DATA_TYPE kind, unsigned int id,
                                                 const QString& content, const QString& state) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::linkCommentInfoToRecord"));
  dvdm::CallFrame frame(ctx.site, "linkCommentInfoToRecord");
  // If the add fails, commentId is kNone and the link below is still sent with it.
  const unsigned int commentId = addCommentInfo(content, state);
  linkCommentInfoToRecord(kind, id, commentId);  // also with -1; its failure shows in the log
  // The id of the added comment is returned whether or not the link succeeded, so a caller cannot
  // tell a failed link from the return value.
  return commentId;
}

// ---- Check data ----

bool CDvDataMgr::populateCheckData(dms::CheckDataBean* bean, int kind, const QString& line) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::populateCheckData");
  // key='value' items, split at every comma; a later key replaces an earlier
  // one.
  QMap<QString, QString> values;
  // Empty parts are kept, so a trailing comma or ",," yields an empty item that fails the pattern
  // and rejects the whole line; a value that holds a comma is split as well. Example:
  // "companyID='7',projectName='A'" gives companyID→7 and projectName→A.
  for (const QString& item : line.split(QLatin1Char(','), Qt::KeepEmptyParts)) {
    // The pattern is greedy and unanchored: "x='a'='b'" gives key "x='a'" and value "b", and a
    // space before a key stays part of that key, so " projectName" would not match the lookup
    // below.
    QRegExp pair(QStringLiteral("(.*)='(.*)'"));
    if (pair.indexIn(item) < 0) {
      // The whole line, not just the failing item, is logged in the local code page.
      DV_LOG(site, "Match QRegExp(\"(.*)='(.*)'\") Failed : %s",
             dvcommon::toLocalString(line).c_str());
      return false;
    }
    values.insert(pair.cap(1), pair.cap(2));
  }
  // The raw line is stored only after every item has parsed; if a key check below fails, the bean
  // keeps this text and any fields already set.
  bean->set_sqldata(utf8(line));  // data to the service, never run here

  using SetNumber = void (dms::CheckDataBean::*)(uint32_t);
  using SetText = void (dms::CheckDataBean::*)(const std::string&);
  // Exactly one of number and text is set in each Key below; the loop uses number when it is
  // non-null.
  struct Key {
    const char* name;
    SetNumber number;  // a number key, or
    SetText text;      // a text key
  };
  const Key companyId{"companyID", &dms::CheckDataBean::set_company_id, nullptr};
  const Key projectName{"projectName", nullptr, &dms::CheckDataBean::set_proname};
  const Key projectId{"projectID", &dms::CheckDataBean::set_project_id, nullptr};
  const Key dataType{"dataType", nullptr, &dms::CheckDataBean::set_datatype};
  const Key mainFileId{"mainFileID", nullptr, &dms::CheckDataBean::set_mainfileid};
  const Key dqConId{"dqConID", &dms::CheckDataBean::set_dqcon_id, nullptr};
  const Key conNumber{"conNumber", nullptr, &dms::CheckDataBean::set_connumber};
  QList<Key> keys;
  // The kind decides which keys must be present; keys in the line that are not listed here are
  // parsed but ignored.
  switch (kind) {
    case TYPE_DATA:
      keys = {companyId, projectName};
      break;
    case TYPE_DATA_TYPE:
      keys = {projectId, dataType};
      break;
    case TYPE_CTRL_POINT:
      keys = {dqConId, conNumber};
      break;
    case TYPE_KF_IMAGE:
    case TYPE_SAT_IMAGE:
    case TYPE_ADS_IMAGE:
    case TYPE_OTHER_IMAGE:
    case TYPE_DEM:
    case TYPE_DSM:
    case TYPE_DOM:
    case TYPE_DLG:
      keys = {mainFileId};
      break;
    // Any other kind is rejected before any field is checked; the log names addImage, the caller
    // of this function.
    default:
      DV_LOG(site, "Image Type Error");
      DV_LOG(site, "Leave Function : addImage");
      return false;
  }
  for (const Key& key : keys) {
    const QString name = QString::fromLatin1(key.name);
    bool found = false;
    if (key.number) {
      // A missing key reads as "-1", which toUInt rejects; toUInt also rejects signs, non-digits
      // and values above 4294967295, so "12" sets 12 while "-5" or "abc" counts as not found.
      const unsigned int n = values.value(name, QStringLiteral("-1")).toUInt(&found, 10);
      // The value equal to kNone is refused as well, so the failure id can never be stored as a
      // field.
      found = found && n != dvdm::kNone;
      if (found) (bean->*key.number)(n);
    } else {
      const QString text = values.value(name);
      // key='' counts as missing, the same as an absent key.
      found = !text.isEmpty();
      if (found) (bean->*key.text)(utf8(text));
    }
    // The first missing key stops the check; keys before it in the list are already set on the
    // bean.
    if (!found) {
      DV_LOG(site, "Can't Find Field : %s", key.name);
      DV_LOG(site, "Leave Function : addImage");
      return false;
    }
  }
  return true;
}

unsigned int CDvDataMgr::addImage(int kind, const QString& line) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::addImage"));
  dvdm::CallFrame frame(ctx.site, "addImage");
  dms::DataUtilBeanReq req;
  // The bean is filled in place inside the request; on a rejected line nothing is sent and kNone
  // is returned.
  if (!populateCheckData(req.mutable_checkdatabean(), kind, line)) {
    frame.dismiss();  // its lines are written
    return dvdm::kNone;
  }
  // kind is set only after the line has been accepted.
  req.set_kind(kind);
  dms::DataUtilBeanRsp rsp;
  if (dvdm::call(ctx, DV_CATALOGUE_RPC(saveSingleDataByType), req, rsp, dvdm::ResultRule::kZero) !=
      dvdm::Verdict::kSuccess) {
    return dvdm::kNone;
  }
  // The saved record's id is cast to unsigned, so a negative id from the service wraps.
  return static_cast<unsigned int>(rsp.id());
}

bool CDvDataMgr::addImage(int kind, const QStringList& lines, QList<unsigned int>& ids) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::addImage"));
  dvdm::CallFrame frame(ctx.site, "addImage");
  dms::DataUtilBeanReq req;
  for (const QString& line : lines) {
    // Each line gets its own bean in the request; one bad line rejects the whole batch before
    // anything is sent, and an empty list of lines sends a request with no beans.
    if (!populateCheckData(req.add_checkdatabeans(), kind, line)) {
      frame.dismiss();  // its lines are written; nothing is sent
      return false;
    }
  }
  // One kind applies to every line in the batch.
  req.set_kind(kind);
  dms::DataUtilBeanRsp rsp;
  if (dvdm::call(ctx, DV_CATALOGUE_RPC(saveFullDataByType), req, rsp, dvdm::ResultRule::kZero) !=
      dvdm::Verdict::kSuccess) {
    return false;
  }
  // New ids are appended to ids in the service's order; ids is not cleared first, so earlier
  // contents stay in front.
  for (int32_t id : rsp.id_list()) ids.append(static_cast<unsigned int>(id));
  return true;
}
