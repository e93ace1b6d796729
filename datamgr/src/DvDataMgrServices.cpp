// The company's appliances (planning service) and the software versions of
// the catalogue, both behind the catalogue channel.
#include <QString>

#include "FacadeInternal.h"
#include "KmOrdoMsg.pb.h"
#include "core/CallLog.h"
#include "core/CatalogueCall.h"
#include "core/TextCodec.h"
#include "datamgr/DvDataMgr.h"
#include "datamsg_service.pb.h"

namespace dms = datamsgserver;

namespace {

// Uses the explicit size, so unlike a zero-terminated read, bytes after an embedded zero byte are
// kept.
QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The planning service answers in the result of its `return` (absent: 0).
template <class Stub, class Req, class Rsp>
bool planningCall(const dvdm::CallContext& ctx, const dvdm::Rpc<Stub, Req, Rsp>& rpc,
                  const Req& req, Rsp& rsp) {
  if (!dvdm::send(ctx, rpc, req, rsp)) return false;
  // judge logs a non-zero result under the rpc's name; only 0 counts as success.
  return dvdm::judge(ctx.site, rpc.name, rsp.return_().result(), dvdm::ResultRule::kZero) ==
         dvdm::Verdict::kSuccess;
}

}  // namespace

bool CDvDataMgr::getHalvoList(QMap<QString, QString>& list) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getHalvoList"));
  dvdm::CallFrame frame(ctx.site, "getHalvoList");
  KmOrdo::GetHalvoListReq req;
  req.set_commoncode(m_companyNo.toUtf8().toStdString());  // the number, not the id
  KmOrdo::GetHalvoListRsp rsp;
  if (!planningCall(ctx, DV_PLANNING_RPC(getHalvoList), req, rsp)) return false;
  // The map is keyed by appliance code, so a repeated code keeps the last name; list is not
  // cleared, so earlier entries stay.
  for (const KmOrdo::HalvoInfo& box : rsp.boxlist()) {
    list.insert(fromUtf8(box.nameunit().code()), fromUtf8(box.nameunit().name()));
  }
  return true;
}

QString CDvDataMgr::getHalvoIP(const QString& code) {
  const dvdm::CallContext ctx = catalogueCall(DV_SITE("CDvDataMgr::getHalvoIP"));
  dvdm::CallFrame frame(ctx.site, "getHalvoIP");
  KmOrdo::CommonCodeSingleReq req;
  req.set_code(code.toUtf8().toStdString());
  KmOrdo::GetHalvoInfoRsp rsp;
  // On failure the result is an empty string, which a caller cannot tell apart from an appliance
  // with an empty address.
  if (!planningCall(ctx, DV_PLANNING_RPC(getHalvoInfo), req, rsp)) return QString();
  // In this response boxlist is a single record, not a list.
  return fromUtf8(rsp.boxlist().ip());
}

void CDvDataMgr::getVersionInfoFromBean(const dms::VersionTableBean& bean, tagVersionInfo& info) {
  const google::protobuf::Descriptor* d = bean.GetDescriptor();
  const google::protobuf::Reflection* r = bean.GetReflection();
  // Positions are 1-based places in the bean's declaration order, not protobuf field numbers;
  // positions 1 and 4 are not read.
  const struct {
    int position;
    std::string tagVersionInfo::*member;
  } fields[] = {{2, &tagVersionInfo::text2},
                {3, &tagVersionInfo::text3},
                {5, &tagVersionInfo::text5},
                {6, &tagVersionInfo::text6},
                {7, &tagVersionInfo::text7}};
  for (const auto& f : fields) {
    // Descriptor::field takes a 0-based declaration index, so position 2 reads the second declared
    // field.
    const google::protobuf::FieldDescriptor* field = d->field(f.position - 1);
    // Only fields the bean has overwrite info; any other member keeps its earlier value. Texts are
    // converted from UTF-8 to the local multibyte page.
    if (r->HasField(bean, field)) info.*f.member = dvdm::utf8ToMultibyte(r->GetString(bean, field));
  }
}

namespace {

// One version look-up: the local-page texts go out as UTF-8 (an empty text
// when they do not convert); only result 0 succeeds.
template <class Rpc, class Convert>
bool readVersion(const dvdm::CallContext& ctx, const char* member, const Rpc& rpc,
                 const char* moduleNo, const char* programNo, const char* versionNo,
                 tagVersionInfo& info, Convert convert) {
  dvdm::CallFrame frame(ctx.site, member);
  dms::VersionBeanReq req;
  // The null guard matters only if readVersion is called with null pointers directly; the public
  // members below already pass "" for a null id or version.
  auto utf8 = [](const char* local) { return dvdm::multibyteToUtf8(local ? local : ""); };
  // A null argument leaves its field unset, while "" sets it to an empty text; the members below
  // choose which of the three fields stay unset.
  if (moduleNo) req.set_moduleno(utf8(moduleNo));
  if (programNo) req.set_programno(utf8(programNo));
  if (versionNo) req.set_versionno(utf8(versionNo));
  dms::VersionBeanRsp rsp;
  if (dvdm::call(ctx, rpc, req, rsp, dvdm::ResultRule::kZero) != dvdm::Verdict::kSuccess) {
    return false;
  }
  // info is changed only after a successful call.
  convert(rsp.versiontab(), info);
  return true;
}

}  // namespace

// The lambda captures this so that readVersion, a free function, can call the member converter.
#define DV_VERSION_CONVERTER \
  [this](const dms::VersionTableBean& b, tagVersionInfo& i) { getVersionInfoFromBean(b, i); }

bool CDvDataMgr::getLatestVersionByAppID(const char* appId, tagVersionInfo& info) {
  // The app id is sent as the module number, with no program or version number.
  return readVersion(catalogueCall(DV_SITE("CDvDataMgr::getLatestVersionByAppID")),
                     "getLatestVersionByAppID", DV_CATALOGUE_RPC(checkNewVersionByModuleNo),
                     appId ? appId : "", nullptr, nullptr, info, DV_VERSION_CONVERTER);
}

bool CDvDataMgr::getVersionByAppID(const char* appId, const char* versionNo, tagVersionInfo& info) {
  return readVersion(catalogueCall(DV_SITE("CDvDataMgr::getVersionByAppID")), "getVersionByAppID",
                     DV_CATALOGUE_RPC(queryVersionByVersionNoAndModuleNo), appId ? appId : "",
                     nullptr, versionNo ? versionNo : "", info, DV_VERSION_CONVERTER);
}

bool CDvDataMgr::getLatestVersionBySoftID(const char* softId, tagVersionInfo& info) {
  // The soft id is sent as the program number instead of the module number.
  return readVersion(catalogueCall(DV_SITE("CDvDataMgr::getLatestVersionBySoftID")),
                     "getLatestVersionBySoftID", DV_CATALOGUE_RPC(checkNewVersion), nullptr,
                     softId ? softId : "", nullptr, info, DV_VERSION_CONVERTER);
}

bool CDvDataMgr::getVersionBySoftID(const char* softId, const char* versionNo,
                                    tagVersionInfo& info) {
  return readVersion(catalogueCall(DV_SITE("CDvDataMgr::getVersionBySoftID")), "getVersionBySoftID",
                     DV_CATALOGUE_RPC(queryVersionByVersionNoAndProgramNo), nullptr,
                     softId ? softId : "", versionNo ? versionNo : "", info, DV_VERSION_CONVERTER);
}
