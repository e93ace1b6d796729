// Data types, national areas, data sources, the product and image records,
// ground control, and the dispatch of a data type to its image rows and its
// search.
#include <QString>
#include <cstring>
#include <string>

#include "CatalogueRecords.h"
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

// The six rpcs, the answer's bean fields, the field map and the row kind of
// one product or image kind.
template <class Rsp, class Bean>
struct Kind {
  using Rpc = dvdm::Rpc<dms::DataMsgServices_Stub, dms::DataUtilBeanReq, Rsp>;
  // The six rpcs in order: one record by id, a count rpc and its listing rpc by data id, the same
  // pair by type id, and the list by data id and mark. Each Total rpc is passed to dvdm::pagedList
  // with its listing partner.
  Rpc byId, byDataTotal, byData, byTypeTotal, byType, byDataAndMark;
  // These are member pointers into the answer. one picks the single bean for recordById, and many
  // picks the repeated beans for the list helpers and for searchByDataType.
  dvdm::OneBean<Rsp, Bean> one;
  dvdm::Beans<Rsp, Bean> many;
  // Points at one of the dvdm field maps, which both convertBean and ListItem read. The Kind only
  // refers to the map and does not own it.
  const dvdm::RecordMap* map;
  // The row kind is handed to pagedList only by recordsByType, for example TYPE_DEM for kDem.
  // recordsByData and recordsByDataAndMark do not pass it.
  int rowKind;
};

// Builds a Kind by pasting the stem into the six catalogue rpc names, so Dem gives
// queryDataSrcDemById through queryDataSrcDemByProjectIDAndCommID. This is aggregate
// initialization, so the arguments must follow the order in which Kind declares its members.
#define DV_KIND(Stem, Rsp, Bean, one, many, map, rowKind)                           \
  Kind<dms::Rsp, dms::Bean> {                                                       \
    DV_CATALOGUE_RPC(queryDataSrc##Stem##ById),                                     \
        DV_CATALOGUE_RPC(queryDataSrc##Stem##ByProjectIDTotal),                     \
        DV_CATALOGUE_RPC(queryDataSrc##Stem##ByProjectID),                          \
        DV_CATALOGUE_RPC(queryDataSrc##Stem##ByTypeIDTotal),                        \
        DV_CATALOGUE_RPC(queryDataSrc##Stem##ByTypeID),                             \
        DV_CATALOGUE_RPC(queryDataSrc##Stem##ByProjectIDAndCommID), &dms::Rsp::one, \
        &dms::Rsp::many, &dvdm::map, rowKind                                        \
  }

// There is one Kind per product or image kind, built once at namespace scope. Every member that
// DV_KIND_MEMBERS generates reads it, and so does searchByDataType.
const auto kDem =
    DV_KIND(Dem, DemUtilBeanRsp, DataSrcDemBean, datasrcdem, datasrcdems, kDemMap, TYPE_DEM);
const auto kDsm =
    DV_KIND(Dsm, DsmUtilBeanRsp, DataSrcDsmBean, datasrcdsm, datasrcdsms, kDsmMap, TYPE_DSM);
const auto kDom =
    DV_KIND(Dom, DomUtilBeanRsp, DataSrcDomBean, datasrcdom, datasrcdoms, kDomMap, TYPE_DOM);
// The frame-image kind pairs the Photo rpcs and beans with kKFImageMap and tags its rows
// TYPE_KF_IMAGE.
const auto kPhoto = DV_KIND(Photo, PhotoUtilBeanRsp, DataSrcPhotoBean, datasrcphoto, datasrcphotos,
                            kKFImageMap, TYPE_KF_IMAGE);
const auto kSat =
    DV_KIND(Sat, SatUtilBeanRsp, DataSrcSatBean, datasrcsat, datasrcsats, kSatMap, TYPE_SAT_IMAGE);
const auto kAds =
    DV_KIND(Ads, AdsUtilBeanRsp, DataSrcAdsBean, datasrcads, datasrcadss, kAdsMap, TYPE_ADS_IMAGE);
const auto kDlg =
    DV_KIND(Dlg, DlgUtilBeanRsp, DataSrcDlgBean, datasrcdlg, datasrcdlgs, kDlgMap, TYPE_DLG);

// The data id travels in the project id field. The cast to int32_t means an id above 2147483647,
// such as 3000000000, reaches the service as a negative number (-1294967296).
dms::DataUtilBeanReq projectRequest(unsigned int dataId) {
  dms::DataUtilBeanReq req;
  req.set_project_id(static_cast<int32_t>(dataId));
  return req;
}

// Like projectRequest, but it fills the type id field. Every ByTypeID query and searchByDataType
// key on this field.
dms::DataUtilBeanReq typeRequest(unsigned int typeId) {
  dms::DataUtilBeanReq req;
  req.set_type_id(static_cast<int32_t>(typeId));
  return req;
}

// One record by its id (#3), converted by the kind's converter.
template <class Rsp, class Bean, class Record>
ENUM_RET_TYPE recordById(const dvdm::CallContext& ctx, const Kind<Rsp, Bean>& k, unsigned int id,
                         Record& out) {
  // Only the record id is set. getCtrlFile, by contrast, keys on the dqcon id field.
  dms::DataUtilBeanReq req;
  req.set_record_id(static_cast<int32_t>(id));
  // singleRecord passes the kind's one bean to convertBean with TextMisfit::kKeep, the same choice
  // that every get...FromBean converter in this file makes.
  return dvdm::singleRecord(
      ctx, k.byId, req, k.one,
      [&k](const Bean& b, Record& r) { dvdm::convertBean(*k.map, b, &r, TextMisfit::kKeep); }, out);
}

// Lists the records of one data id through the kind's count and listing rpc pair. No row kind is
// passed here.
template <class Rsp, class Bean, class Item>
ENUM_RET_TYPE recordsByData(const dvdm::CallContext& ctx, const Kind<Rsp, Bean>& k,
                            unsigned int dataId, QList<Item>& out) {
  dms::DataUtilBeanReq req = projectRequest(dataId);
  return dvdm::pagedList(ctx, k.byDataTotal, k.byData, req, k.many, dvdm::ListItem{k.map}, out);
}

// Records of a data type, or image rows of the kind's code.
template <class Rsp, class Bean, class Item>
ENUM_RET_TYPE recordsByType(const dvdm::CallContext& ctx, const Kind<Rsp, Bean>& k,
                            unsigned int typeId, QList<Item>& out) {
  // rowKind is forwarded as the last argument of pagedList. Both ByTypeID overloads, records and
  // tagImageData rows, go through this one path.
  dms::DataUtilBeanReq req = typeRequest(typeId);
  return dvdm::pagedList(ctx, k.byTypeTotal, k.byType, req, k.many, dvdm::ListItem{k.map}, out,
                         k.rowKind);
}

template <class Rsp, class Bean, class Item>
ENUM_RET_TYPE recordsByDataAndMark(const dvdm::CallContext& ctx, const Kind<Rsp, Bean>& k,
                                   unsigned int dataId, unsigned int commentId, QList<Item>& out) {
  // The comment id travels in the mark id field next to the project id. The kind's byDataAndMark
  // rpc is sent through listByDataAndMark, with no count rpc.
  dms::DataUtilBeanReq req = projectRequest(dataId);
  req.set_mark_id(static_cast<int32_t>(commentId));
  return dvdm::listByDataAndMark(ctx, k.byDataAndMark, req, k.many, dvdm::ListItem{k.map}, out);
}

// The type name in the record as a zero-terminated byte string, whole.
bool typeNameIs(const tagTypeTable& type, const std::string& local) {
  // strnlen bounds the scan by the array, so a name that fills the array without a zero byte is
  // still compared whole. For example, "DEM" followed by a zero gives n = 3, which matches "DEM"
  // but not "DE" or "DEMX".
  const size_t n = strnlen(type.typeName, sizeof type.typeName);
  return local == std::string(type.typeName, n);
}

// The name in the local code page, as the records hold their texts.
std::string local(const char* utf8) { return dvcommon::utf8ToLocal(utf8); }

// A case-insensitive comparison of ASCII letters only, of whole strings.
bool asciiEqualNoCase(const tagTypeTable& type, const char* name) {
  // The lengths are compared first, so "Dem" never matches "Demo". The loop then folds only A to
  // Z, so every other byte, including local code-page bytes, must match exactly.
  const size_t n = strnlen(type.typeName, sizeof type.typeName);
  if (n != std::strlen(name)) return false;
  for (size_t i = 0; i < n; ++i) {
    // For example, 'D','E','M' and 'd','e','m' both fold to "dem", so a record named "DEM" matches
    // "Dem". A byte above 127 passes through unchanged.
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(type.typeName[i])) !=
        lower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// The text ends at the first zero byte or at the array size, whichever comes first, and only that
// many bytes go to fromLocal.
QString fromLocalField(const char* text, size_t size) {
  return dvcommon::fromLocal(text, static_cast<int>(strnlen(text, size)));
}

// These are the type names of the three image kinds and of control points, written in UTF-8. Each
// is passed through local() before comparison, because the records hold type names in the local
// code page.
constexpr char kFrameImage[] = u8"框幅式影像";
constexpr char kSatImage[] = u8"卫星影像";
constexpr char kAdsImage[] = u8"航空三线阵影像";
constexpr char kControlPoints[] = u8"控制点属性";

}  // namespace

// ---- Converters ----

void CDvDataMgr::getDataTypeFromBean(const dms::DataSrcTypeBean& bean, tagTypeTable& out) {
  // Each converter maps one bean into its record through the matching dvdm field map. The list
  // queries below pass the same maps to ListItem.
  dvdm::convertBean(dvdm::kTypeMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getDataFromBean(const dms::DataSrcBean& bean, tagDataTable& out) {
  dvdm::convertBean(dvdm::kDataMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getDemDataFromBean(const dms::DataSrcDemBean& bean, tagDemTable& out) {
  dvdm::convertBean(dvdm::kDemMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getDsmDataFromBean(const dms::DataSrcDsmBean& bean, tagDsmTable& out) {
  dvdm::convertBean(dvdm::kDsmMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getDomDataFromBean(const dms::DataSrcDomBean& bean, tagDomTable& out) {
  dvdm::convertBean(dvdm::kDomMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getKFImageDataFromBean(const dms::DataSrcPhotoBean& bean, tagKFImageTable& out) {
  dvdm::convertBean(dvdm::kKFImageMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getSatImageDataFromBean(const dms::DataSrcSatBean& bean, tagSatTable& out) {
  dvdm::convertBean(dvdm::kSatMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getAdsImageDataFromBean(const dms::DataSrcAdsBean& bean, tagAdsTable& out) {
  dvdm::convertBean(dvdm::kAdsMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getDlgDataFromBean(const dms::DataSrcDlgBean& bean, tagDlgTable& out) {
  dvdm::convertBean(dvdm::kDlgMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getCtrlFileDataFromBean(const dms::DataSrcControlBean& bean,
                                         tagCtrlFileTable& out) {
  dvdm::convertBean(dvdm::kCtrlFileMap, bean, &out, TextMisfit::kKeep);
}
void CDvDataMgr::getCtrlPointDataFromBean(const dms::DataSrcControlInfoBean& bean,
                                          tagCtrlPointTable& out,
                                          const tagCtrlFileTable* ctrlFile) {
  // ctrlFile is set before the conversion. getCtrlPoint by id passes nullptr, so a point fetched
  // that way carries no control file.
  out.ctrlFile = ctrlFile;
  dvdm::convertBean(dvdm::kCtrlPointMap, bean, &out, TextMisfit::kKeep);
}

// ---- Data types and national areas ----

ENUM_RET_TYPE CDvDataMgr::getDataType(unsigned int typeId, tagTypeTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDataType"));
  dvdm::CallFrame frame(ctx.site, "getDataType");
  // The converter calls back into getDataTypeFromBean, so a change to that member changes this
  // lookup too.
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataSrcTypeByTypeId), typeRequest(typeId),
      &dms::TypeUtilBeanRsp::datasrctype,
      [this](const dms::DataSrcTypeBean& b, tagTypeTable& r) { getDataTypeFromBean(b, r); }, out);
}

ENUM_RET_TYPE CDvDataMgr::getDataType(unsigned int dataId, const QString& typeName,
                                      tagTypeTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDataType"));
  dvdm::CallFrame frame(ctx.site, "getDataType");
  dms::DataUtilBeanReq req = projectRequest(dataId);
  // The type name is sent in UTF-8, while the returned record holds its texts in the local code
  // page.
  req.set_data_type(typeName.toUtf8().toStdString());
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataSrcTypeByTypeAndproId), req,
      &dms::TypeUtilBeanRsp::datasrctype,
      [this](const dms::DataSrcTypeBean& b, tagTypeTable& r) { getDataTypeFromBean(b, r); }, out);
}

ENUM_RET_TYPE CDvDataMgr::getDataTypeByDataID(unsigned int dataId, QList<tagTypeTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDataTypeByDataID"));
  dvdm::CallFrame frame(ctx.site, "getDataTypeByDataID");
  // This is a single list call with no count rpc. The tagImageData overload below differs only in
  // tagging its rows TYPE_DATA_TYPE.
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryDataSrcTypeByProjectID), projectRequest(dataId),
                    &dms::TypeUtilBeanRsp::datasrctypes, dvdm::ListItem{&dvdm::kTypeMap}, out);
}

ENUM_RET_TYPE CDvDataMgr::getDataTypeByDataID(unsigned int dataId, QList<tagImageData>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDataTypeByDataID"));
  dvdm::CallFrame frame(ctx.site, "getDataTypeByDataID");
  return dvdm::list(ctx, DV_CATALOGUE_RPC(queryDataSrcTypeByProjectID), projectRequest(dataId),
                    &dms::TypeUtilBeanRsp::datasrctypes, dvdm::ListItem{&dvdm::kTypeMap}, out,
                    TYPE_DATA_TYPE);
}

ENUM_RET_TYPE CDvDataMgr::searchDataType(const tagQueryCondition& condition,
                                         QList<tagTypeTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::searchDataType"));
  dvdm::CallFrame frame(ctx.site, "searchDataType");
  dms::DataUtilBeanReq req;
  // The company id is sent together with the filters from putCondition, so the search stays within
  // m_companyId.
  req.set_company_id(static_cast<int32_t>(m_companyId));
  dvdm::putCondition(condition, req);
  return dvdm::list(ctx, DV_CATALOGUE_RPC(searchDataType), req, &dms::TypeUtilBeanRsp::datasrctypes,
                    dvdm::ListItem{&dvdm::kTypeMap}, out);
}

ENUM_RET_TYPE CDvDataMgr::getNationalArea(unsigned int areaId, QMap<unsigned int, QString>& areas) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getNationalArea"));
  dvdm::CallFrame frame(ctx.site, "getNationalArea");
  dms::DataUtilBeanReq req;
  req.set_area_id(static_cast<int32_t>(areaId));
  dms::NationalAreaUtilBeanRsp rsp;
  const dvdm::Verdict v = dvdm::call(ctx, DV_CATALOGUE_RPC(queryNationalAreaByAreaID), req, rsp,
                                     dvdm::ResultRule::kRecord);
  // Any verdict other than success becomes a return code through retType and leaves areas
  // untouched.
  if (v != dvdm::Verdict::kSuccess) return dvdm::retType(v);
  // Areas are inserted or overwritten by number and the map is never cleared. Entries already in
  // the map stay, and a number repeated in the answer keeps the last name.
  for (const dms::NationalAreaBean& area : rsp.nationalareas()) {
    // The name is converted with its explicit byte size rather than up to a zero byte.
    areas[static_cast<unsigned int>(area.number())] =
        QString::fromUtf8(area.name().data(), static_cast<int>(area.name().size()));
  }
  return RET_SUCCESS;
}

// ---- Data sources ----

ENUM_RET_TYPE CDvDataMgr::getData(unsigned int projectId, tagDataTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getData"));
  dvdm::CallFrame frame(ctx.site, "getData");
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataSrcByProjectID), projectRequest(projectId),
      &dms::DataSrcUtilBeanRsp::datasrc,
      [this](const dms::DataSrcBean& b, tagDataTable& r) { getDataFromBean(b, r); }, out);
}

ENUM_RET_TYPE CDvDataMgr::getData(const QString& projectName, tagDataTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getData"));
  dvdm::CallFrame frame(ctx.site, "getData");
  dms::DataUtilBeanReq req;
  req.set_company_id(static_cast<int32_t>(m_companyId));
  // A lookup by name is limited to the company as well, so the same name under another company is
  // not found.
  req.set_proname(projectName.toUtf8().toStdString());
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataSrcByProjectName), req, &dms::DataSrcUtilBeanRsp::datasrc,
      [this](const dms::DataSrcBean& b, tagDataTable& r) { getDataFromBean(b, r); }, out);
}

namespace {
template <class Item>
ENUM_RET_TYPE allData(const dvdm::CallContext& ctx, unsigned int companyId, QList<Item>& out) {
  dms::DataUtilBeanReq req;
  req.set_company_id(static_cast<int32_t>(companyId));
  // Lists every data source of the company through the total and listing pair. TYPE_DATA is passed
  // for both the tagDataTable and the tagImageData callers.
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(queryDataSrcTotal), DV_CATALOGUE_RPC(queryDataSrc),
                         req, &dms::DataSrcUtilBeanRsp::datasrcs, dvdm::ListItem{&dvdm::kDataMap},
                         out, TYPE_DATA);
}
}  // namespace

ENUM_RET_TYPE CDvDataMgr::getData(QList<tagDataTable>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getData"));
  dvdm::CallFrame frame(ctx.site, "getData");
  return allData(ctx, m_companyId, out);
}

ENUM_RET_TYPE CDvDataMgr::getData(QList<tagImageData>& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getData"));
  dvdm::CallFrame frame(ctx.site, "getData");
  return allData(ctx, m_companyId, out);
}

bool CDvDataMgr::getDataByFile(unsigned int fileId, tagDataTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDataByFile"));
  dvdm::CallFrame frame(ctx.site, "getDataByFile");
  dms::DataUtilBeanReq req;
  req.set_file_id(static_cast<int32_t>(fileId));
  // This returns a bool rather than an ENUM_RET_TYPE, and converts only the first source of the
  // answer's list.
  return dvdm::firstOfList(
      ctx, DV_CATALOGUE_RPC(queryDataSrcByFileId), req, &dms::DataSrcUtilBeanRsp::datasrcs,
      [this](const dms::DataSrcBean& b, tagDataTable& r) { getDataFromBean(b, r); }, out);
}

bool CDvDataMgr::getDataByFolder(unsigned int folderId, tagDataTable& out) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getDataByFolder"));
  dvdm::CallFrame frame(ctx.site, "getDataByFolder");
  dms::DataUtilBeanReq req;
  // The folder id travels in the src id field.
  req.set_src_id(static_cast<int32_t>(folderId));
  return dvdm::firstOfList(
      ctx, DV_CATALOGUE_RPC(queryDataSrcBySrcId), req, &dms::DataSrcUtilBeanRsp::datasrcs,
      [this](const dms::DataSrcBean& b, tagDataTable& r) { getDataFromBean(b, r); }, out);
}

// ---- Products and images: five members of each kind ----

#define DV_KIND_MEMBERS(kind, Record, get, byDataAndMark)                                   \
  ENUM_RET_TYPE CDvDataMgr::get(unsigned int id, Record& record) {                          \
    const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::" #get));              \
    dvdm::CallFrame frame(ctx.site, #get);                                                  \
    return recordById(ctx, kind, id, record);                                               \
  }                                                                                         \
  ENUM_RET_TYPE CDvDataMgr::get##ByDataID(unsigned int dataId, QList<Record>& records) {    \
    const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::" #get "ByDataID"));   \
    dvdm::CallFrame frame(ctx.site, #get "ByDataID");                                       \
    return recordsByData(ctx, kind, dataId, records);                                       \
  }                                                                                         \
  ENUM_RET_TYPE CDvDataMgr::get##ByTypeID(unsigned int typeId, QList<Record>& records) {    \
    const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::" #get "ByTypeID"));   \
    dvdm::CallFrame frame(ctx.site, #get "ByTypeID");                                       \
    return recordsByType(ctx, kind, typeId, records);                                       \
  }                                                                                         \
  ENUM_RET_TYPE CDvDataMgr::get##ByTypeID(unsigned int typeId, QList<tagImageData>& rows) { \
    const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::" #get "ByTypeID"));   \
    dvdm::CallFrame frame(ctx.site, #get "ByTypeID");                                       \
    return recordsByType(ctx, kind, typeId, rows);                                          \
  }                                                                                         \
  ENUM_RET_TYPE CDvDataMgr::byDataAndMark(unsigned int dataId, unsigned int commentId,      \
                                          QList<Record>& records) {                         \
    const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::" #byDataAndMark));    \
    dvdm::CallFrame frame(ctx.site, #byDataAndMark);                                        \
    return recordsByDataAndMark(ctx, kind, dataId, commentId, records);                     \
  }

// Each line expands to five members: get, getByDataID, two getByTypeID overloads (records and
// image rows), and the ByDataAndMark list. The separate fourth name lets the mark member differ
// from the stem, as with getSatByDataAndMark for getSatImage.
DV_KIND_MEMBERS(kDem, tagDemTable, getDem, getDemByDataAndMark)
DV_KIND_MEMBERS(kDsm, tagDsmTable, getDsm, getDsmByDataAndMark)
DV_KIND_MEMBERS(kDom, tagDomTable, getDom, getDomByDataAndMark)
DV_KIND_MEMBERS(kPhoto, tagKFImageTable, getKFImage, getKFImageByDataAndMark)
DV_KIND_MEMBERS(kSat, tagSatTable, getSatImage, getSatByDataAndMark)
DV_KIND_MEMBERS(kAds, tagAdsTable, getAdsImage, getAdsByDataAndMark)
DV_KIND_MEMBERS(kDlg, tagDlgTable, getDlg, getDlgByDataAndMark)

// ---- Ground control ----

ENUM_RET_TYPE CDvDataMgr::getCtrlFile(unsigned int id, tagCtrlFileTable& record) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCtrlFile"));
  dvdm::CallFrame frame(ctx.site, "getCtrlFile");
  dms::DataUtilBeanReq req;
  req.set_dqcon_id(static_cast<int32_t>(id));  // the control-file id field, not the record id
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataSrcControlByDqConID), req,
      &dms::ControlUtilBeanRsp::datasrccontrol,
      [this](const dms::DataSrcControlBean& b, tagCtrlFileTable& r) {
        getCtrlFileDataFromBean(b, r);
      },
      record);
}

ENUM_RET_TYPE CDvDataMgr::getCtrlFileByDataID(unsigned int dataId,
                                              QList<tagCtrlFileTable>& records) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCtrlFileByDataID"));
  dvdm::CallFrame frame(ctx.site, "getCtrlFileByDataID");
  dms::DataUtilBeanReq req = projectRequest(dataId);
  // This follows the same count and listing pattern as the kinds, but with the control-file map
  // and no row kind.
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(queryDataSrcControlByProjectIDTotal),
                         DV_CATALOGUE_RPC(queryDataSrcControlByProjectID), req,
                         &dms::ControlUtilBeanRsp::datasrccontrols,
                         dvdm::ListItem{&dvdm::kCtrlFileMap}, records);
}

ENUM_RET_TYPE CDvDataMgr::getCtrlFileByTypeID(unsigned int typeId,
                                              QList<tagCtrlFileTable>& records) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCtrlFileByTypeID"));
  dvdm::CallFrame frame(ctx.site, "getCtrlFileByTypeID");
  dms::DataUtilBeanReq req = typeRequest(typeId);
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(queryDataSrcControlByTypeIDTotal),
                         DV_CATALOGUE_RPC(queryDataSrcControlByTypeID), req,
                         &dms::ControlUtilBeanRsp::datasrccontrols,
                         dvdm::ListItem{&dvdm::kCtrlFileMap}, records);
}

ENUM_RET_TYPE CDvDataMgr::getCtrlPoint(unsigned int id, tagCtrlPointTable& record) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCtrlPoint"));
  dvdm::CallFrame frame(ctx.site, "getCtrlPoint");
  dms::DataUtilBeanReq req;
  req.set_record_id(static_cast<int32_t>(id));
  return dvdm::singleRecord(
      ctx, DV_CATALOGUE_RPC(queryDataSrcControlInfoById), req,
      &dms::ControlInfoUtilBeanRsp::datasrccontrolinfo,
      [this](const dms::DataSrcControlInfoBean& b, tagCtrlPointTable& r) {
        // A point fetched by id is converted with a null ctrlFile.
        getCtrlPointDataFromBean(b, r, nullptr);
      },
      record);
}

ENUM_RET_TYPE CDvDataMgr::getCtrlPoint(unsigned int ctrlFileId, QList<tagCtrlPointTable>& records) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getCtrlPoint"));
  dvdm::CallFrame frame(ctx.site, "getCtrlPoint");
  dms::DataUtilBeanReq req;
  req.set_dqcon_id(static_cast<int32_t>(ctrlFileId));
  // Here the key is the control-file id, not the record id. ControlPointItem converts each point,
  // the same converter that searchByDataType uses for control points.
  return dvdm::pagedList(ctx, DV_CATALOGUE_RPC(queryDataSrcControlInfoByDqConIDTotal),
                         DV_CATALOGUE_RPC(queryDataSrcControlInfoByDqConID), req,
                         &dms::ControlInfoUtilBeanRsp::datasrccontrolinfos,
                         dvdm::ControlPointItem{}, records);
}

// ---- Type dispatch and searches ----

ENUM_RET_TYPE CDvDataMgr::getImageByType(const tagTypeTable& type, QList<tagImageData>& rows) {
  // Names are compared exactly and in the local code page, and the first match wins. Control
  // points are not dispatched here. A name matching none of the seven checks is logged and fails.
  if (typeNameIs(type, local(kFrameImage))) return getKFImageByTypeID(type.id, rows);
  if (typeNameIs(type, local(kSatImage))) return getSatImageByTypeID(type.id, rows);
  if (typeNameIs(type, local(kAdsImage))) return getAdsImageByTypeID(type.id, rows);
  // These four names must be in upper case here, whereas searchByDataType accepts them in any
  // ASCII letter case.
  if (typeNameIs(type, "DEM")) return getDemByTypeID(type.id, rows);
  if (typeNameIs(type, "DSM")) return getDsmByTypeID(type.id, rows);
  if (typeNameIs(type, "DOM")) return getDomByTypeID(type.id, rows);
  if (typeNameIs(type, "DLG")) return getDlgByTypeID(type.id, rows);
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::getImageByType");
  DV_LOG(site, "Image Type Error");
  return RET_FAILED;
}

ENUM_RET_TYPE CDvDataMgr::searchByDataType(const tagTypeTable& type,
                                           const tagQueryCondition& condition,
                                           QList<tagImageData>& rows) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::searchByDataType"));
  dvdm::CallFrame frame(ctx.site, "searchByDataType");
  // An empty projectName means no filter. Otherwise the record's dataName, decoded from the local
  // code page, must equal it case-sensitively, or the search fails before any call is made.
  if (!condition.projectName.isEmpty() &&
      fromLocalField(type.dataName, sizeof type.dataName)
              .compare(condition.projectName, Qt::CaseSensitive) != 0) {
    DV_LOG(ctx.site, "DataName isn't Match");
    return RET_FAILED;
  }
  // The same rule applies to the type name: if it is empty it is skipped, and if it is given it
  // must match exactly.
  if (!condition.dataType.isEmpty() &&
      fromLocalField(type.typeName, sizeof type.typeName)
              .compare(condition.dataType, Qt::CaseSensitive) != 0) {
    DV_LOG(ctx.site, "DataType isn't Match");
    return RET_FAILED;
  }
  // The request keys on the type id and carries the condition's filters, and every kind below
  // sends this one request.
  dms::DataUtilBeanReq req = typeRequest(type.id);
  dvdm::putCondition(condition, req);
  // One unpaged call; dvdm::list converts into a row zeroed once, whose
  // kind it sets before the first bean, and never clears rows.
  const auto search = [&](const auto& rpc, auto beans, auto convert, int kind) {
    return dvdm::list(ctx, rpc, req, beans, convert, rows, kind);
  };

  if (typeNameIs(type, local(kFrameImage))) {
    return search(DV_CATALOGUE_RPC(searchDataByTypePhoto), kPhoto.many, dvdm::ListItem{kPhoto.map},
                  TYPE_KF_IMAGE);
  }
  if (typeNameIs(type, local(kSatImage))) {
    return search(DV_CATALOGUE_RPC(searchDataByTypeSat), kSat.many, dvdm::ListItem{kSat.map},
                  TYPE_SAT_IMAGE);
  }
  if (typeNameIs(type, local(kAdsImage))) {
    return search(DV_CATALOGUE_RPC(searchDataByTypeAds), kAds.many, dvdm::ListItem{kAds.map},
                  TYPE_ADS_IMAGE);
  }
  // Control points can be searched only here. Their Beans accessor is built inline, because no
  // Kind exists for them.
  if (typeNameIs(type, local(kControlPoints))) {
    return search(DV_CATALOGUE_RPC(searchDataByTypeControlInfo),
                  dvdm::Beans<dms::ControlInfoUtilBeanRsp, dms::DataSrcControlInfoBean>(
                      &dms::ControlInfoUtilBeanRsp::datasrccontrolinfos),
                  dvdm::ControlPointItem{}, TYPE_CTRL_POINT);
  }
  // The product kinds are matched with ASCII case folding, so "DEM", "Dem" and "dem" all reach
  // searchDataByTypeDem.
  if (asciiEqualNoCase(type, "Dem")) {
    return search(DV_CATALOGUE_RPC(searchDataByTypeDem), kDem.many, dvdm::ListItem{kDem.map},
                  TYPE_DEM);
  }
  if (asciiEqualNoCase(type, "Dsm")) {
    return search(DV_CATALOGUE_RPC(searchDataByTypeDsm), kDsm.many, dvdm::ListItem{kDsm.map},
                  TYPE_DSM);
  }
  if (asciiEqualNoCase(type, "Dom")) {
    return search(DV_CATALOGUE_RPC(searchDataByTypeDom), kDom.many, dvdm::ListItem{kDom.map},
                  TYPE_DOM);
  }
  if (asciiEqualNoCase(type, "Dlg")) {
    return search(DV_CATALOGUE_RPC(searchDataByTypeDlg), kDlg.many, dvdm::ListItem{kDlg.map},
                  TYPE_DLG);
  }
  // rows is left as the caller passed it and no log line is written, unlike getImageByType, which
  // fails on an unknown name.
  return RET_SUCCESS;  // a type of no kind: nothing to search
}
