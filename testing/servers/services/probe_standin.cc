// "probe": echoes its text back, after sleeping if asked.
#include <chrono>
#include <thread>

#include "standin/host.h"

namespace {

class ProbeService : public kelmora::standin::StandinProbe {
 public:
  void Echo(google::protobuf::RpcController* controller, const kelmora::standin::ProbeReq* req,
            kelmora::standin::ProbeRsp* rsp, google::protobuf::Closure* done) override {
    // Sleeps on the thread that handles the call before answering, so the reply comes at least
    // sleep_ms late.
    if (req->sleep_ms() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(req->sleep_ms()));
    rsp->set_text(req->text());
    // This is the caller's address as the pbrpc controller reports it; the cast requires that the
    // controller be pbrpc's.
    rsp->set_peer(static_cast<pbrpc::RpcController*>(controller)->RemoteAddress());
    done->Run();
  }
};

}  // namespace

KELMORA_STANDIN_SERVICE(probe, [](standin::StandinHost& host) {
  host.AddService("probe", new ProbeService);
});
