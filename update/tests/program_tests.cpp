// The real updater program against the stand-in update server: what each
// command line runs and shows, the desktop mode's dialogs, the download
// mode's rate service and the package's road from ".tmp" to a run and its
// removal. The probe runs the pauses in fake time and works the windows.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "releasewatch/logger.h"
#include "releasewatch/releasewatch.h"
#include "releasewatch/service_calls.h"
#include "testsupport/child_process.h"
#include "testsupport/descriptors.h"
#include "testsupport/mounts.h"
#include "testsupport/net.h"
#include "updater_fixture.h"

namespace {

using namespace updatertest;

const char kToken[] = "tok-9c41d2e07ab35f68";

// The test's own rate queries log as the release watcher does: into the
// test's folder, not beside the test program.
const bool kLogHere = release_watch::Logger::useUpdaterLogFile();

// Before any thread starts: a small disk that a row mounts (the install
// folder full) stays in a mount namespace of this process's own, which the
// updaters it starts share (root only).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

struct RateAnswer {
  int state, persent, unzip;
  std::string appId;
};

// The release watcher's query, answered by the updater at port; empty when
// the query failed.
std::optional<RateAnswer> askState(int port, const std::string& appId) {
  release_watch::RateInfo info{};
  std::snprintf(info.appId, sizeof(info.appId), "%s", appId.c_str());
  info.state = 0;
  info.persent = -7;
  info.unzip_state = -7;
  release_watch::queryRateInfo(info, "127.0.0.1:" + std::to_string(port));
  if (info.state == 1 && info.persent == -7) return std::nullopt;
  return RateAnswer{info.state, info.persent, info.unzip_state, appId};
}

QJsonObject describe(Updater& u, const std::string& cls) {
  const std::string json = u.Ask("describe " + cls, "@ describe " + cls + " ");
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

QString widgetText(const QJsonObject& window, const QString& name) {
  for (const QJsonValue& w : window["widgets"].toArray())
    if (w["name"].toString() == name) return w["text"].toString();
  return QStringLiteral("<no widget %1>").arg(name);
}

void screenshot(Updater& u, const std::string& cls, const std::string& file) {
  fs::create_directories(KELMORA_SCREENSHOT_DIR);
  EXPECT_EQ(u.Ask("grab " + cls + " " + KELMORA_SCREENSHOT_DIR + "/" + file, "@ grabbed " + cls),
            " 1");
}

class ProgramTest : public UpdaterFixture {
 protected:
  std::string target(const std::string& name = "Tool.exe") const {
    return installDir() + "/" + name;
  }
  std::string flagFile(const std::string& appId) const { return appsDir() + "/tmp_" + appId; }
};

// ---- what each command line does -------------------------------------------

struct CommandRow {
  const char* name;
  std::vector<std::string>
      args;  // "$S" the server, "$T" the token, "$P" a served package, "$X" the target
  // Expected:
  bool logged;                       // update.log exists
  std::vector<std::string> logs;     // in order
  std::vector<std::string> windows;  // shown, in order; the last one is closed by its first button
  bool flagKept;                     // the flag file of app "app-1" is still there
};

std::vector<CommandRow> commandRows() {
  const std::vector<std::string> missing = {"call func Download() failed!",
                                            "FTP_ERROR_REMOTE_FILE_NOT_EXIST"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      {"five arguments", {"check", "$S", "$T", "$P", "$X"}, false, {}, {}, true},
      {"another mode word", {"verify", "$S", "$T", "$P", "$X", "app-1"}, false, {}, {}, true},
      {"check, empty token",
       {"check", "$S", "", "$P", "$X", "app-1"},
       true,
       {"params is null"},
       {},
       true},
      {"check, download fails",
       {"check", "$S", "$T", "missing.pkg", "$X", "app-1"},
       true,
       plus({"[main] RpcServer start failed, exit"}, missing),
       {"QMessageBox"},
       false},
      {"desktop, six arguments",
       {"desktop", "$S", "$T", "missing.pkg", "$X", "1.0.0.3"},
       true,
       plus(missing, {"download failed!"}),
       {},
       true},
      {"download without a rate address",
       {"download", "$S", "$T", "missing.pkg", "$X", "app-1"},
       true,
       plus({"[main] RpcServer start failed, exit"}, missing),
       {},
       true},
      {"desktop, download fails",
       {"desktop", "$S", "$T", "missing.pkg", "$X", "1.0.0.3", "1.0.0.4"},
       true,
       plus(missing, {"download failed!"}),
       {"UpdateDialog", "FailedDialog"},
       true},
      {"desktop, empty token",
       {"desktop", "$S", "", "$P", "$X", "1.0.0.3", "1.0.0.4"},
       true,
       {"params have null"},
       {"UpdateDialog", "FailedDialog"},
       true},
  };
}

TEST_F(ProgramTest, TheCommandLineDecidesWhatRunsAndWhatIsShown) {
  serve("tool.pkg", packageScript("tool"));
  for (const CommandRow& row : commandRows()) {
    SCOPED_TRACE(row.name);
    fs::remove(logPath());
    writeFile(flagFile("app-1"), "flag:0");
    std::vector<std::string> args;
    for (const std::string& a : row.args)
      args.push_back(a == "$S"   ? server()
                     : a == "$T" ? kToken
                     : a == "$P" ? "tool.pkg"
                     : a == "$X" ? target()
                                 : a);
    auto updater = start(args);

    for (std::size_t i = 0; i < row.windows.size(); ++i) {
      const std::string& cls = row.windows[i];
      ASSERT_TRUE(updater->WaitFor("@ shown " + cls)) << updater->Output();
      if (i + 1 < row.windows.size()) continue;
      // The last window stays until it is closed, and so does the program.
      EXPECT_FALSE(updater->Ended(300ms));
      if (cls == "QMessageBox") {
        const QJsonObject box = describe(*updater, cls);
        EXPECT_EQ(box["title"].toString(), QStringLiteral("提示"));
        EXPECT_EQ(box["text"].toString(),
                  QStringLiteral("        程序下载失败，请检查后重试！        "));
        EXPECT_EQ(box["buttons"].toArray(),
                  (QJsonArray{QStringLiteral("确定"), QStringLiteral("取消")}));
        EXPECT_EQ(box["defaultButton"].toString(), QStringLiteral("确定"));
        EXPECT_EQ(box["escapeButton"].toString(), QString());
        EXPECT_EQ(box["icon"].toInt(), 1);  // information
        EXPECT_FALSE(exists(flagFile("app-1"))) << "the flag file goes before the box";
        screenshot(*updater, cls, "update_check_failed_box.png");
        EXPECT_EQ(updater->Ask("click QMessageBox button1", "@ clicked QMessageBox"), " 1");
      } else {
        EXPECT_EQ(cls, "FailedDialog");
        EXPECT_TRUE(updater->WaitFor("@ hidden UpdateDialog")) << updater->Output();
        screenshot(*updater, cls, "update_failed_dialog.png");
        EXPECT_EQ(updater->Ask("click FailedDialog pushButton", "@ clicked FailedDialog"), " 1");
      }
    }
    EXPECT_EQ(updater->ExitCode(), 0) << updater->Output();
    for (const char* shown : {"UpdateDialog", "FinishDialog", "FailedDialog", "QMessageBox"}) {
      if (std::find(row.windows.begin(), row.windows.end(), shown) == row.windows.end()) {
        EXPECT_EQ(updater->Output().find(std::string("@ shown ") + shown), std::string::npos)
            << shown;
      }
    }
    EXPECT_EQ(exists(logPath()), row.logged) << log();
    expectLogLines(row.logs);
    if (!row.logs.empty() && row.logs.front() == "[main] RpcServer start failed, exit") {
      const std::string text = log();
      EXPECT_EQ(text.find("RpcServer start failed"), text.rfind("RpcServer start failed"))
          << "logged once";
    }
    EXPECT_EQ(exists(flagFile("app-1")), row.flagKept);
    EXPECT_FALSE(exists(target() + ".tmp"));
    EXPECT_FALSE(exists(installDir() + "/tool.marker")) << "nothing ran";
    EXPECT_EQ(log().find(kToken), std::string::npos) << "the token in clear";
  }
}

// The package's marker: "pid=<pid> cwd=<folder> argc=<n> arg0=<path>".
std::map<std::string, std::string> marker(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(readFile(path));
  std::string field;
  while (in >> field) {
    const std::size_t eq = field.find('=');
    if (eq != std::string::npos) out[field.substr(0, eq)] = field.substr(eq + 1);
  }
  return out;
}

// ---- desktop mode -----------------------------------------------------------

// Advances the fake clock by steps of 3 s while the transfer runs, until
// the file has been renamed into place (the download thread then pauses 5 s
// before the package starts). The transfer itself runs in real time, so the
// wait is bounded in real time, not by a count of steps: on a loaded
// machine many steps may pass before it ends.
void waitOutTheTransfer(Updater& u, const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kEventWait;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(u.Ask("blocked 1", "@ blocked "), "1") << u.Output();
    // Renamed: the pause before the start.
    if (eventually([&] { return exists(target); }, 100ms)) return;
    u.Ask("advance 3000", "@ advanced");
  }
  FAIL() << "the transfer did not end\n" << u.Output();
}

// After the transfer: lets the 5 s pause before the start pass, and waits
// until the package "app" installed in installDir has run and ended.
void waitOutThePackage(Updater& u, const std::string& installDir) {
  u.Advance(5000ms);
  ASSERT_TRUE(eventually([&] { return exists(installDir + "/app.marker"); })) << u.Output();
  const pid_t package = std::stoi(marker(installDir + "/app.marker").at("pid"));
  ASSERT_TRUE(eventually([&] { return !running(package); }));
}

TEST_F(ProgramTest, DesktopModeShowsProgressThenTheNewVersionAndTheNotes) {
  serve("desk.pkg", packageScript("desk", "echo installed > desk.installed"));
  writeFile(appsDir() + "/updateinfo",
            "更新说明:\r\n修复了下载\r\n<img src=\"file:///etc/hostname\"> <b>粗</b>");
  auto updater = start({"desktop", server(), kToken, "desk.pkg", target(), "1.0.0.3", "2.1.0.5"});

  ASSERT_TRUE(updater->WaitFor("@ shown UpdateDialog")) << updater->Output();
  EXPECT_FALSE(exists(appsDir() + "/updateinfo"))
      << "the notes are read at the start and the file deleted";
  const QJsonObject progress = describe(*updater, "UpdateDialog");
  EXPECT_EQ(progress["title"].toString(), QStringLiteral("UpdateDialog"));
  EXPECT_TRUE(progress["frameless"].toBool());
  EXPECT_EQ(progress["geometry"]["w"].toInt(), 316);
  EXPECT_EQ(progress["geometry"]["h"].toInt(), 430);
  const QJsonObject picture = progress["widgets"].toArray().at(0).toObject();
  EXPECT_EQ(picture["movie"].toString(), QStringLiteral(":/new/prefix1/imgs/4.gif"));
  EXPECT_TRUE(picture["movieRunning"].toBool());
  screenshot(*updater, "UpdateDialog", "update_progress_dialog.png");

  waitOutTheTransfer(*updater, target());
  updater->Advance(4999ms);
  EXPECT_FALSE(eventually([&] { return exists(installDir() + "/desk.marker"); }, 300ms))
      << "started before 5 s";
  updater->Advance(1ms);
  ASSERT_TRUE(eventually([&] { return exists(installDir() + "/desk.installed"); }))
      << updater->Output();
  const pid_t package = std::stoi(marker(installDir() + "/desk.marker").at("pid"));
  ASSERT_TRUE(eventually([&] { return !running(package); }));
  updater->Advance(10000ms);
  updater->Advance(10000ms);

  ASSERT_TRUE(updater->WaitFor("@ shown FinishDialog")) << updater->Output();
  EXPECT_TRUE(updater->WaitFor("@ hidden UpdateDialog")) << updater->Output();
  const QJsonObject finish = describe(*updater, "FinishDialog");
  EXPECT_EQ(widgetText(finish, "label_2"), QStringLiteral("当前版本号:2.1.0.5"));
  // The notes as written, header first, one line each: nothing of them is
  // taken for markup.
  EXPECT_EQ(
      widgetText(finish, "textBrowser"),
      QStringLiteral("更新说明:\n修复了下载\n<img src=\"file:///etc/hostname\"> <b>粗</b>\n"));
  for (const QJsonValue& w : finish["widgets"].toArray()) {
    if (w["name"].toString() == "textBrowser") {
      EXPECT_FALSE(w["html"].toString().contains("<img"));
    }
  }
  screenshot(*updater, "FinishDialog", "update_finish_dialog.png");
  EXPECT_FALSE(updater->Ended(200ms)) << "the finish dialog keeps the program";
  EXPECT_EQ(updater->Ask("click FinishDialog pushButton", "@ clicked FinishDialog"), " 1");
  EXPECT_EQ(updater->ExitCode(), 0);
  EXPECT_FALSE(exists(target())) << "the package that ended is removed";
}

// ---- download mode ----------------------------------------------------------

TEST_F(ProgramTest, DownloadModeServesItsStateOnLoopbackAndRunsTheFetchedPackage) {
  // Two chunks; the second comes late, so that the half-way state can be
  // seen.
  serve("app.pkg",
        packageScript("app") + std::string(2 * kChunk - packageScript("app").size(), '#'));
  ASSERT_GE(control().Delay(kDownloadChunk, 1500, {{"chunkSeq", "1"}}), 0);
  // The channel login is slow: the service must not wait for it.
  ASSERT_GE(control().Delay(kLoginChannel, 5000), 0);
  const int port = testsupport::FreeLoopbackPort();
  const std::string appId = "3f2a9c0d4e5b6a7c8d9e0f1a2b3c4d5e";
  auto updater = start({"download", server(), kToken, "app.pkg", target(), appId,
                        "0.0.0.0:" + std::to_string(port)});

  // The service listens before the channel is logged in, on 127.0.0.1 alone.
  ASSERT_TRUE(eventually([&] { return !testsupport::ListeningAddresses(port).empty(); }))
      << updater->Output();
  EXPECT_EQ(testsupport::ListeningAddresses(port), std::multiset<std::string>{"0100007F"});
  const auto first = askState(port, appId);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->unzip, -1);

  // Its answers carry its own app id: a poller of another app is told so.
  release_watch::RateInfo other{};
  std::snprintf(other.appId, sizeof(other.appId), "%s", "another-app");
  release_watch::queryRateInfo(other, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(other.state, 1);

  EXPECT_TRUE(eventually([&] {
    const auto a = askState(port, appId);
    return a && a->persent == 50;
  })) << "half-way";
  EXPECT_TRUE(eventually([&] {
    const auto a = askState(port, appId);
    return a && a->persent == 100;
  }));
  const auto done = askState(port, appId);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, 0);
  EXPECT_EQ(done->unzip, -1);

  waitOutTheTransfer(*updater, target());
  EXPECT_FALSE(exists(target() + ".tmp"));
  updater->Advance(5000ms);
  ASSERT_TRUE(eventually([&] { return exists(installDir() + "/app.marker"); }))
      << updater->Output();
  const auto run = marker(installDir() + "/app.marker");
  EXPECT_EQ(run.at("cwd"), installDir());
  EXPECT_EQ(run.at("argc"), "0");
  EXPECT_EQ(run.at("arg0"), target());
  EXPECT_EQ(askState(port, appId).value().unzip, -1) << "not yet reported while the package runs";
  ASSERT_TRUE(eventually([&] { return !running(std::stoi(run.at("pid"))); }));
  updater->Advance(9999ms);
  EXPECT_TRUE(exists(target()));
  updater->Advance(1ms);
  EXPECT_TRUE(eventually([&] {
    const auto a = askState(port, appId);
    return a && a->unzip == 0;
  })) << updater->Output();
  EXPECT_FALSE(exists(target())) << "removed once it ended";
  updater->Advance(10000ms);
  EXPECT_EQ(updater->ExitCode(), 0);
  EXPECT_FALSE(askState(port, appId)) << "the service ends with the program";
}

// A socket listening on a free port of 127.0.0.1, as the release watcher
// hands it to the updater; -1 on failure.
int listeningLoopbackSocket(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

TEST_F(ProgramTest, DownloadModeServesOnTheHandedOverSocketWhichItsPackageDoesNotInherit) {
  // The package lists what its descriptors lead to.
  serve("app.pkg",
        packageScript("app", "for f in /proc/$$/fd/*; do readlink \"$f\"; done > app.fds"));
  int port = 0;
  const int socket = listeningLoopbackSocket(&port);
  ASSERT_GE(socket, 0);
  struct stat st;
  ASSERT_EQ(::fstat(socket, &st), 0);
  auto updater = start({"download", server(), kToken, "app.pkg", target(), "app-7",
                        "0.0.0.0:" + std::to_string(port)},
                       true, socket);
  // The test's copy still listens: an updater that listened on the port
  // itself could not.
  const auto first = askState(port, "app-7");
  ::close(socket);
  ASSERT_TRUE(first) << updater->Output() << log();
  EXPECT_EQ(first->appId, "app-7");

  waitOutTheTransfer(*updater, target());
  ASSERT_NO_FATAL_FAILURE(waitOutThePackage(*updater, installDir()));
  const std::string fds = readFile(installDir() + "/app.fds");
  EXPECT_NE(fds.find("app.fds"), std::string::npos) << "no listing: " << fds;
  EXPECT_EQ(fds.find("socket:[" + std::to_string(st.st_ino) + "]"), std::string::npos)
      << "the package holds the rate socket:\n"
      << fds;
  EXPECT_TRUE(askState(port, "app-7")) << "served after the package started";
}

// After the package ran, the rate service stays until a poll has read the
// outcome: a poller that comes later than the 10 s pause (a busy machine)
// still reads it; without any poll the program ends at a bound.
TEST_F(ProgramTest, AfterTheRunTheOutcomeWaitsForItsPollWithinABound) {
  serve("app.pkg", packageScript("app"));
  const struct {
    const char* name;
    bool polled;
  } rows[] = {{"a poll later than the pause", true}, {"no poll", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(installDir());
    fs::create_directories(installDir());
    fs::remove(logPath());
    const int port = testsupport::FreeLoopbackPort();
    auto updater = start({"download", server(), kToken, "app.pkg", target(), "app-7",
                          "0.0.0.0:" + std::to_string(port)});
    waitOutTheTransfer(*updater, target());
    ASSERT_NO_FATAL_FAILURE(waitOutThePackage(*updater, installDir()));
    updater->Advance(10000ms);  // the package's run: the outcome is set
    updater->Advance(10000ms);  // the pause after it
    if (row.polled) {
      updater->Advance(30000ms);
      const auto answer = askState(port, "app-7");
      ASSERT_TRUE(answer) << "the service ended before the outcome was read\n" << log();
      EXPECT_EQ(answer->state, 0);
      EXPECT_EQ(answer->persent, 100);
      EXPECT_EQ(answer->unzip, 0);
      // Read: nothing keeps the program any more.
      EXPECT_TRUE(updater->Ended(testsupport::kEventWait)) << updater->Output();
    } else {
      updater->Advance(49999ms);
      EXPECT_EQ(updater->Ask("blocked 1", "@ blocked "), "1") << "ended before the bound";
      updater->Advance(1ms);
      EXPECT_TRUE(updater->Ended(testsupport::kEventWait)) << updater->Output();
      expectLogLines({"no poll read the final state, unzip_state : 0"});
    }
    EXPECT_EQ(updater->ExitCode(), 0);
  }
}

// Another local user polls the rate service every 0.5 s with the app id
// (it is on the command line), and reads the outcome too; but only a poll
// of the release watcher, which runs as the updater's user, ends the wait
// for it. Polled 35 s after the run, the release watcher still reads it.
TEST_F(ProgramTest, AnotherUsersPollsDoNotEndTheWaitForTheReleaseWatchersPoll) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting up another user takes root";
  serve("app.pkg", packageScript("app"));
  const int port = testsupport::FreeLoopbackPort();
  auto updater = start({"download", server(), kToken, "app.pkg", target(), "app-7",
                        "0.0.0.0:" + std::to_string(port)});
  testsupport::ChildProcess stranger;
  testsupport::ChildOptions options;
  options.argv =
      testsupport::AsOtherUser({KELMORA_RATE_STRANGER, "poll", std::to_string(port), "app-7"});
  ASSERT_TRUE(stranger.Start(options)) << stranger.error();

  waitOutTheTransfer(*updater, target());
  ASSERT_NO_FATAL_FAILURE(waitOutThePackage(*updater, installDir()));
  updater->Advance(10000ms);  // the package's run: the outcome is set
  // The other user has read the outcome, and closed that connection.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(stranger.ReadTagged(testsupport::Stream::kStdout, "READ 0 100 0",
                                    testsupport::kEventWaitMs))
        << "the other user's polls read no outcome";
  updater->Advance(10000ms);  // the pause after it
  updater->Advance(25000ms);
  const auto answer = askState(port, "app-7");
  ASSERT_TRUE(answer) << "the service ended before the release watcher's poll\n" << log();
  EXPECT_EQ(answer->state, 0);
  EXPECT_EQ(answer->persent, 100);
  EXPECT_EQ(answer->unzip, 0);
  EXPECT_TRUE(updater->Ended(testsupport::kEventWait)) << updater->Output();
  EXPECT_EQ(updater->ExitCode(), 0);
}

// A download that fails (the server refuses the package) serves its
// failure until a poll has read it, within the bound of the outcome's wait:
// without any poll the program ends 60 s after the failure.
TEST_F(ProgramTest, AFailureWaitsForItsPollWithinTheSameBound) {
  const int port = testsupport::FreeLoopbackPort();
  auto updater = start({"download", server(), kToken, "missing.pkg", target(), "app-7",
                        "0.0.0.0:" + std::to_string(port)});
  updater->Advance(59999ms);
  EXPECT_EQ(updater->Ask("blocked 1", "@ blocked "), "1") << "ended before the bound\n" << log();
  updater->Advance(1ms);
  EXPECT_TRUE(updater->Ended(testsupport::kEventWait)) << updater->Output();
  EXPECT_EQ(updater->ExitCode(), 0);
  expectLogLines({"call func Download() failed!", "no poll read the final state, state : 1"});
}

// The ends of a download, each run to the end with the clock moved on
// whenever the download thread waits, polled as the release watcher polls.
constexpr int kUnseen = -2;

struct VariantRow {
  const char* name;
  std::function<void()> setUp;
  // Expected:
  int finalUnzip;  // unzip_state at the last answer (kUnseen: the program ends right after it sets
                   // it)
  bool failed;     // some answer carried state 1
  bool ran;        // "app.marker" was written
  bool targetLeft;
  std::vector<std::string> logs;
  bool packageRunsOn = false;  // the package waits for "app.stop"
  // The install folder is a full small disk (root only); the log line of
  // the cause then holds the system's words for it.
  bool fullDisk = false;
};

TEST_F(ProgramTest, DownloadEndsAsTheirCausesSay) {
  const std::string script = packageScript("app");
  const std::vector<VariantRow> rows = {
      {"missing remote file",
       [] {},
       -1,
       true,
       false,
       false,
       {"call func Download() failed!", "FTP_ERROR_REMOTE_FILE_NOT_EXIST"}},
      {"transfer breaks off",
       [&] {
         serve("app.pkg", script + std::string(2 * kChunk, '#'));
         // The second chunk fails late, while the download thread waits.
         kelmora::standin::Rule late;
         late.set_method(standin::MethodName(kDownloadChunk).str());
         auto* match = late.add_match();
         match->set_field("chunkSeq");
         match->set_value("1");
         late.set_delay_ms(1000);
         late.set_action(kelmora::standin::Rule::FAIL);
         late.set_error_text("disk gone");
         ASSERT_GE(control().AddRule(late), 0);
       },
       -1,
       true,
       false,
       false,
       {"Transfer failed!", "call func Download() failed!"}},
      {"an older file at the target",
       [&] {
         serve("app.pkg", script);
         writeFile(target(), packageScript("old"), fs::perms::owner_all);
       },
       0,
       false,
       true,
       false,
       {}},
      {"package that cannot start",
       [&] {
         serve("app.pkg", std::string("\x7f"
                                      "ELG not a program",
                                      18));
       },
       1,
       false,
       false,
       false,
       {"UnZip failed，zip file : " + installDir() + "/Tool.exe",
        "UnZip failed，unzip to path : " + installDir() + "/", "download success, unzip failed!"}},
      {"target that cannot be replaced",
       [&] {
         serve("app.pkg", script);
         writeFile(target() + "/inside", "x");
       },
       1,
       false,
       false,
       true,
       {"rename failed, file : " + installDir() + "/Tool.exe.tmp to " + installDir() +
        "/Tool.exe, Is a directory"}},
      {"installer that fails",
       [&] { serve("app.pkg", script + "exit 3"); },
       1,
       false,
       true,
       false,
       {"install failed, exit code : 3, zip file : " + installDir() + "/Tool.exe",
        "download success, unzip failed!"}},
      {"package still running at the end",
       [&] { serve("app.pkg", script + "while [ ! -e app.stop ]; do sleep 0.05; done"); },
       0,
       false,
       true,
       true,
       {},
       true},
      // The cause of a transfer that fails later is logged: its result and
      // the transfer library's words.
      {"transfer breaks off on a full disk",
       [&] { serve("app.pkg", script); },
       -1,
       true,
       false,
       false,
       {"Transfer failed!", "call func Download() failed!"},
       false,
       true},
      {"token refused",
       [&] {
         serve("app.pkg", script);
         hubserver::LoginChannelRsp refused;
         refused.set_result(1);
         ASSERT_GE(control().Respond(kLoginChannel, refused), 0);
       },
       -1,
       true,
       false,
       false,
       {"get channel is NULL, error_code = 4", "this token auth failed",
        "call getNewChannel_() failed, channel is NULL"}},
  };
  std::vector<std::string> notMade;
  std::optional<testsupport::SmallDisk> disk;
  for (const VariantRow& row : rows) {
    SCOPED_TRACE(row.name);
    disk.reset();
    if (row.fullDisk && !kOwnMounts) {
      notMade.push_back(std::string(row.name) + " (" + testsupport::UsePrivateMounts().why + ")");
      continue;
    }
    fs::remove_all(installDir());
    fs::remove_all(serverDir());
    fs::create_directories(installDir());
    fs::create_directories(serverDir());
    fs::remove(logPath());
    control().Clear();
    row.setUp();
    if (row.fullDisk) {
      disk.emplace(installDir(), 64 * 1024);
      ASSERT_TRUE(disk->ok()) << disk->why();
      ASSERT_TRUE(disk->LeaveRoom(0));
    }
    const int port = testsupport::FreeLoopbackPort();
    auto updater = start({"download", server(), kToken, "app.pkg", target(), "app-7",
                          "0.0.0.0:" + std::to_string(port)});
    std::vector<RateAnswer> answers;
    auto sawFailure = [&] {
      return std::any_of(answers.begin(), answers.end(),
                         [](const RateAnswer& a) { return a.state == 1; });
    };
    // Each step: once the download thread waits on the clock (or the
    // program has ended), the state is asked for and the clock moved on.
    auto settled = [&] {
      return updater->Ended(0ms) || updater->Ask("sleepers", "@ sleepers ") == "1";
    };
    bool ended = false;
    for (int step = 0; step < 1000 && !ended; ++step) {
      ASSERT_TRUE(eventually(settled)) << updater->Output();
      if (const auto a = askState(port, "app-7")) answers.push_back(*a);
      ended = updater->Ended(0ms);
      if (ended) break;
      // A package that ends by itself has ended before the updater looks.
      if (!row.packageRunsOn) {
        ASSERT_TRUE(eventually([&] { return runningChildren(updater->pid()) == 0; }));
      }
      // A transfer that fails does so in real time while the download
      // thread waits on the clock; the thread ends the program as soon as
      // the clock moves on. So the failure is awaited (it comes within a
      // second or so) and the state asked for once more before that.
      if (row.failed && !sawFailure() &&
          eventually([&] { return log().find("Transfer failed!") != std::string::npos; })) {
        if (const auto a = askState(port, "app-7")) answers.push_back(*a);
      }
      updater->Ask("advance 10000", "@ advanced");
      std::this_thread::sleep_for(20ms);  // the transfer goes on in real time
    }
    ASSERT_TRUE(ended) << updater->Output();
    if (row.finalUnzip != kUnseen) {
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.back().unzip, row.finalUnzip);
    }
    EXPECT_EQ(sawFailure(), row.failed);
    // A package that runs on past the updater's end may write its marker
    // after that end.
    const bool ran = row.packageRunsOn
                         ? eventually([&] { return exists(installDir() + "/app.marker"); })
                         : exists(installDir() + "/app.marker");
    EXPECT_EQ(ran, row.ran);
    EXPECT_FALSE(exists(installDir() + "/old.marker")) << "only the fetched package runs";
    EXPECT_EQ(exists(target()), row.targetLeft);
    EXPECT_FALSE(exists(target() + ".tmp"));
    expectLogLines(row.logs);
    // One line with the cause after every failed download.
    const std::string cause = "] - package download failed, result : ";
    const std::size_t at = log().find(cause);
    const bool downloadFailed = std::find(row.logs.begin(), row.logs.end(),
                                          "call func Download() failed!") != row.logs.end();
    EXPECT_EQ(at != std::string::npos, downloadFailed) << log();
    if (row.fullDisk) {
      const std::string line = log().substr(at, log().find('\n', at) - at);
      EXPECT_EQ(line.rfind(cause + "8, cause : ", 0), 0u) << line;
      EXPECT_NE(line.find(std::strerror(ENOSPC)), std::string::npos) << line;
    }
    if (ran) {
      // The package still runs here (or has ended); let it end.
      writeFile(installDir() + "/app.stop", "");
      const pid_t pid = std::stoi(marker(installDir() + "/app.marker").at("pid"));
      EXPECT_TRUE(eventually([&] { return !running(pid); }));
    }
  }
  disk.reset();
  if (!notMade.empty()) {
    std::string list;
    for (const std::string& name : notMade) list += "\n  " + name;
    GTEST_SKIP() << "rows this process cannot make:" << list;
  }
}

// The package, and the app it installs and starts, which runs on after the
// updater has ended, inherit nothing of the updater: neither its log nor
// its connections nor its rate service's listening socket, which closes
// with the updater.
TEST_F(ProgramTest, ThePackageAndTheAppItStartsInheritNothingOfTheUpdater) {
  const std::string record = KELMORA_FD_RECORD;
  serve("app.pkg", packageScript("app", "'" + record +
                                            "' --stay app.fds >/dev/null 2>&1 &\n"
                                            "echo $! > app.pid.tmp\n"
                                            "mv app.pid.tmp app.pid\n"
                                            "exec '" +
                                            record + "' installer.fds"));
  const int port = testsupport::FreeLoopbackPort();
  auto updater = start({"download", server(), kToken, "app.pkg", target(), "app-7",
                        "0.0.0.0:" + std::to_string(port)});
  ASSERT_TRUE(eventually([&] { return !testsupport::ListeningAddresses(port).empty(); }))
      << updater->Output();
  waitOutTheTransfer(*updater, target());
  updater->Advance(5000ms);
  const std::string appPid = installDir() + "/app.pid";
  // The app runs until it is ended, also when the test stops early.
  struct EndApp {
    std::string pidFile;
    ~EndApp() {
      const std::string pid = readFile(pidFile);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    }
  } endApp{appPid};
  ASSERT_TRUE(eventually([&] {
    return exists(installDir() + "/installer.fds") && exists(installDir() + "/app.fds") &&
           !readFile(appPid).empty();
  })) << updater->Output();
  const pid_t app = std::stoi(readFile(appPid));
  for (const char* name : {"installer.fds", "app.fds"}) {
    const std::vector<testsupport::Descriptor> held = testsupport::AboveStandardStreams(
        testsupport::ReadDescriptorRecord(installDir() + "/" + name));
    EXPECT_TRUE(held.empty()) << name << " holds\n" << testsupport::Describe(held);
  }

  // The updater runs out its waits, polled as the release watcher polls, and
  // ends; the app runs on.
  for (int step = 0; step < 20 && !updater->Ended(0ms); ++step) {
    ASSERT_TRUE(eventually([&] {
      return updater->Ended(0ms) || updater->Ask("sleepers", "@ sleepers ") == "1";
    })) << updater->Output();
    if (updater->Ended(0ms)) break;
    askState(port, "app-7");
    updater->Ask("advance 10000", "@ advanced");
  }
  ASSERT_TRUE(updater->Ended(testsupport::kEventWait)) << updater->Output();
  EXPECT_EQ(updater->ExitCode(), 0);
  EXPECT_TRUE(running(app));
  EXPECT_TRUE(testsupport::ListeningAddresses(port).empty())
      << "the rate port still listens in the app";
}

TEST_F(ProgramTest, AnUpdaterWithoutItsRatePortFailsBeforeItDownloads) {
  serve("app.pkg", packageScript("app"));
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const char kPortTaken[] = "rate port taken";
  const char kNotListening[] = "the handed-over rate socket does not listen";
  const struct {
    const char* name;
    bool stranger;   // another user's updater listens on the port this one was given
    int handedOver;  // a descriptor handed over as the rate socket
    std::vector<std::string> logs;
    const char* cause;  // of the end: "<cause>, download not started : <address>"
  } rows[] = {
      {"another program listens on the port", true, -1, {}, kPortTaken},
      {"the handed-over descriptor does not listen",
       false,
       pipeEnds[0],
       {"the handed-over rate socket does not listen, descriptor : " + std::to_string(pipeEnds[0])},
       kNotListening},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(logPath());
    control().Clear();
    const int port = testsupport::FreeLoopbackPort();
    std::optional<testsupport::LoopbackListener> stranger;
    if (row.stranger) {
      stranger.emplace(port);
      ASSERT_TRUE(stranger->listening());
    }
    const std::string address = "0.0.0.0:" + std::to_string(port);
    auto updater = start({"download", server(), kToken, "app.pkg", target(), "app-7", address},
                         true, row.handedOver);

    // It ends by itself: nothing waits on the clock.
    EXPECT_TRUE(updater->Ended(testsupport::kEventWait)) << updater->Output();
    EXPECT_EQ(updater->ExitCode(), 0);
    std::vector<std::string> logs = row.logs;
    logs.insert(logs.end(), {"[main] RpcServer start failed, exit",
                             row.cause + std::string(", download not started : ") + address});
    expectLogLines(logs);
    for (const char* other : {kPortTaken, kNotListening}) {
      if (std::string(other) != row.cause) {
        EXPECT_EQ(log().find(other + std::string(", download not started")), std::string::npos)
            << "the cause named wrongly\n"
            << log();
      }
    }
    EXPECT_TRUE(control().Requests(kLoginChannel).empty()) << "it logged in to download";
    EXPECT_FALSE(exists(target()));
    EXPECT_FALSE(exists(target() + ".tmp"));
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

}  // namespace
