// The version checks, the app download requests and the download-rate
// polling, run by a test host below a holder of a SessionBlock, against the
// stand-in update server, with the recording updater; pauses and poll
// intervals in fake time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RateService.pb.h"
#include "dvcommon/EscapeForLog.h"
#include "dvcommon/MaskSecret.h"
#include "dvcommon/ProcStat.h"
#include "hubserver_service.pb.h"
#include "kelmoradeskversion.pb.h"
#include "releasewatch/command_line.h"
#include "rw_host_fixture.h"
#include "standin/control_client.h"
#include "testsupport/child_process.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace {

using rwtest::exists;
using rwtest::HostProcess;
using rwtest::readFile;
using namespace std::chrono_literals;

constexpr auto kGetLatest =
    standin::Method(&kelmoradesk::KelmoDeskService2::getLatestVersionByAppID);
constexpr auto kGetRate = standin::Method(&rateinfoserver::RateInfoServerService::GetRateInfo);
constexpr auto kLoginChannel = standin::Method(&hubserver::HubServerService::LoginChannel);

// A line that a text of the version service tries to forge in the log.
constexpr char kForged[] = "2024-05-01 00:00:00 [ERROR] - forged";

// What the version service publishes for an app.
struct Published {
  std::string minVersion = "1.0.0.3";
  std::string versionNo = "1.0.0.7";
  std::string versionName = "Tool";
  std::string versionPath = "/packages/tool-1.0.0.7.pkg";
  int fileExist = 1;
  int result = 0;
  std::string desc;
  bool withoutVersionInfo = false;  // a reply that lacks a required field
};

// What the recording updater wrote.
struct UpdaterRecord {
  pid_t pid = 0;
  std::string cwd;
  std::vector<std::string> argv;
  bool handedOver = false;  // the token came apart from the command line
  std::string token;
  std::string rateSocket;  // the port of the handed-over rate socket, "-" without one
  bool flagAtStart = false;
  std::vector<std::string> inherited;  // its descriptors above 2: "<n> <target>"
};

class WatchTest : public rwtest::HostFixture {
 protected:
  std::vector<std::string> Services() const override { return {"hub", "update", "account"}; }

  void TearDown() override {
    endUpdaters();
    HostFixture::TearDown();
  }

  // Recording updaters that became rate stand-ins serve until ended; each is
  // gone once this returns, so the next one can take its port.
  void endUpdaters() {
    const std::vector<UpdaterRecord> started = records();
    for (const UpdaterRecord& r : started) ::kill(r.pid, SIGTERM);
    for (const UpdaterRecord& r : started) {
      EXPECT_TRUE(rwtest::eventually([&r] {
        const auto stat = dvcommon::readProcStat(r.pid);
        return !stat || stat->ended();
      })) << "updater "
          << r.pid << " did not end";
    }
  }

  void publish(const std::string& appId, const Published& p) {
    kelmoradesk::GetVersionRsp rsp;
    rsp.mutable_commonrsp()->set_result(p.result);
    if (!p.desc.empty()) rsp.mutable_commonrsp()->set_desc(p.desc);
    if (!p.withoutVersionInfo) {
      kelmoradesk::VersionInfo* info = rsp.mutable_versioninfo();
      info->set_logversion("a\nb");
      info->set_minversion(p.minVersion);
      info->set_updatedate("2024-05-01");
      info->set_versionname(p.versionName);
      info->set_versionno(p.versionNo);
      info->set_versionpath(p.versionPath);
      info->set_fileexist(p.fileExist);
    }
    ASSERT_GE(standin_->control().Respond(kGetLatest, rsp, {{"appId", appId}}), 0);
  }

  size_t versionCalls(const std::string& appId) {
    size_t n = 0;
    for (const auto& r : standin_->control().Requests(kGetLatest)) n += r.appid() == appId;
    return n;
  }

  std::vector<UpdaterRecord> records() {
    std::vector<UpdaterRecord> out;
    if (!tree_) return out;
    const std::string dir = tree_->root() + "/records";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() != ".rec") continue;
      UpdaterRecord r;
      std::istringstream in(readFile(e.path().string()));
      std::string key, value;
      while (in >> key && std::getline(in.ignore(1), value)) {
        if (key == "PID")
          r.pid = std::stoi(value);
        else if (key == "CWD")
          r.cwd = value;
        else if (key == "FLAG")
          r.flagAtStart = value == "1";
        else if (key == "HANDOVER")
          r.handedOver = value == "1";
        else if (key == "TOKEN")
          r.token = value;
        else if (key == "FD")
          r.inherited.push_back(value);
        else if (key == "RATESOCKET")
          r.rateSocket = value;
        else if (key.compare(0, 3, "ARG") == 0 && key != "ARGC")
          r.argv.push_back(value);
      }
      out.push_back(r);
    }
    return out;
  }

  // True once the process is gone, not left as a zombie (its parent
  // reaped it).
  static bool reaped(pid_t pid) {
    return rwtest::eventually([pid] { return !dvcommon::readProcStat(pid); });
  }

  // The records once there are n of them (or the time is up).
  std::vector<UpdaterRecord> recordsOnceThere(
      size_t n, std::chrono::milliseconds limit = testsupport::kEventWait) {
    std::vector<UpdaterRecord> found;
    rwtest::eventually([&] { return (found = records()).size() >= n; }, limit);
    return found;
  }

  // The record whose word 6 is appId, once the updater wrote it.
  std::optional<UpdaterRecord> recordOf(const std::string& appId,
                                        std::chrono::milliseconds limit = testsupport::kEventWait) {
    std::optional<UpdaterRecord> found;
    rwtest::eventually(
        [&] {
          for (const UpdaterRecord& r : records())
            if (r.argv.size() > 6 && r.argv[6] == appId) found = r;
          return found.has_value();
        },
        limit);
    return found;
  }

  std::string logText() { return readFile(hostDir() + "/releasewatch.log"); }

  // No text of the version service began a line of its own, nor broke one
  // where a viewer takes the next line, the line or the paragraph separator.
  void expectNoForgedLine() {
    const std::string log = logText();
    EXPECT_EQ(log.find("\n" + std::string(kForged)), std::string::npos) << log;
    for (const char* lineEnd : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
      EXPECT_EQ(log.find(lineEnd), std::string::npos) << log;
  }

  // The lines appear in the log in this order.
  void expectLogLines(const std::vector<std::string>& lines) {
    const std::string log = logText();
    size_t at = 0;
    for (const std::string& line : lines) {
      const size_t found = log.find("] - " + line + "\n", at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\nlog:\n"
                                          << log;
      if (found != std::string::npos) at = found;
    }
  }

  std::unique_ptr<HostProcess> startWatchHost(int autoUpdate = 1,
                                              std::vector<std::string> args = {"--fake-clock"},
                                              std::vector<std::string> env = {}) {
    block_.autoUpdate = autoUpdate;
    args.insert(args.end(), {"--screenshots", KELMORA_SCREENSHOT_DIR});
    return startHost(&block_, args, env);
  }

  std::string server() const { return standin_->address(); }

  Block block_;
};

// ---- the version checks ------------------------------------------------------

Published with(std::function<void(Published&)> change) {
  Published p;
  change(p);
  return p;
}

constexpr int kNoUpdater = 0;
constexpr int kUpdater = 1;
constexpr int kUpdaterCannotRun = 2;  // present, but not executable

const char kCheck[] = "check";
const char kDesktop[] = "check4desktop";
const char kCheckOnGui[] = "checkongui";  // checkNewVersion called on the GUI thread

// One version check: what the host and the server hold, and what is
// expected. Built by naming what differs from a check of an app at
// 1.0.0.5 against the normal published version (1.0.0.3 to 1.0.0.7), with
// the update switch on, the updater installed, a GUI that answers "ok" and
// nothing asked, started, paused, written or logged:
//   Check("newer, OK").returns(0).asks().starts().pauses().logs(started)
struct Check {
  explicit Check(const char* rowName) : name(rowName) {}

  // ---- given
  Check& desktop() { return set(&Check::form, kDesktop); }
  Check& onTheGuiThread() { return set(&Check::form, kCheckOnGui); }
  Check& hostAt(const std::string& version) { return set(&Check::hostVersion, version); }
  Check& publishing(const Published& p) { return set(&Check::published, p); }
  Check& switchedOff() { return set(&Check::autoUpdate, 0); }
  Check& answering(const char* a) { return set(&Check::answer, a); }
  Check& withoutUpdater() { return set(&Check::updater, kNoUpdater); }
  Check& updaterCannotRun() { return set(&Check::updater, kUpdaterCannotRun); }
  Check& withoutGui() { return set(&Check::gui, false); }
  // ---- expected
  Check& returns(int r) { return set(&Check::result, r); }
  Check& asks() { return set(&Check::asked, true); }
  Check& starts() { return set(&Check::started, true); }
  Check& pauses() { return set(&Check::paused, true); }  // the result waits 5 s on the host's clock
  Check& writesNotes() { return set(&Check::notes, true); }
  Check& logs(std::vector<std::string> lines) { return set(&Check::logLines, std::move(lines)); }

  const char* name;
  const char* form = kCheck;  // kCheck, kDesktop or kCheckOnGui
  std::string hostVersion = "1.0.0.5";
  Published published;
  int autoUpdate = 1;
  const char* answer = "ok";
  int updater = kUpdater;
  bool gui = true;
  int result = -1;
  bool asked = false;
  bool started = false;
  bool paused = false;
  bool notes = false;
  std::vector<std::string> logLines;  // in order; none at all: no log file

 private:
  template <typename T, typename V>
  Check& set(T Check::*field, V&& value) {
    this->*field = std::forward<V>(value);
    return *this;
  }
};

std::vector<Check> checkRows() {
  const std::vector<std::string> started = {"start update.exe successfully"};
  const std::string longName(300, 'v');
  return {
      Check("newer, OK").returns(0).asks().starts().pauses().logs(started),
      Check("newer, OK (desktop)")
          .desktop()
          .returns(0)
          .asks()
          .starts()
          .pauses()
          .writesNotes()
          .logs(started),
      Check("below the minimum").hostAt("1.0.0.2").returns(0).starts().logs(started),
      Check("below the minimum (desktop)")
          .desktop()
          .hostAt("1.0.0.2")
          .returns(0)
          .starts()
          .pauses()
          .writesNotes()
          .logs(started),
      Check("up to date").hostAt("1.0.0.7").returns(1),
      Check("newer than published (desktop)").desktop().hostAt("1.0.0.8").returns(1).writesNotes(),
      Check("newer, OK, asked on the GUI thread")
          .onTheGuiThread()
          .returns(0)
          .asks()
          .starts()
          .pauses()
          .logs(started),
      Check("cancel").answering("cancel").returns(1).asks(),
      Check("package missing")
          .publishing(with([](Published& p) { p.fileExist = 0; }))
          .returns(1)
          .asks()
          .logs({"file not exist, file : /packages/tool-1.0.0.7.pkg"}),
      Check("switch off")
          .switchedOff()
          .returns(1)
          .logs({"check new version for app, but the update flag is false"}),
      Check("switch off (desktop)").desktop().switchedOff().returns(1),
      Check("service error")
          .publishing(with([](Published& p) {
            p.result = 5;
            p.desc = "x";
          }))
          .returns(1)
          .logs({"call func getLatestVersionByAppID() failed, result : 5",
                 "call func getLatestVersionByAppID() failed, errorInfo : x"}),
      Check("reply without version")
          .desktop()
          .publishing(with([](Published& p) { p.withoutVersionInfo = true; }))
          .returns(1)
          .logs({"strMinVersion or strVersionNo or strAppPath is null"}),
      Check("no updater")
          .withoutUpdater()
          .returns(1)
          .asks()
          .logs({"start update.exe error, return 1"}),
      Check("updater cannot run")
          .updaterCannotRun()
          .returns(1)
          .asks()
          .logs({"start update.exe error", "start update.exe error, return 1"}),
      Check("no updater, below the minimum")
          .hostAt("1.0.0.2")
          .withoutUpdater()
          .returns(1)
          .logs({"start update.exe error"}),
      Check("version name with ..")
          .publishing(with([](Published& p) { p.versionName = "../Tool"; }))
          .returns(1)
          .logs({"versionName is not a file name : ../Tool"}),
      Check("version name with /")
          .desktop()
          .hostAt("1.0.0.2")
          .publishing(with([](Published& p) { p.versionName = "sub/Tool"; }))
          .returns(1)
          .writesNotes()
          .logs({"versionName is not a file name : sub/Tool"}),
      Check("version name too long for a file name")
          .desktop()
          .hostAt("1.0.0.2")
          .publishing(with([&](Published& p) { p.versionName = longName; }))
          .returns(1)
          .writesNotes()
          .logs({"versionName is not a file name : " + longName}),
      Check("version name with a NUL and a line break")
          .publishing(with([](Published& p) {
            p.versionName = std::string("Tool\0\n", 6) + "2024-05-01 00:00:00 [ERROR] - forged";
          }))
          .returns(1)
          .logs({"versionName is not a file name : Tool\\x00\\x0a2024-05-01 00:00:00 [ERROR] - "
                 "forged"}),
      Check("version name with a line break")
          .publishing(with([](Published& p) { p.versionName = std::string("Tool\n") + kForged; }))
          .returns(1)
          .logs({std::string("versionName is not a file name : Tool\\x0a") + kForged}),
      Check("version name with a next line (U+0085)")
          .publishing(
              with([](Published& p) { p.versionName = std::string("Tool\xC2\x85") + kForged; }))
          .returns(1)
          .logs({std::string("versionName is not a file name : Tool\\u0085") + kForged}),
      Check("version name with a line separator (U+2028)")
          .desktop()
          .hostAt("1.0.0.2")
          .publishing(
              with([](Published& p) { p.versionName = std::string("Tool\xE2\x80\xA8") + kForged; }))
          .returns(1)
          .writesNotes()
          .logs({std::string("versionName is not a file name : Tool\\u2028") + kForged}),
      Check("package path with a line break, package missing")
          .publishing(with([](Published& p) {
            p.versionPath = std::string("/packages/tool\r\n") + kForged;
            p.fileExist = 0;
          }))
          .returns(1)
          .asks()
          .logs({std::string("file not exist, file : /packages/tool\\x0d\\x0a") + kForged}),
      Check("package path with a line separator (U+2028)")
          .hostAt("1.0.0.2")
          .publishing(with([](Published& p) {
            p.versionPath = std::string("/packages/tool\xE2\x80\xA8") + kForged;
          }))
          .returns(0)
          .starts()
          .logs(started),
      Check("no QApplication")
          .withoutGui()
          .returns(1)
          .logs({"no GUI to ask whether to update, answered Cancel"}),
  };
}

TEST_F(WatchTest, VersionChecksFollowTheirTable) {
  int index = 0;
  for (const Check& row : checkRows()) {
    SCOPED_TRACE(row.name);
    freshTree();
    installHost(row.hostVersion);
    if (row.updater != kNoUpdater) installUpdater();
    if (row.updater == kUpdaterCannotRun)
      ::chmod((productDir() + "/" + release_watch::kUpdaterFileName).c_str(), 0644);
    const std::string appId = "app-" + std::to_string(++index);
    publish(appId, row.published);
    std::vector<std::string> args = {"--fake-clock"};
    if (!row.gui) args.push_back("--no-gui");
    auto host = startWatchHost(row.autoUpdate, args);
    host->Ask(std::string("prompt ") + row.answer, "@ prompt.answer");
    host->Send(std::string(row.form) + " " + appId);

    if (row.asked) {
      EXPECT_EQ(host->WaitFor("@ prompt.title "), "提示") << host->Output();
      EXPECT_EQ(host->WaitFor("@ prompt.text "), "有新版本,需要更新吗?");
      EXPECT_EQ(host->WaitFor("@ prompt.gui "), "1");  // shown by the GUI thread
    }
    const std::string resultLine = "@ result " + std::string(row.form) + " " + appId + " ";
    if (row.paused) {
      EXPECT_EQ(host->Ask("blocked 1", "@ blocked "), "1") << host->Output();
      host->Ask("advance 4999", "@ advanced");
      EXPECT_FALSE(host->WaitFor(resultLine, 300ms)) << "returned before its pause";
      host->Ask("advance 1", "@ advanced");
    }
    EXPECT_EQ(host->WaitFor(resultLine), std::to_string(row.result)) << host->Output();
    // Every road ended the channel-only hub client.
    EXPECT_EQ(host->Ask("newchannel " + server() + " " + block_.token, "@ newchannel "), "1");
    const std::vector<UpdaterRecord> started = row.started ? recordsOnceThere(1) : records();
    if (!started.empty()) {
      EXPECT_TRUE(reaped(started[0].pid)) << "the ended updater is left a zombie";
    }
    EXPECT_EQ(host->ExitCode(), 0);
    const std::string out = host->Output();
    size_t questions = 0;
    for (size_t at = out.find("@ prompt.title"); at != std::string::npos;
         at = out.find("@ prompt.title", at + 1))
      ++questions;
    EXPECT_EQ(questions, row.asked ? 1u : 0u);
    EXPECT_EQ(versionCalls(appId), row.autoUpdate ? 1u : 0u);

    const bool desktop = std::string(row.form) == kDesktop;
    ASSERT_EQ(started.size(), row.started ? 1u : 0u);
    if (row.started) {
      const std::string target = productDir() + "/Tool.exe";
      const Published& p = row.published;
      std::vector<std::string> argv = {productDir() + "/" + release_watch::kUpdaterFileName,
                                       desktop ? "desktop" : "check",
                                       server(),
                                       release_watch::kTokenPlaceholder,
                                       p.versionPath,
                                       target};
      if (desktop) {
        argv.insert(argv.end(), {p.minVersion, p.versionNo});
      } else {
        argv.push_back(appId);
      }
      EXPECT_EQ(started[0].argv, argv);
      // The token came apart from the command line, which every local user
      // can read.
      EXPECT_TRUE(started[0].handedOver);
      EXPECT_EQ(started[0].token, block_.token);
      // Nothing else of the host reached it (its open log, its connections):
      // the token's pipe, closed once read, was all it inherited.
      EXPECT_EQ(started[0].inherited, std::vector<std::string>());
      EXPECT_EQ(started[0].cwd, productDir());
      EXPECT_EQ(started[0].flagAtStart, !desktop);  // written before the start
      std::string masked = argv[0];
      for (size_t i = 1; i < argv.size(); ++i)
        masked += " " + (i == 3 ? dvcommon::maskSecret(block_.token) : argv[i]);
      expectLogLines({"start update.exe : " + dvcommon::escapeForLog(masked)});
    }
    EXPECT_EQ(exists(appsDir() + "/tmp_" + appId), row.started && !desktop);
    EXPECT_EQ(exists(appsDir() + "/tmp_" + appId + ".updater"), row.started && !desktop);
    EXPECT_EQ(exists(appsDir() + "/updateinfo"), row.notes);
    if (row.logLines.empty()) {
      EXPECT_FALSE(exists(hostDir() + "/releasewatch.log")) << logText();
    } else {
      expectLogLines(row.logLines);
    }
    EXPECT_EQ(logText().find(block_.token), std::string::npos) << "the token in clear";
    EXPECT_EQ(logText().find('\0'), std::string::npos) << "a NUL byte in the log";
    expectNoForgedLine();
  }
}

TEST_F(WatchTest, ChannelFailuresAreLoggedWithTheTokenMasked) {
  installHost("1.0.0.5");
  installUpdater();
  publish("ch-app", Published());
  hubserver::LoginChannelRsp refused;
  refused.set_result(1);
  refused.set_errormessage("unknown token");
  ASSERT_GE(standin_->control().Respond(kLoginChannel, refused, {{"token", "tok-refused-0001"}}),
            0);
  struct Row {
    std::string update, token;
    int err;
    std::string text;
  } rows[] = {
      {"127.0.0.1:1", block_.token, 3, "connect to server failed"},  // nothing listens
      {"", "tok-refused-0001", 4, "this token auth failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    block_.update = row.update;
    block_.token = row.token;
    const std::string address = row.update.empty() ? server() : row.update;
    auto host = startWatchHost();
    EXPECT_EQ(host->Ask("check ch-app", "@ result check ch-app "), "1");
    EXPECT_EQ(host->Ask("newchannel " + address + " " + row.token, "@ newchannel "), "1");
    EXPECT_EQ(host->ExitCode(), 0);
    expectLogLines({"NewChannel failed, IP = " + address,
                    "NewChannel failed, token = " + dvcommon::maskSecret(row.token),
                    "get channel is NULL, error_code = " + std::to_string(row.err), row.text,
                    "call getNewVersion() failed,because channel is NULL"});
    EXPECT_EQ(logText().find(row.token), std::string::npos);
    EXPECT_EQ(readFile(productDir() + "/hubclient.log").find(row.token), std::string::npos);
    std::filesystem::remove(hostDir() + "/releasewatch.log");
  }
  EXPECT_TRUE(records().empty());
}

// ---- app download requests ---------------------------------------------------

TEST_F(WatchTest, DownloadRequestsStartTheUpdaterAndTakePortsOnlyOnceItStarts) {
  installHost();
  installUpdater();
  const std::string install = tree().folder("Apps/KelmoraNet/");
  Published app = with([](Published& p) {
    p.minVersion.clear();  // not needed for a download
    p.versionName = "App";
    p.versionPath = "/packages/app.pkg";
  });
  for (const char* id : {"dl-1", "dl-2", "dl-3", "dl-4"}) publish(id, app);
  publish("dl-nopath", with([](Published& p) { p.versionPath.clear(); }));
  publish("dl-gone", with([](Published& p) { p.fileExist = 0; }));
  publish("dl-badname", with([](Published& p) { p.versionName = ".."; }));
  // "<name>.exe.tmp" would be 256 bytes long.
  publish("dl-longname", with([](Published& p) { p.versionName = std::string(248, 'v'); }));
  publish("dl-breakname",
          with([](Published& p) { p.versionName = std::string("App\n") + kForged; }));
  publish("dl-breakpath", with([](Published& p) {
            p.versionPath = std::string("/packages/app\n") + kForged;
            p.fileExist = 0;
          }));
  // A quarter of a megabyte of line feeds: one line of the log, cut.
  const std::string floodPrefix = "file not exist, file : ";
  const std::size_t flood = 256 * 1024;
  const std::size_t floodKept = (dvcommon::kLogTextMaxBytes - floodPrefix.size()) / 4;
  publish("dl-floodpath", with([&](Published& p) {
            p.versionPath = std::string(flood, '\n');
            p.fileExist = 0;
          }));
  std::string floodLine = floodPrefix;
  for (std::size_t i = 0; i < floodKept; ++i) floodLine += "\\x0a";
  floodLine += "...[cut " + std::to_string(flood - floodKept) + " bytes]";

  auto host = startWatchHost();
  struct Refusal {
    std::string appId, installPath;
    std::vector<std::string> logs;
  } refusals[] = {
      {"-", install, {"appId or installPath is null"}},
      {"dl-1", "-", {"appId or installPath is null"}},
      {std::string(36, 'a'),
       install,
       {"appId is longer than 35 characters : " + std::string(36, 'a')}},
      {"dl-unknown", install, {"call func getLatestVersionByAppID() failed!", "get app failed"}},
      {"dl-nopath", install, {"strVersionNo or strAppPath is null"}},
      {"dl-gone", install, {"file not exist, file : /packages/tool-1.0.0.7.pkg"}},
      {"dl-badname", install, {"versionName is not a file name : .."}},
      {"dl-longname", install, {"versionName is not a file name : " + std::string(248, 'v')}},
      {"dl-breakname",
       install,
       {std::string("versionName is not a file name : App\\x0a") + kForged}},
      {"dl-breakpath",
       install,
       {std::string("file not exist, file : /packages/app\\x0a") + kForged}},
      {"dl-floodpath", install, {floodLine}},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.appId);
    EXPECT_EQ(host->Ask("download " + r.appId + " " + r.installPath, "@ result download "),
              (r.appId == "-" ? "" : r.appId) + " 0");
    expectLogLines(r.logs);
  }
  EXPECT_TRUE(records().empty());
  expectNoForgedLine();
  EXPECT_LT(logText().size(), 4 * dvcommon::kLogTextMaxBytes) << "a text flooded the log";

  // The first two starts take 32124 and 32125 (no refusal above took one).
  auto expectStart = [&](const std::string& appId, int port) {
    EXPECT_EQ(host->Ask("download " + appId + " " + install, "@ result download "), appId + " 1");
    auto record = recordOf(appId);
    ASSERT_TRUE(record) << host->Output();
    const std::vector<std::string> argv = {productDir() + "/" + release_watch::kUpdaterFileName,
                                           "download",
                                           server(),
                                           release_watch::kTokenPlaceholder,
                                           "/packages/app.pkg",
                                           productDir() + "/App.exe",
                                           appId,
                                           "0.0.0.0:" + std::to_string(port)};
    EXPECT_EQ(record->argv, argv);
    EXPECT_TRUE(record->handedOver);
    EXPECT_EQ(record->token, block_.token);
    // The port of word 7 came bound and listening, and stays the
    // download's until its poller ends: the updater's end is a failure at
    // the next poll, and then nothing listens there.
    EXPECT_EQ(record->rateSocket, std::to_string(port));
    EXPECT_TRUE(reaped(record->pid));
    EXPECT_EQ(testsupport::ListeningAddresses(port), std::multiset<std::string>{"0100007F"})
        << "the port was freed before the poller ended";
    EXPECT_EQ(host->Ask("blocked 1", "@ blocked "), "1");
    host->Ask("advance 3000", "@ advanced");
    EXPECT_TRUE(rwtest::eventually([port] {
      return testsupport::ListeningAddresses(port).empty();
    })) << "the host keeps the rate port after its poller ended";
    expectLogLines({"update.exe ended without a final state, appId : " + appId});
  };
  expectStart("dl-1", 32124);
  expectStart("dl-2", 32125);
  // A start that fails keeps its port.
  std::filesystem::remove(productDir() + "/" + release_watch::kUpdaterFileName);
  EXPECT_EQ(host->Ask("download dl-3 " + install, "@ result download "), "dl-3 0");
  expectLogLines({"start update.exe error, return 0"});
  installUpdater();
  expectStart("dl-4", 32127);

  // Without a SessionBlock.
  auto alone = startHost(nullptr, {"--fake-clock"});
  EXPECT_EQ(alone->Ask("download dl-1 " + install, "@ result download "), "dl-1 0");
  EXPECT_EQ(alone->ExitCode(), 0);
  expectLogLines({"updateIP is NULL", "strIP or strToken is null"});
  EXPECT_EQ(logText().find(block_.token), std::string::npos);
}

TEST_F(WatchTest, AFileNamedUpdateInAnAppFolderIsNeverStartedAsTheUpdater) {
  // The desktop's layout: the host in the product folder, where a store app
  // installed itself into a folder that sorts before "update" and holds a
  // file of that name.
  hostInProductFolder_ = true;
  installHost();
  installUpdater();
  const std::string marker = tree().path("impostor.marker");
  const std::string impostor = tree().path("Apps/KelmoraNet/app-001/update");
  rwtest::writeFile(impostor, "#!/bin/sh\necho \"$@\" > '" + marker + "'\n");
  ASSERT_EQ(::chmod(impostor.c_str(), 0755), 0);
  publish("own-app", with([](Published& p) { p.versionName = "App"; }));

  auto host = startWatchHost();
  EXPECT_EQ(host->Ask("updater", "@ updater "),
            productDir() + "/" + release_watch::kUpdaterFileName);
  EXPECT_EQ(host->Ask("download own-app " + productDir() + "/", "@ result download "), "own-app 1");
  const auto record = recordOf("own-app");
  ASSERT_TRUE(record) << host->Output();
  EXPECT_EQ(record->argv[0], productDir() + "/" + release_watch::kUpdaterFileName);
  EXPECT_EQ(host->ExitCode(), 0);
  EXPECT_FALSE(exists(marker)) << "the app's file was started as the updater: " << readFile(marker);
}

TEST_F(WatchTest, AFlagWhoseUpdaterWasKilledNoLongerBlocksTheApp) {
  installHost("1.0.0.2");  // below the minimum: no question
  installUpdater();
  publish("killed-app", Published());
  const std::string flag = appsDir() + "/tmp_killed-app";
  // The updater stays until it is ended.
  auto host = startWatchHost(1, {"--fake-clock"}, {"KELMORA_UPDATER_STAY=1"});
  EXPECT_EQ(host->Ask("check killed-app", "@ result check killed-app "), "0") << host->Output();
  const auto record = recordOf("killed-app");
  ASSERT_TRUE(record) << host->Output();
  EXPECT_EQ(host->Ask("openapp killed-app", "@ openapp "), "0") << "pending while its updater runs";

  ASSERT_EQ(::kill(record->pid, SIGKILL), 0);
  EXPECT_TRUE(reaped(record->pid));
  EXPECT_EQ(host->Ask("openapp killed-app", "@ openapp "), "1")
      << "blocked by the flag of a killed updater";
  EXPECT_EQ(readFile(flag), "flag:0") << "the flag keeps its bytes";
  // So does another host (the desktop asks before it starts the app).
  auto desktop = startHost(nullptr, {"--no-gui"});
  EXPECT_EQ(desktop->Ask("openapp killed-app", "@ openapp "), "1");
  EXPECT_EQ(desktop->ExitCode(), 0);
  EXPECT_EQ(host->ExitCode(), 0);
}

TEST_F(WatchTest, RatePortsThatAreTakenArePassedOver) {
  installHost();
  installUpdater();
  Published app = with([](Published& p) { p.versionName = "App"; });
  publish("port-a", app);
  publish("port-b", app);
  // Another user's updater holds the first port.
  testsupport::LoopbackListener stranger(32124);
  ASSERT_TRUE(stranger.listening());

  // Two release watchers, each counting from the same first port; the
  // updaters serve their rate ports.
  const std::vector<std::string> serve = {"KELMORA_UPDATER_SERVE_RATE=1"};
  auto first = startWatchHost(1, {"--fake-clock"}, serve);
  auto second = startWatchHost(1, {"--fake-clock"}, serve);
  auto portOf = [&](HostProcess& host, const std::string& appId) {
    EXPECT_EQ(host.Ask("download " + appId + " " + productDir(), "@ result download "),
              appId + " 1");
    const auto record = recordOf(appId);
    if (!record || record->argv.size() != 8u) return std::string("no updater");
    return record->argv[7];
  };
  EXPECT_EQ(portOf(*first, "port-a"), "0.0.0.0:32125");
  ASSERT_TRUE(rwtest::eventually([] { return !testsupport::ListeningAddresses(32125).empty(); }))
      << "the first updater does not listen";
  EXPECT_EQ(portOf(*second, "port-b"), "0.0.0.0:32126");
  EXPECT_EQ(first->ExitCode(), 0);
  EXPECT_EQ(second->ExitCode(), 0);
}

// ---- the download-rate polling ------------------------------------------------

struct Answer {
  int state;
  unsigned persent;
  unsigned unzip;
  std::string appId;  // empty: the poller's own
};

rateinfoserver::RateInfoMsgRsp rateAnswer(const Answer& a, const std::string& appId) {
  rateinfoserver::RateInfoMsgRsp rsp;
  rsp.set_state(static_cast<uint32_t>(a.state));
  rsp.set_persent(a.persent);
  rsp.set_appid(a.appId.empty() ? appId : a.appId);
  rsp.set_unzip_state(a.unzip);
  return rsp;
}

constexpr unsigned kNotRun = 4294967295u;

class PollTest : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    installHost();
    installUpdater();
  }

  // Starts a download of appId; with serve, its updater serves the rate
  // service. Returns the port.
  int startDownload(HostProcess& host, const std::string& appId) {
    publish(appId, Published());
    EXPECT_EQ(host.Ask("download " + appId + " " + productDir(), "@ result download "),
              appId + " 1");
    auto record = recordOf(appId);
    if (!record) {
      ADD_FAILURE() << "no updater started for " << appId;
      return 0;
    }
    return std::stoi(record->argv[7].substr(record->argv[7].rfind(':') + 1));
  }

  // The rate stand-in that the updater of port became, once it listens.
  standin::ControlClient& rate(int port) {
    auto& client = rates_[port];
    if (!client) {
      client.reset(new standin::ControlClient("127.0.0.1:" + std::to_string(port)));
      kelmora::standin::StatusRsp status;
      rwtest::eventually([&] { return client->Status(&status); });
    }
    return *client;
  }

  // Each answer once, the last one for ever.
  void script(int port, const std::string& appId, const std::vector<Answer>& answers) {
    for (size_t i = 0; i < answers.size(); ++i)
      ASSERT_GE(rate(port).Respond(kGetRate, rateAnswer(answers[i], appId), {},
                                   i + 1 < answers.size() ? 1 : -1),
                0);
  }

  // Lets the host's polling threads reach their pause, then moves the clock
  // on. (A thread woken by an advance counts as paused until it runs: wait
  // for what it does next before asking for its next pause.)
  void advance(HostProcess& host, int threads, int ms) {
    ASSERT_EQ(host.Ask("blocked " + std::to_string(threads), "@ blocked "), "1") << host.Output();
    host.Ask("advance " + std::to_string(ms), "@ advanced");
  }

  // Waits until the rate stand-in of port has had n queries.
  void waitForQueries(int port, size_t n) {
    rwtest::eventually([&] { return rate(port).Calls(kGetRate).size() >= n; });
    ASSERT_GE(rate(port).Calls(kGetRate).size(), n);
  }

  // True when no polling thread is left after a moment.
  bool pollingEnded(HostProcess& host) {
    std::this_thread::sleep_for(1s);
    return host.Ask("sleepers", "@ sleepers ") == "0";
  }

  std::map<int, std::unique_ptr<standin::ControlClient>> rates_;
};

TEST_F(PollTest, PollingHandsEachAnswerOnUntilTheDownloadEnds) {
  enum Serve { kAnswers, kNoUpdater, kDrop, kFail, kLate };
  struct Row {
    const char* name;
    Serve serve;
    Answer answer;
    bool completePause;    // the 6 s pause after a complete download
    std::string callback;  // state persent unzip_state
    bool goesOn;
  } rows[] = {
      {"downloading", kAnswers, {0, 40, kNotRun, ""}, false, "0 40 -1", true},
      {"downloaded, not yet run", kAnswers, {0, 100, kNotRun, ""}, true, "0 100 -1", true},
      {"installed", kAnswers, {0, 100, 0, ""}, true, "0 100 0", false},
      {"installer failed", kAnswers, {0, 70, 1, ""}, false, "0 70 1", false},
      {"download failed", kAnswers, {1, 30, kNotRun, ""}, false, "1 30 -1", false},
      {"another app's updater",
       kAnswers,
       {0, 50, kNotRun, std::string("other-app\0\n", 11) + "forged"},
       false,
       "1 0 -1",
       false},
      {"no updater listening", kNoUpdater, {}, false, "1 0 -1", false},
      {"connection dropped", kDrop, {}, false, "1 0 -1", false},
      {"error answer", kFail, {}, false, "1 0 -1", false},
      {"no answer in 6 s", kLate, {}, false, "1 0 -1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> env;
    if (row.serve != kNoUpdater) env.push_back("KELMORA_UPDATER_SERVE_RATE=1");
    auto host = startWatchHost(1, {"--fake-clock"}, env);
    host->Ask("register A", "@ registered");
    const std::string appId = std::string("poll-") + std::to_string(&row - rows);
    const int port = startDownload(*host, appId);
    ASSERT_EQ(port, 32124);
    // An updater that ended is not asked: its end is the failure.
    if (row.serve == kNoUpdater) {
      ASSERT_TRUE(reaped(recordOf(appId)->pid));
    }
    if (row.serve == kAnswers) script(port, appId, {row.answer});
    if (row.serve == kDrop) rate(port).Drop(kGetRate);
    if (row.serve == kFail) rate(port).Fail(kGetRate, "refused by the test");
    if (row.serve == kLate) rate(port).Delay(kGetRate, 8000);

    advance(*host, 1, 3000);
    if (row.completePause) {
      waitForQueries(port, 1);
      advance(*host, 1, 5999);
      EXPECT_FALSE(host->WaitFor("@ callback ", 300ms)) << "called back before the 6 s pause ended";
      host->Ask("advance 1", "@ advanced");
    }
    EXPECT_EQ(host->WaitFor("@ callback A "), appId + " " + row.callback) << host->Output();
    if (row.goesOn) {
      advance(*host, 1, 3000);
      if (row.completePause) {
        waitForQueries(port, 2);
        advance(*host, 1, 6000);
      }
      EXPECT_EQ(host->WaitFor("@ callback A "), appId + " " + row.callback);
    } else {
      EXPECT_TRUE(pollingEnded(*host));
    }
    if (row.callback[0] == '1' && row.serve != kAnswers) {
      expectLogLines({row.serve == kNoUpdater
                          ? "update.exe ended without a final state, appId : " + appId
                          : "cntl.Failed(), server ip : 127.0.0.1:32124"});
    }
    if (!row.answer.appId.empty()) {  // its app id escaped, on one line
      expectLogLines(
          {"GetRateInfo answered for another app, appId : other-app\\x00\\x0aforged, server ip : "
           "127.0.0.1:32124"});
      EXPECT_EQ(logText().find('\0'), std::string::npos);
    }
    EXPECT_EQ(host->ExitCode(), 0);
    endUpdaters();
    rates_.clear();
    freshTree();
    installHost();
    installUpdater();
  }
}

// Where the updater's start time cannot be read, its end is not known: the
// polls ask its port as while it runs, rather than report a failure.
TEST_F(PollTest, AnUpdaterWhoseStartTimeCannotBeReadIsAskedAtEachPoll) {
  auto host = startWatchHost(1, {"--fake-clock", "--unreadable-start-times"},
                             {"KELMORA_UPDATER_SERVE_RATE=1"});
  host->Ask("register A", "@ registered");
  const int port = startDownload(*host, "no-start");
  const auto record = recordOf("no-start");
  ASSERT_TRUE(record) << host->Output();
  script(port, "no-start", {{0, 40, kNotRun, ""}});
  for (size_t poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    advance(*host, 1, 3000);
    EXPECT_EQ(host->WaitFor("@ callback A "), "no-start 0 40 -1") << host->Output();
    EXPECT_EQ(rate(port).Calls(kGetRate).size(), poll);
  }
  const std::string unread =
      "the start time of update.exe cannot be read, its end is not watched, pid : " +
      std::to_string(record->pid) + ", appId : no-start";
  expectLogLines({unread});
  EXPECT_EQ(logText().find(unread), logText().rfind(unread)) << "logged more than once";
  EXPECT_EQ(logText().find("ended without a final state"), std::string::npos);
  EXPECT_EQ(host->ExitCode(), 0);
}

TEST_F(PollTest, TwoDownloadsPollAtOnceAndANewCallbackTakesOverAtTheNextPoll) {
  auto host = startWatchHost(1, {"--fake-clock"}, {"KELMORA_UPDATER_SERVE_RATE=1"});
  host->Ask("register A", "@ registered");
  const int first = startDownload(*host, "two-1");
  const int second = startDownload(*host, "two-2");
  EXPECT_EQ(second, first + 1);
  script(first, "two-1", {{0, 40, kNotRun, ""}});
  script(second, "two-2", {{0, 60, kNotRun, ""}});

  advance(*host, 2, 3000);
  std::set<std::string> seen = {host->WaitFor("@ callback ").value_or(""),
                                host->WaitFor("@ callback ").value_or("")};
  EXPECT_EQ(seen, (std::set<std::string>{"A two-1 0 40 -1", "A two-2 0 60 -1"})) << host->Output();

  host->Ask("register B", "@ registered");
  advance(*host, 2, 3000);
  seen = {host->WaitFor("@ callback ").value_or(""), host->WaitFor("@ callback ").value_or("")};
  EXPECT_EQ(seen, (std::set<std::string>{"B two-1 0 40 -1", "B two-2 0 60 -1"})) << host->Output();
}

TEST_F(PollTest, APollWithoutCallbackIsLoggedAndSkipped) {
  auto host = startWatchHost(1, {"--fake-clock"}, {"KELMORA_UPDATER_SERVE_RATE=1"});
  const int port = startDownload(*host, "nocb");
  script(port, "nocb", {{0, 100, 0, ""}});
  advance(*host, 1, 3000);
  waitForQueries(port, 1);
  advance(*host, 1, 6000);
  EXPECT_TRUE(pollingEnded(*host));
  EXPECT_EQ(host->Ask("version", "@ version "), KELMORA_PROJECT_FILE_VERSION);  // still there
  EXPECT_FALSE(host->Seen("@ callback"));
  EXPECT_EQ(host->ExitCode(), 0);
  expectLogLines({"no download-rate callback registered, appId : nocb"});
}

// The host's process id, from its "@ ready <pid>" line; -1 without one.
pid_t readyPid(HostProcess& host) {
  const std::string output = host.Output();
  const std::size_t at = output.find("@ ready ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(output.c_str() + at + 8));
}

// The numeric entries of a /proc folder: every process in /proc itself, the
// threads of a process in its "task" folder.
std::set<pid_t> idsIn(const std::string& folder) {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      ids.insert(static_cast<pid_t>(std::stol(name)));
  }
  return ids;
}

// The processes whose parent is pid, ended ones not yet reaped among them.
std::set<pid_t> childrenOf(pid_t pid) {
  std::set<pid_t> children;
  for (const pid_t p : idsIn("/proc")) {
    const auto stat = dvcommon::readProcStat(p);
    if (stat && stat->parentPid == pid) children.insert(p);
  }
  return children;
}

// Another program holds every rate port a release watcher may take, and
// the last one answers as an updater that has installed the app: the
// download fails at once and leaves nothing running, neither an updater nor
// a polling thread, so nothing is polled once the poll interval has passed.
TEST_F(PollTest, WithEveryRatePortTakenADownloadFailsAtOnce) {
  publish("taken", Published());
  publish("warm-up", with([](Published& p) { p.fileExist = 0; }));
  constexpr int kFirst = 32124, kLast = 32124 + 255;
  std::vector<std::unique_ptr<testsupport::LoopbackListener>> held;
  for (int port = kFirst; port < kLast; ++port) {
    held.push_back(std::make_unique<testsupport::LoopbackListener>(port));
    ASSERT_TRUE(held.back()->listening()) << port;
  }
  standin::StandinProcess fake({"rate"});
  ASSERT_TRUE(fake.Start(kLast));
  ASSERT_GE(fake.control().Respond(kGetRate, rateAnswer({0, 100, 0, ""}, "taken")), 0);

  auto host = startWatchHost();
  host->Ask("register A", "@ registered");
  const pid_t hostPid = readyPid(*host);
  ASSERT_GT(hostPid, 0) << host->Output();
  const std::string threads = "/proc/" + std::to_string(hostPid) + "/task";
  // A download that fails before it takes a port sets up what the version
  // query keeps for good (the RPC library's threads).
  EXPECT_EQ(host->Ask("download warm-up " + productDir(), "@ result download "), "warm-up 0");
  const std::set<pid_t> before = idsIn(threads);

  EXPECT_EQ(host->Ask("download taken " + productDir(), "@ result download "), "taken 0");
  expectLogLines({"rate ports 32124 to 32379 are taken, return 0"});
  // An updater that it started is now the host's child, running or ended and
  // not yet reaped, or it was reaped after it had written its record: looked
  // at in this order, none is missed.
  EXPECT_TRUE(childrenOf(hostPid).empty()) << "an updater was started";
  EXPECT_TRUE(records().empty()) << "an updater was started";
  // The thread that ran the download ends once it has answered; a thread
  // that the download started (a poller) stays.
  std::set<pid_t> left;
  rwtest::eventually([&] {
    left.clear();
    for (const pid_t t : idsIn(threads))
      if (before.count(t) == 0) left.insert(t);
    return left.empty();
  });
  EXPECT_TRUE(left.empty()) << left.size() << " thread(s) of the download run on";
  // What the download left reaches its pause, then the clock passes the
  // poll interval and the pause after a complete answer: a poller would
  // have asked by then.
  advance(*host, static_cast<int>(left.size()), 3000);
  advance(*host, static_cast<int>(left.size()), 6000);
  EXPECT_TRUE(fake.control().Calls(kGetRate).empty()) << "polled";
  EXPECT_FALSE(host->Seen("@ callback"));
  EXPECT_EQ(host->ExitCode(), 0);
}

// Two hosts (two users' desktops) download one app at once, each counting
// its ports from the same number, before either updater serves: each
// polls its own updater.
TEST_F(PollTest, TwoHostsDownloadingOneAppAtOnceEachReadTheirOwnUpdater) {
  publish("shared-app", Published());
  const std::string gate = tree().root() + "/serve-now";
  const std::vector<std::string> env = {"KELMORA_UPDATER_SERVE_RATE=1",
                                        "KELMORA_UPDATER_SERVE_WHEN=" + gate};
  auto first = startWatchHost(1, {"--fake-clock"}, env);
  auto second = startWatchHost(1, {"--fake-clock"}, env);
  struct Host {
    HostProcess* process;
    std::string folder;  // where its updater puts the package
    unsigned persent;    // what its updater answers
  } hosts[] = {{first.get(), tree().folder("first"), 40},
               {second.get(), tree().folder("second"), 60}};
  for (const Host& h : hosts) {
    h.process->Ask("register A", "@ registered");
    h.process->Send("download shared-app " + h.folder);
  }
  for (const Host& h : hosts)
    EXPECT_EQ(h.process->WaitFor("@ result download "), "shared-app 1") << h.process->Output();
  rwtest::writeFile(gate, "");

  const std::vector<UpdaterRecord> started = recordsOnceThere(2);
  ASSERT_EQ(started.size(), 2u);
  std::set<int> ports;
  for (const Host& h : hosts) {
    for (const UpdaterRecord& r : started) {
      if (r.argv.size() != 8u || r.argv[5].rfind(h.folder + "/", 0) != 0) continue;
      const int port = std::stoi(r.argv[7].substr(r.argv[7].rfind(':') + 1));
      ports.insert(port);
      script(port, "shared-app", {{0, h.persent, kNotRun, ""}});
    }
  }
  EXPECT_EQ(ports.size(), 2u) << "both updaters were given one port";
  for (const Host& h : hosts) {
    advance(*h.process, 1, 3000);
    EXPECT_EQ(h.process->WaitFor("@ callback A "),
              "shared-app 0 " + std::to_string(h.persent) + " -1")
        << h.process->Output();
  }
}

// A download that fails over every taken rate port uses up the counter's
// whole round: the next download takes the first port again, not one past
// the range (after some 130 such rounds no port at all would be left).
TEST_F(PollTest, AfterPassingOverEveryTakenPortTheCounterComesRound) {
  publish("round-1", Published());
  auto host = startWatchHost();
  {
    std::vector<std::unique_ptr<testsupport::LoopbackListener>> held;
    for (int port = 32124; port <= 32124 + 255; ++port) {
      held.push_back(std::make_unique<testsupport::LoopbackListener>(port));
      ASSERT_TRUE(held.back()->listening()) << port;
    }
    EXPECT_EQ(host->Ask("download round-1 " + productDir(), "@ result download "), "round-1 0");
    expectLogLines({"rate ports 32124 to 32379 are taken, return 0"});
  }
  EXPECT_EQ(startDownload(*host, "round-2"), 32124);
  EXPECT_EQ(startDownload(*host, "round-3"), 32125);
}

// Downloads run by the real updater (in place of the recording one),
// against an update server that has no such package: the updater fails at
// once.
class RefusedDownloadTest : public PollTest {
 protected:
  std::vector<std::string> StandinArguments() const override {
    return {"--set", "update.packages=" + packages_.root()};
  }

  rwtest::TempTree packages_;
};

// The updater of a download that failed ends; another local user who takes
// the rate port as soon as it is free, and answers the polls as an updater
// that has installed the app, must not be heard: the callback reports the
// failure, and the port is free only once polling has ended.
TEST_F(RefusedDownloadTest, AnotherUserAtAFailedDownloadsPortIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting up another user takes root";
  tree().copy(KELMORA_UPDATER, std::string("Apps/KelmoraNet/") + release_watch::kUpdaterFileName);
  publish("refused-app", with([](Published& p) { p.versionPath = "apps/missing.pkg"; }));
  auto host = startWatchHost();
  host->Ask("register A", "@ registered");
  EXPECT_EQ(host->Ask("download refused-app " + productDir(), "@ result download "),
            "refused-app 1");
  testsupport::ChildProcess stranger;
  testsupport::ChildOptions options;
  options.argv = testsupport::AsOtherUser({KELMORA_RATE_STRANGER, "serve", "32124"});
  ASSERT_TRUE(stranger.Start(options)) << stranger.error();

  const std::string updateLog = productDir() + "/update.log";
  ASSERT_TRUE(rwtest::eventually([&] {
    return readFile(updateLog).find("call func Download() failed!") != std::string::npos;
  })) << readFile(updateLog);
  // Time for the stranger to take a port that was freed with the updater's
  // end.
  EXPECT_FALSE(stranger.ReadTagged(testsupport::Stream::kStdout, "BOUND", 3000))
      << "the port was freed while the download was polled";

  advance(*host, 1, 3000);
  std::optional<std::string> callback = host->WaitFor("@ callback A ");
  if (!callback && host->Ask("sleepers", "@ sleepers ") == "1") {
    host->Ask("advance 6000", "@ advanced");  // the pause after a complete download
    callback = host->WaitFor("@ callback A ");
  }
  EXPECT_EQ(callback, "refused-app 1 0 -1") << host->Output();
  EXPECT_TRUE(pollingEnded(*host));
  // Polling has ended: now the port is free, and the stranger gets it.
  EXPECT_TRUE(stranger.ReadTagged(testsupport::Stream::kStdout, "BOUND", testsupport::kEventWaitMs))
      << "the port stayed taken after polling ended";
  EXPECT_EQ(host->ExitCode(), 0);
}

// The one run on the real clock (CTest label "slow").
TEST_F(PollTest, RealTimePausesAndPollIntervals) {
  publish("rt-check", Published());
  installHost("1.0.0.5");
  auto host = startWatchHost(1, {}, {"KELMORA_UPDATER_SERVE_RATE=1"});
  host->Ask("prompt ok", "@ prompt.answer");
  host->Ask("register A", "@ registered");

  host->Send("check rt-check");
  ASSERT_TRUE(host->WaitFor("@ prompt.gui "));
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(host->WaitFor("@ result check rt-check "), "0") << host->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 5s);

  const auto started = std::chrono::steady_clock::now();
  const int port = startDownload(*host, "rt-download");
  script(port, "rt-download", {{0, 100, 0, ""}});
  // Each poll pauses 3 s before it asks, and a complete download 6 s more
  // before its callback. On a loaded machine the first poll (3 s after the
  // start) can come before the answer is scripted: the updater then answers
  // "not started", and polling goes on to the scripted answer.
  int polls = 1;
  std::optional<std::string> callback = host->WaitFor("@ callback A ");
  for (; callback == "rt-download 0 0 -1" && polls < 20; ++polls)
    callback = host->WaitFor("@ callback A ");
  EXPECT_EQ(callback, "rt-download 0 100 0") << host->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - started, polls * 3s + 6s) << polls << " polls";
  EXPECT_EQ(host->ExitCode(), 0);
}

}  // namespace
