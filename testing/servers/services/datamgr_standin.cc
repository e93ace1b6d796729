// "datamgr": the data-manager service (datamgrserver.DataMgrServices). Every
// rpc has an answer of its own (below); the answers go out from a thread of
// the service, not from the server's worker that took the call, so that
// callers see them arrive as from a busy remote service.
//
// Answers: the analyses accept every image (one accepted entry per image of
// a batch); the sensor conversions answer result true with texts made from
// the request's number ("Spot6FromDim 7", "main-7.tif", "meta-7.xml",
// "AdsFromSup 7 text1".."text6"); both copies answer true; CreateFolder hands
// out ids 1, 2, 3...; CheckTransfer answers true; TransferProgress result 0.
//
// Settings (--set key=value):
//   datamgr.delay_ms   pause before each answer (default 0)
// Refusals, failures, drops and delays of single calls come from the kit's
// rules.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "datamgr_service.pb.h"
#include "standin/host.h"

namespace {

namespace gp = google::protobuf;
namespace dm = datamgrserver;

class DataMgrStandin : public dm::DataMgrServices {
 public:
  explicit DataMgrStandin(const standin::StandinHost& host)
      : delay_ms_(std::stoi(host.Setting("datamgr.delay_ms", "0"))) {}

  void AnalyzeImage(gp::RpcController*, const dm::AnalyzeImageReq*, dm::AnalyzeImageRsp* rsp,
                    gp::Closure* done) override {
    rsp->set_result(true);
    Answer(done);
  }

  void AnalyzeImages(gp::RpcController*, const dm::AnalyzeImagesReq* req, dm::AnalyzeImagesRsp* rsp,
                     gp::Closure* done) override {
    for (int i = 0; i < req->analyze_req_size(); ++i) rsp->add_analyze_rsp()->set_result(true);
    Answer(done);
  }

  void Spot5FromDim(gp::RpcController*, const dm::AnalyzeSatReq* req, dm::AnalyzeSatRsp* rsp,
                    gp::Closure* done) override {
    Sat("Spot5FromDim", *req, rsp);
    Answer(done);
  }

  void Spot6FromDim(gp::RpcController*, const dm::AnalyzeSatReq* req, dm::AnalyzeSatRsp* rsp,
                    gp::Closure* done) override {
    Sat("Spot6FromDim", *req, rsp);
    Answer(done);
  }

  void AlosFromSummary(gp::RpcController*, const dm::AnalyzeSatReq* req, dm::AnalyzeSatRsp* rsp,
                       gp::Closure* done) override {
    Sat("AlosFromSummary", *req, rsp);
    Answer(done);
  }

  void AdsFromSup(gp::RpcController*, const dm::AnalyzeAdsReq* req, dm::AnalyzeAdsRsp* rsp,
                  gp::Closure* done) override {
    const std::string head = "AdsFromSup " + std::to_string(req->number()) + " text";
    rsp->set_result(true);
    rsp->set_text1(head + "1");
    rsp->set_text2(head + "2");
    rsp->set_text3(head + "3");
    rsp->set_text4(head + "4");
    rsp->set_text5(head + "5");
    rsp->set_text6(head + "6");
    Answer(done);
  }

  void FileCopyFromDb(gp::RpcController*, const dm::FileCopyFromDbReq*, dm::FileCopyFromDbRsp* rsp,
                      gp::Closure* done) override {
    rsp->set_result(true);
    Answer(done);
  }

  void FileCopyToDb(gp::RpcController*, const dm::FileCopyToDbReq*, dm::FileCopyToDbRsp* rsp,
                    gp::Closure* done) override {
    rsp->set_result(true);
    Answer(done);
  }

  void CreateFolder(gp::RpcController*, const dm::CreateFolderReq*, dm::CreateFolderRsp* rsp,
                    gp::Closure* done) override {
    rsp->set_folder_id(next_folder_.fetch_add(1));
    Answer(done);
  }

  void CheckTransfer(gp::RpcController*, const dm::CheckTransferReq*, dm::CheckTransferRsp* rsp,
                     gp::Closure* done) override {
    rsp->set_result(true);
    Answer(done);
  }

  void TransferProgress(gp::RpcController*, const dm::TransferProgressReq*,
                        dm::TransferProgressRsp* rsp, gp::Closure* done) override {
    rsp->set_result(0);
    Answer(done);
  }

 private:
  static void Sat(const char* rpc, const dm::AnalyzeSatReq& req, dm::AnalyzeSatRsp* rsp) {
    const std::string n = std::to_string(req.number());
    rsp->set_result(true);
    rsp->set_text(std::string(rpc) + " " + n);
    rsp->add_main_file("main-" + n + ".tif");
    rsp->add_meta_file("meta-" + n + ".xml");
  }

  // The answer (already in the response) leaves from the service's thread.
  void Answer(gp::Closure* done) {
    const int delay = delay_ms_;
    answers_.post([done, delay] {
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      done->Run();
    });
  }

  const int delay_ms_;
  std::atomic<uint32_t> next_folder_{1};
  pbrpc::ThreadGroup answers_{1, "datamgr-answer"};
};

}  // namespace

KELMORA_STANDIN_SERVICE(datamgr, [](standin::StandinHost& host) {
  host.AddService("datamgr", new DataMgrStandin(host));
});
