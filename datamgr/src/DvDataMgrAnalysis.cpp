// The data-manager service: image-metadata analysis and server-side copies
// (asynchronous), sensor-metadata conversions and folders (blocking), and
// the transfer checks on a channel of the caller.
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstring>

#include "FacadeInternal.h"
#include "core/AsyncCall.h"
#include "core/CallLog.h"
#include "core/ServiceCall.h"
#include "datamgr/DvDataMgr.h"
#include "datamgr_service.pb.h"
#include "dvcommon/LocalCodePage.h"
#include "hubclient/typed_message_frame.h"

namespace dm = datamgrserver;

namespace {

// CheckTransfer waits this many times the facade's time-out.
constexpr uint64_t kCheckTransferFactor = 100;

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// A service text up to its first zero byte.
QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.c_str()); }

// A service text as the log writes it: in the local code page.
std::string logText(const std::string& text) { return dvcommon::toLocalString(fromUtf8(text)); }

void fillReference(dm::Reference* ref, const FilterFileItem& item) {
  ref->set_number(item.number);
  ref->set_text(utf8(item.text));
}

// One image of an analysis request. The text of the filter's item stays out.
void fillAnalyzeRequest(dm::AnalyzeImageReq* req, const CDvFilterFile& filter, bool flag) {
  req->set_flag(flag);
  req->set_code(filter.code);
  req->set_img_name(utf8(filter.imageName));
  req->set_sensor(utf8(filter.sensor));
  req->set_item_number(filter.item.number);
  for (const FilterFileItem& f : filter.mainFiles) fillReference(req->add_main_file(), f);
  for (const FilterFileItem& f : filter.metaFiles) fillReference(req->add_meta_file(), f);
  for (const FilterFileItem& f : filter.attachFiles) fillReference(req->add_attach_file(), f);
  for (const FilterFileItem& f : filter.marks) fillReference(req->add_mark(), f);
}

// The transport checks that every completion makes first: false (after the
// call's error line and its Leave line) when the call did not come back.
bool cameBack(const dvdm::LogSite& site, const char* call, const pbrpc::RpcController* cntl) {
  if (!cntl->IsRequestSent()) {
    DV_LOG_FOR(site, "%s Error : cntl->IsRequestSent return false!", call);
  } else if (cntl->Failed()) {
    DV_LOG_FOR(site, "%s Error : cntl->Failed return true!", call);
  } else {
    return true;
  }
  DV_LOG_FOR(site, "Leave Function : %s", call);
  return false;
}

// A refusal of a single image or a copy: the service's text, or a note that
// it sent none; then the Leave line.
template <class Rsp>
void refused(const dvdm::LogSite& site, const char* call, const Rsp& rsp) {
  if (rsp.has_error()) {
    DV_LOG_FOR(site, "%s Error : %s", call, logText(rsp.error()).c_str());
  } else {
    DV_LOG_FOR(site, "%s Error : No Error String", call);
  }
  DV_LOG_FOR(site, "Leave Function : %s", call);
}

// One sensor-metadata conversion: false (after its lines) when the call
// failed or the service answered false.
template <class Stub, class Req, class Rsp>
bool convertMetadata(const dvdm::CallContext& ctx, const dvdm::Rpc<Stub, Req, Rsp>& rpc,
                     unsigned int number, Rsp& rsp) {
  Req req;
  req.set_number(number);
  if (!dvdm::send(ctx, rpc, req, rsp)) return false;
  if (!rsp.result()) {
    DV_LOG_FOR(ctx.site, "%s Result Error", rpc.name);
    return false;
  }
  return true;
}

void appendTexts(const google::protobuf::RepeatedPtrField<std::string>& texts, QStringList& out) {
  for (const std::string& t : texts) out.append(fromUtf8(t));
}

// A satellite conversion with a text and two lists: the text replaced, the
// lists appended to, nothing written on failure.
template <class Rpc>
bool readSatellite(const dvdm::CallContext& ctx, const char* member, const Rpc& rpc,
                   unsigned int number, QString& text, QStringList& mainFiles,
                   QStringList& metaFiles) {
  dvdm::CallFrame frame(ctx.site, member);
  dm::AnalyzeSatRsp rsp;
  if (!convertMetadata(ctx, rpc, number, rsp)) return false;
  text = fromUtf8(rsp.text());
  appendTexts(rsp.main_file(), mainFiles);
  appendTexts(rsp.meta_file(), metaFiles);
  return true;
}

}  // namespace

dvdm::CallContext CDvDataMgr::managerCall(const dvdm::LogSite& site) const {
  return dvdm::CallContext{m_mgrChannel, m_timeout, site};
}

// ---- Image metadata analysis ----

void CDvDataMgr::analyzeImage(const CDvFilterFile& filter, bool flag) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::analyzeImage");
  DV_LOG(site, "Enter Function : %s",
         "analyzeImage");  // the completion writes the Leave line
  dm::AnalyzeImageReq req;
  fillAnalyzeRequest(&req, filter, flag);
  dvdm::callAsync(m_mgrChannel, *m_asyncCalls, DV_DATAMGR_RPC(AnalyzeImage), req, filter,
                  [this](pbrpc::RpcController* cntl, const CDvFilterFile& f,
                         dm::AnalyzeImageRsp* rsp) { analyzeImageFinished(cntl, f, rsp); });
}

void CDvDataMgr::analyzeImages(const QList<CDvFilterFile>& filters, bool flag) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::analyzeImages");
  DV_LOG(site, "Enter Function : %s", "analyzeImages");
  dm::AnalyzeImagesReq req;
  for (const CDvFilterFile& filter : filters)
    fillAnalyzeRequest(req.add_analyze_req(), filter, flag);
  dvdm::callAsync(m_mgrChannel, *m_asyncCalls, DV_DATAMGR_RPC(AnalyzeImages), req, filters,
                  [this](pbrpc::RpcController* cntl, const QList<CDvFilterFile>& f,
                         dm::AnalyzeImagesRsp* rsp) { analyzeImagesFinished(cntl, f, rsp); });
}

void CDvDataMgr::analyzeImageFinished(pbrpc::RpcController* cntl, const CDvFilterFile& filter,
                                      dm::AnalyzeImageRsp* rsp) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::analyzeImageFinished");
  if (!cameBack(site, "analyzeImage", cntl)) return;
  if (!rsp->result()) {
    refused(site, "analyzeImage", *rsp);
    return;
  }
  emit reqAnalyzeImageFinished(filter);
  DV_LOG(site, "Leave Function : %s", "analyzeImage");
}

void CDvDataMgr::analyzeImagesFinished(pbrpc::RpcController* cntl,
                                       const QList<CDvFilterFile>& filters,
                                       dm::AnalyzeImagesRsp* rsp) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::analyzeImagesFinished");
  if (!cameBack(site, "analyzeImages", cntl)) return;
  // Entries pair with the filters by position; an entry beyond the filters
  // has no image to hand back.
  QList<CDvFilterFile> accepted;
  for (int i = 0; i < rsp->analyze_rsp_size(); ++i) {
    const dm::AnalyzeImageRsp& entry = rsp->analyze_rsp(i);
    if (!entry.result()) {
      DV_LOG(site, "analyzeImages Error : %s", logText(entry.error()).c_str());
    } else if (i < filters.size()) {
      accepted.append(filters.at(i));
    }
  }
  // A filter without an entry was not answered: a line of its own, so that
  // it is told from one that the service refused.
  for (int i = rsp->analyze_rsp_size(); i < filters.size(); ++i) {
    DV_LOG(site, "analyzeImages Error : No Answer For %s",
           dvcommon::toLocalString(filters.at(i).imageName).c_str());
  }
  emit reqAnalyzeImagesFinished(accepted);
  DV_LOG(site, "Leave Function : %s", "analyzeImages");
}

// ---- Sensor metadata ----

QString CDvDataMgr::getSpot5FromMetadataDim(unsigned int number) {
  const dvdm::CallContext ctx = managerCall(DV_SITE("CDvDataMgr::getSpot5FromMetadataDim"));
  dvdm::CallFrame frame(ctx.site, "getSpot5FromMetadataDim");
  dm::AnalyzeSatRsp rsp;
  if (!convertMetadata(ctx, DV_DATAMGR_RPC(Spot5FromDim), number, rsp)) return QString();
  QString text = fromUtf8(rsp.text());
  if (text.isNull()) text = QStringLiteral("");  // an empty answer is not a failure
  return text;
}

bool CDvDataMgr::getSpot6FromDim(unsigned int number, QString& text, QStringList& mainFiles,
                                 QStringList& metaFiles) {
  return readSatellite(managerCall(DV_SITE("CDvDataMgr::getSpot6FromDim")), "getSpot6FromDim",
                       DV_DATAMGR_RPC(Spot6FromDim), number, text, mainFiles, metaFiles);
}

bool CDvDataMgr::getAlosFromSummary(unsigned int number, QString& text, QStringList& mainFiles,
                                    QStringList& metaFiles) {
  return readSatellite(managerCall(DV_SITE("CDvDataMgr::getAlosFromSummary")), "getAlosFromSummary",
                       DV_DATAMGR_RPC(AlosFromSummary), number, text, mainFiles, metaFiles);
}

bool CDvDataMgr::getAdsFromSup(unsigned int number, QString& text1, QString& text2, QString& text3,
                               QString& text4, QString& text5, QString& text6) {
  const dvdm::CallContext ctx = managerCall(DV_SITE("CDvDataMgr::getAdsFromSup"));
  dvdm::CallFrame frame(ctx.site, "getAdsFromSup");
  dm::AnalyzeAdsRsp rsp;
  if (!convertMetadata(ctx, DV_DATAMGR_RPC(AdsFromSup), number, rsp)) return false;
  text1 = fromUtf8(rsp.text1());
  text2 = fromUtf8(rsp.text2());
  text3 = fromUtf8(rsp.text3());
  text4 = fromUtf8(rsp.text4());
  text5 = fromUtf8(rsp.text5());
  text6 = fromUtf8(rsp.text6());
  return true;
}

// ---- Server-side copies and folders ----

void CDvDataMgr::fileCopy(unsigned int number, const QString& destination, bool flag) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::fileCopy");
  DV_LOG(site, "Enter Function : %s",
         "fileCopy");  // the completion writes the Leave line
  dm::FileCopyFromDbReq req;
  req.set_number(number);
  req.set_dist_path(utf8(destination));
  req.set_flag(flag);
  dvdm::callAsync(m_mgrChannel, *m_asyncCalls, DV_DATAMGR_RPC(FileCopyFromDb), req, destination,
                  [this](pbrpc::RpcController* cntl, const QString& text,
                         dm::FileCopyFromDbRsp* rsp) { fileCopyFromDbFinished(cntl, &text, rsp); });
}

void CDvDataMgr::fileCopy(const QString& sourceFile, unsigned int number1, unsigned int number2,
                          const QString& relativePath, bool flag) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::fileCopy");
  DV_LOG(site, "Enter Function : %s", "fileCopy");
  dm::FileCopyToDbReq req;
  req.set_src_file(utf8(sourceFile));
  req.set_number1(number1);
  req.set_number2(number2);
  if (!relativePath.isEmpty()) req.set_relative_path(utf8(relativePath));
  req.set_flag(flag);
  dvdm::callAsync(m_mgrChannel, *m_asyncCalls, DV_DATAMGR_RPC(FileCopyToDb), req, sourceFile,
                  [this](pbrpc::RpcController* cntl, const QString& text,
                         dm::FileCopyToDbRsp* rsp) { fileCopyToDbFinished(cntl, &text, rsp); });
}

void CDvDataMgr::fileCopyFromDbFinished(pbrpc::RpcController* cntl, const QString* destination,
                                        dm::FileCopyFromDbRsp* rsp) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::fileCopyFromDbFinished");
  if (!cameBack(site, "fileCopy", cntl)) return;
  if (!rsp->result()) {
    refused(site, "fileCopy", *rsp);
    return;
  }
  emit reqFileCopyFinished(*destination);
  DV_LOG(site, "Leave Function : %s", "fileCopy");
}

void CDvDataMgr::fileCopyToDbFinished(pbrpc::RpcController* cntl, const QString* sourceFile,
                                      dm::FileCopyToDbRsp* rsp) {
  const dvdm::LogSite site = DV_SITE("CDvDataMgr::fileCopyToDbFinished");
  if (!cameBack(site, "fileCopy", cntl)) return;
  if (!rsp->result()) {
    refused(site, "fileCopy", *rsp);
    return;
  }
  emit reqFileCopyFinished(*sourceFile);
  DV_LOG(site, "Leave Function : %s", "fileCopy");
}

unsigned int CDvDataMgr::createFolder(unsigned int number1, unsigned int number2,
                                      const QString& folderPath) {
  const dvdm::CallContext ctx = managerCall(DV_SITE("CDvDataMgr::createFolder"));
  dvdm::CallFrame frame(ctx.site, "createFolder");
  if (number2 == 0) return dvdm::kNone;
  frame.leaveAs("CreateFolder");  // the lines after the call name the rpc's spelling
  dm::CreateFolderReq req;
  req.set_number1(number1);
  req.set_number2(number2);
  req.set_folder_path(utf8(folderPath));
  dm::CreateFolderRsp rsp;
  if (!dvdm::send(ctx, DV_DATAMGR_RPC(CreateFolder), req, rsp)) return dvdm::kNone;
  return rsp.folder_id();
}

// ---- Transfer checks on the caller's channel ----

bool CDvDataMgr::CheckTransfer(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                               const QString& taskId, const QString& servPath, int value1,
                               int value2, const QStringList& dirPaths,
                               const QStringList& filePaths, const QVector<char>& transMsg) {
  // 64 bits: a hundred times a large 32-bit time-out does not wrap.
  const dvdm::CallContext ctx{channel.get(), kCheckTransferFactor * m_timeout,
                              DV_SITE("CDvDataMgr::CheckTransfer")};
  dvdm::CallFrame frame(ctx.site, "CheckTransfer!");
  dm::CheckTransferReq req;
  req.set_task_id(dvcommon::toLocalString(taskId));
  req.set_serv_path(dvcommon::toLocalString(servPath));
  req.set_value1(value1);
  req.set_value2(value2);
  for (const QString& p : dirPaths) req.add_dir_path(dvcommon::toLocalString(p));
  for (const QString& p : filePaths) req.add_file_path(dvcommon::toLocalString(p));
  if (!transMsg.isEmpty()) req.set_trans_msg(transMsg.constData(), transMsg.size());
  dm::CheckTransferRsp rsp;
  // An empty channel fails here with its line, as a failed call does.
  if (!dvdm::send(ctx, DV_DATAMGR_RPC(CheckTransfer), req, rsp)) return false;
  return rsp.result();
}

void CDvDataMgr::TransferProgress(const boost::shared_ptr<pbrpc::RpcChannel>& channel,
                                  const QString& taskId, int value1, int value2, int value3) {
  const dvdm::CallContext ctx{channel.get(), m_timeout, DV_SITE("CDvDataMgr::TransferProgress")};
  dvdm::CallFrame frame(ctx.site, "TransferProgress!");
  dm::TransferProgressReq req;
  req.set_task_id(dvcommon::toLocalString(taskId));
  req.set_value1(value1);
  req.set_value2(value2);
  req.set_value3(value3);
  dm::TransferProgressRsp rsp;
  dvdm::send(ctx, DV_DATAMGR_RPC(TransferProgress), req, rsp);  // the answer is not read
}

bool CDvDataMgr::PackProtobufMessage(const google::protobuf::Message* message, QVector<char>& out) {
  if (!message) {
    const dvdm::LogSite site = DV_SITE("CDvDataMgr::PackProtobufMessage");
    DV_LOG(site, "PackProtobufMessage Error : %s", "google::protobuf::Message is NULL");
    return false;
  }
  const std::string frame = hubclient::MakeTypedMessageFrame(*message);
  out.resize(static_cast<int>(frame.size()));
  if (!frame.empty()) std::memcpy(out.data(), frame.data(), frame.size());
  return true;
}
