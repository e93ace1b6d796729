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
// Settings (--set key=value):
//   update.packages  the folder whose files the packages' versionPath names
//   update.demo      "1": the version service answers for the demo store's
//                    apps (appstore.demo, demo_store.h) without rules, and
//                    their packages are written into "demo/" of
//                    update.packages: small shell scripts that install, below
//                    the folder they run in (the desktop's program folder),
//                    the demo app program at the catalogue's path
//                    ("<id>/<id>") with the file that names the app beside
//                    it, and the app's help file at "help/<shortname>.pdf".
//                    The program opens a window naming the app, its version
//                    and the folder it runs in, and notes every start in
//                    "started.marker" there. The packages carry 64 KiB of
//                    ballast, so that with a small filetransfer.chunk they
//                    travel in several chunks.
//   update.demo.app  the demo app program the packages copy (default:
//                    kelmora-demo-app beside this program); its help files
//                    are in "demo-help/<id>.pdf" beside it (made at build time)
//
// "rate": the updater's local download-rate service
// (rateinfoserver.RateInfoServerService). Without a rule it answers the
// state of a download that has not started: state 0, persent 0, the app id
// of the question, unzip_state -1 (all 32 bits set). Tests script the
// answers with the kit's rules (the recording updater of the release-watch
// tests serves this on its listening address).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "RateService.pb.h"
#include "demo_store.h"
#include "kelmoradeskversion.pb.h"
#include "standin/host.h"

namespace {

using standin_demo::DemoApp;
using standin_demo::kDemoApps;

std::string demoPackagePath(const std::string& appId) { return "demo/" + appId + ".run"; }

// text in single quotes for sh.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The folder of this program, with a trailing "/".
std::string ownFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "./";
  const std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1);
}

// The demo package of app: installs the demo app program (a copy of
// program) at "<id>/<id>" with the file that names the app and its icon
// "<id>/<id>.png" beside it, and its help file at "help/<shortname>.pdf",
// below the folder it runs in (the help file and the icon from helpFolder).
std::string demoPackage(const DemoApp& app, const std::string& program,
                        const std::string& helpFolder) {
  const std::string id = app.id;
  const std::string target = id + "/" + id;
  return "#!/bin/sh\n"
         "# Demo package of " +
         id + " (" + app.shortname + " " + app.ver +
         "): installs the demo app\n"
         "# below the folder it runs in, the desktop's program folder.\n"
         "set -e\n"
         "mkdir -p " +
         shellQuoted(id) +
         " help\n"
         // A copy beside the target, then a rename: an upgrade replaces a
         // program that still runs.
         "cp " +
         shellQuoted(program) + " " + shellQuoted(target + ".new") +
         "\n"
         "chmod 755 " +
         shellQuoted(target + ".new") +
         "\n"
         "mv -f " +
         shellQuoted(target + ".new") + " " + shellQuoted(target) +
         "\n"
         "cat > " +
         shellQuoted(id + "/" + standin_demo::kDemoAppInfoFile) +
         " <<'INFO'\n"
         "[app]\n"
         "id=" +
         id +
         "\n"
         "name=" +
         app.name +
         "\n"
         "shortname=" +
         app.shortname +
         "\n"
         "version=" +
         app.ver +
         "\n"
         "description=" +
         app.des +
         "\n"
         "colour=" +
         standin_demo::colourOf(app) +
         "\n"
         "INFO\n"
         "cp " +
         shellQuoted(helpFolder + "/" + id + ".pdf") + " " +
         shellQuoted(std::string("help/") + app.shortname + ".pdf") +
         "\n"
         "cp " +
         shellQuoted(helpFolder + "/" + id + ".png") + " " + shellQuoted(target + ".png") +
         "\n"
         "exit 0\n" +
         // Ballast, so that the package travels in several chunks and its
         // progress can be seen.
         std::string(64 * 1024, '#') + "\n";
}

// Writes the demo packages into folder/demo; false when one cannot be
// written.
bool writeDemoPackages(const std::string& folder, const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0)
    std::fprintf(stderr,
                 "update: no demo app program at %s (the target kelmora-demo-app builds it); "
                 "the demo packages will fail to install\n",
                 program.c_str());
  const std::string helpFolder =
      program.substr(0, program.rfind('/') + 1) + standin_demo::kDemoHelpFolder;
  ::mkdir((folder + "/demo").c_str(), 0755);
  for (const DemoApp& app : kDemoApps) {
    std::ofstream out(folder + "/" + demoPackagePath(app.id), std::ios::binary | std::ios::trunc);
    out << demoPackage(app, program, helpFolder);
    if (!out) return false;
  }
  return true;
}

class VersionService : public kelmoradesk::KelmoDeskService2 {
 public:
  explicit VersionService(bool demo) : demo_(demo) {}
  void getLatestVersionByAppID(google::protobuf::RpcController* controller,
                               const kelmoradesk::GetLatestVersionByAppIDReq* req,
                               kelmoradesk::GetVersionRsp* rsp,
                               google::protobuf::Closure* done) override {
    // Without the demo, only rules answer (the base reports the rpc as not
    // implemented).
    if (!demo_) return KelmoDeskService2::getLatestVersionByAppID(controller, req, rsp, done);
    const bool known = standin_demo::findDemoApp(req->appid()) != nullptr;
    kelmoradesk::VersionInfo* info = rsp->mutable_versioninfo();
    info->set_logversion("演示版本");
    info->set_minversion("1.0.0.0");
    info->set_updatedate("2026-12-01");
    info->set_versionname(req->appid());
    info->set_versionno("1.0.0.1");
    info->set_versionpath(known ? demoPackagePath(req->appid()) : std::string());
    info->set_fileexist(known ? 1 : 0);
    rsp->mutable_commonrsp()->set_result(known ? 0 : 1);
    if (!known) rsp->mutable_commonrsp()->set_desc("no such app");
    done->Run();
  }

 private:
  const bool demo_;
};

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
  const bool demo = host.Setting("update.demo") == "1";
  host.AddService("update", new VersionService(demo));
  const std::string packages = host.Setting("update.packages");
  if (packages.empty()) return;
  const std::string program =
      host.Setting("update.demo.app", ownFolder() + standin_demo::kDemoAppProgram);
  if (demo && !writeDemoPackages(packages, program))
    std::fprintf(stderr, "update: cannot write the demo packages\n");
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
