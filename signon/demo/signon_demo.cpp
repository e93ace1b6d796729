// signon_demo: a small host of the sign-on library until the desktop exists.
// It does what the desktop does around a login: starts the hub client,
// hands the hub channel to the permit and member managers, sets the sign-on
// manager up and opens the login dialog; then it reports what the dialog
// signed on, logs out and stops.
//
//   signon_demo [--hub 127.0.0.1:12321] [--flags 3] [--auto-org]
//               [--choose-halvo] [--seed-standin]
//
// --seed-standin first gives the stand-in account service (kelmora-standin)
// a demo member for every login name, with two organisations, and lets it
// accept the choice of organisation. login.ini and QtLog.txt are written in
// the current directory.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

#include "UserManageService.pb.h"
#include "demo_look.h"
#include "demo_member.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/MaskSecret.h"
#include "hubclient/hubclient.h"
#include "membermgr/CMemberMgr.h"
#include "permitmgr/CPermitMgr.h"
#include "sessionblock/SessionBlock.h"
#include "signon/CSignonMgr.h"
#include "signon/ThisMessageBox.h"
#include "standin/control_client.h"

namespace {

class DemoConnectionHandler : public hubclient::ConnectionEventHandler {
 public:
  bool NotifyConnected(const std::string& address) override {
    std::printf("signon_demo: hub %s answers again\n", address.c_str());
    return true;
  }
  bool NotifyDisconnected(const std::string& address) override {
    std::printf("signon_demo: hub %s lost\n", address.c_str());
    return true;
  }
  bool NotifyReloginFailed(int code) override {
    std::printf("signon_demo: re-login refused (%d)\n", code);
    return true;
  }
};

// A demo member for every login name, and the choice of organisation
// accepted, on the stand-in account service.
bool seedStandin(const std::string& hub) {
  standin::ControlClient control(hub);
  const authserver::searchUserNoRsp member =
      standin_demo::memberAnswer("demo", "演示用户",
                                 {{"C100", "测绘一院", "航测部"},
                                  {"C200", "数据中心", "处理组"},
                                  {"RX000000", "平台", "运维"}});
  authserver::setCurrentOrgRsp chosen;
  chosen.set_result(0);
  return control.Respond("authserver.UserService.searchUserNo", member) >= 0 &&
         control.Respond("authserver.UserService.setCurrentOrg", chosen) >= 0;
}

// SIGINT and SIGTERM close the dialog, so that the demo logs out, stops the
// hub client and removes its SessionBlock as on a normal end.
int g_signalPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  (void)!::write(g_signalPipe[1], &byte, 1);
}

void closeOnStopSignals(QApplication* app) {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char byte;
    (void)!::read(g_signalPipe[0], &byte, 1);
    QApplication::closeAllWindows();
  });
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  dvcommon::installLocalCodePageInQt();
  closeOnStopSignals(&app);

  std::string hub = "127.0.0.1:12321";
  int flags = 3;
  bool autoOrg = false;
  bool chooseHalvo = false;
  bool seed = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == "--hub" && i + 1 < args.size()) {
      hub = args[++i].toStdString();
    } else if (a == "--flags" && i + 1 < args.size()) {
      flags = args[++i].toInt();
    } else if (a == "--auto-org") {
      autoOrg = true;
    } else if (a == "--choose-halvo") {
      chooseHalvo = true;
    } else if (a == "--seed-standin") {
      seed = true;
    } else {
      std::fprintf(stderr,
                   "usage: signon_demo [--hub ip:port] [--flags n] [--auto-org] [--choose-halvo] "
                   "[--seed-standin]\n");
      return 2;
    }
  }

  if (seed && !seedStandin(hub)) {
    std::fprintf(stderr, "signon_demo: the stand-in at %s took no demo member\n", hub.c_str());
    return 1;
  }

  // The desktop's connection: the hub client, then its channel to the
  // permit and member managers.
  if (!hubclient::StartHubClient(
          hub, boost::shared_ptr<hubclient::ConnectionEventHandler>(new DemoConnectionHandler))) {
    ThisMessageBox box(QStringLiteral("网络异常！(Error:100)"), nullptr);
    box.exec();
    return 1;
  }
  CPermitMgr::GetSinglePton()->initPermitMgr(hubclient::GetCurrentChannel());
  CMemberMgr::GetSinglePton()->initMemberMgr(hubclient::GetCurrentChannel());

  QTemporaryDir lookFolder;
  QString skin;
  QString icon;
  signon_demo::drawLook(lookFolder.path(), &skin, &icon);

  CSignonMgr* mgr = CSignonMgr::GetSinglePton();
  const std::string host = hub.substr(0, hub.rfind(':'));
  mgr->initUISetting(icon, QStringLiteral("Kelmora 云桌面"), skin, autoOrg, chooseHalvo);
  mgr->setElementFlag(flags);
  mgr->initSignonMgr(QString(), QString::fromStdString(host + ":12324"), 1, QStringLiteral("demo"));

  const int result = mgr->execLoginWidget();
  std::printf("signon_demo: the login dialog answered %d\n", result);
  if (result == 1) {
    const CtrUserInfo& info = mgr->getUserInfo();
    std::printf("signon_demo: signed on as %s (%s), organisation %s (%s)\n",
                dvcommon::toLocalString(info.user.name).c_str(),
                dvcommon::toLocalString(info.user.id).c_str(),
                dvcommon::toLocalString(info.curCompany.name).c_str(),
                dvcommon::toLocalString(info.curCompany.id).c_str());
    sessionblock::SessionData block;
    if (sessionblock::readSessionBlock(::getpid(), &block))
      std::printf("signon_demo: SessionBlock %s: update %s, user %s, token %s, auto-update %d\n",
                  sessionblock::blockName(::getpid()).c_str(), block.updateAddress.c_str(),
                  block.userId.c_str(), dvcommon::maskSecret(block.token).c_str(),
                  block.autoUpdate);
  }
  mgr->userLogout();
  hubclient::EndHubClient();
  return 0;
}
