// "update": the version service of the update server
// (kelmoradesk.KelmoDeskService2). Host it beside "hub", whose service
// answers the channel login and the heartbeats that every server reached
// through the hub client's NewChannel answers. Every rpc answers what the
// test set per app with the kit's rules (match on "appId"): a version, a
// result other than 0 with its desc, a reply that lacks a required field, a
// refusal (FAIL), a dropped connection (DROP) or no answer in time (a delay).
// An rpc with no answer set is not implemented.
//
// As the real update server, it also serves the packages that the versions
// name (versionPath): with the setting update.packages=<folder> it hosts the
// general-share and file-transfer services (generalshare_standin.cc,
// filetransfer_standin.cc) over that folder, so the updater and the
// self-update fetch from it over their hub channel. Failures on demand come
// from the kit's rules on those services (a refused or dropped task, a
// chunk that fails or comes late); a path missing in the folder answers
// FTP_ERROR_REMOTE_FILE_NOT_EXIST (10). Services the test hosts itself are
// not added twice.
//
// "rate": the updater's local download-rate service
// (rateinfoserver.RateInfoServerService). Without a rule it answers the
// state of a download that has not started: state 0, persent 0, the app id
// of the question, unzip_state -1 (all 32 bits set). Tests script the
// answers with the kit's rules (the recording updater of the release-watch
// tests serves this on its listening address).
#include <algorithm>
#include <string>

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
  const std::string packages = host.Setting("update.packages");
  if (packages.empty()) return;
  if (host.Setting("filetransfer.root").empty()) host.SetSetting("filetransfer.root", packages);
  for (const char* name : {"filetransfer", "generalshare"}) {
    const auto& hosted = host.service_names();
    if (std::find(hosted.begin(), hosted.end(), name) != hosted.end()) continue;
    const auto factory = standin::ServiceRegistry().find(name);
    if (factory != standin::ServiceRegistry().end()) factory->second(host);
  }
});

KELMORA_STANDIN_SERVICE(rate, [](standin::StandinHost& host) {
  host.AddService("rate", new RateService);
});
