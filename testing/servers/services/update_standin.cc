// "update": the version service of the update server
// (kelmoradesk.KelmoDeskService2). Host it beside "hub", whose service
// answers the channel login and the heartbeats that every server reached
// through the hub client's NewChannel answers. Every rpc answers what the
// test set per app with the kit's rules (match on "appId"): a version, a
// result other than 0 with its desc, a reply that lacks a required field, a
// refusal (FAIL), a dropped connection (DROP) or no answer in time (a delay).
// An rpc with no answer set is not implemented.
//
// "rate": the updater's local download-rate service
// (rateinfoserver.RateInfoServerService). Without a rule it answers the
// state of a download that has not started: state 0, persent 0, the app id
// of the question, unzip_state -1 (all 32 bits set). Tests script the
// answers with the kit's rules (the recording updater of the release-watch
// tests serves this on its listening address).
#include "RateService.pb.h"
#include "kelmoradeskversion.pb.h"
#include "standin/host.h"

namespace {

class VersionService : public kelmoradesk::KelmoDeskService2 {};

class RateService : public rateinfoserver::RateInfoServerService {
 public:
  void GetRateInfo(google::protobuf::RpcController*, const rateinfoserver::RateInfoMsgReq* req,
                   rateinfoserver::RateInfoMsgRsp* rsp, google::protobuf::Closure* done) override {
    rsp->set_state(0);
    rsp->set_persent(0);
    rsp->set_appid(req->appid());
    rsp->set_unzip_state(0xffffffffu);
    done->Run();
  }
};

}  // namespace

KELMORA_STANDIN_SERVICE(update, [](standin::StandinHost& host) {
  host.AddService("update", new VersionService);
});

KELMORA_STANDIN_SERVICE(rate, [](standin::StandinHost& host) {
  host.AddService("rate", new RateService);
});
