// signon_screenshots <folder>: renders the login dialog, its chooser page
// and popup, and the register, reset-password and phone-binding dialogs into
// PNG files in <folder> (offscreen unless QT_QPA_PLATFORM says otherwise),
// each on a light grey ground so that the translucent shadows show, and the
// login dialog once more on the whole screen, at the place it shows. The
// chooser is reached by a real login against a stand-in hub, account and
// permit service. Fails when the stand-in does not start, the login fails or
// a picture cannot be written.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "UserManageService.pb.h"
#include "demo_look.h"
#include "hubclient/hubclient.h"
#include "membermgr/CMemberMgr.h"
#include "permitmgr/CPermitMgr.h"
#include "signon/CLoginWidget.h"
#include "signon/COrgSetWidget.h"
#include "signon/CSignonMgr.h"
#include "signon/PhBindWgt.h"
#include "signon/RegisterWidget.h"
#include "signon/ResetWidget.h"
#include "standin/process.h"
#include "testsupport/screenshots.h"

namespace {

testsupport::ScreenshotWriter g_shots("signon_screenshots");

using testsupport::Settle;

authserver::searchUserNoRsp member() {
  authserver::searchUserNoRsp rsp;
  rsp.set_result(0);
  authserver::UserUnit* user = rsp.mutable_user();
  user->set_uid("13800000000");
  user->set_name("演示用户");
  user->mutable_curcom()->set_companyid("C100");
  user->mutable_curcom()->set_company("测绘一院");
  const char* orgs[][2] = {{"C100", "测绘一院"}, {"C200", "数据中心"}, {"C300", "航测二队"}};
  for (const auto& o : orgs) {
    authserver::orgInfo* org = user->add_orgs();
    org->mutable_comu()->set_companyid(o[0]);
    org->mutable_comu()->set_company(o[1]);
    org->mutable_depu()->set_departmentid("D1");
    org->mutable_depu()->set_department("生产部");
    org->set_orgtype(1);
    org->set_title("工程师");
  }
  return rsp;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: signon_screenshots <folder>\n");
    return 2;
  }
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  if (!g_shots.open(QString::fromLocal8Bit(argv[1]))) return 1;
  // The remembered password of the shot is sealed with a key of this folder.
  qputenv("KELMORA_LOGIN_KEY_FILE", QDir::current().filePath("login.key").toLocal8Bit());

  standin::StandinProcess standin({"hub", "account", "permit"});
  if (!standin.Start()) {
    std::fprintf(stderr, "signon_screenshots: the stand-in did not start\n");
    return 1;
  }
  standin.control().Respond("authserver.UserService.searchUserNo", member());
  authserver::setCurrentOrgRsp accepted;
  accepted.set_result(0);
  standin.control().Respond("authserver.UserService.setCurrentOrg", accepted);
  if (!hubclient::StartHubClient(standin.address(),
                                 boost::shared_ptr<hubclient::ConnectionEventHandler>())) {
    std::fprintf(stderr, "signon_screenshots: the hub client did not start\n");
    return 1;
  }
  CPermitMgr::GetSinglePton()->initPermitMgr(hubclient::GetCurrentChannel());
  CMemberMgr::GetSinglePton()->initMemberMgr(hubclient::GetCurrentChannel());

  QString skin;
  QString icon;
  signon_demo::drawLook(QDir::currentPath(), &skin, &icon);
  CSignonMgr* mgr = CSignonMgr::GetSinglePton();
  mgr->initUISetting(icon, QStringLiteral("Kelmora 云桌面"), skin, false, true);
  mgr->setElementFlag(3);
  mgr->initSignonMgr(QString(), QStringLiteral("127.0.0.1:12324"), 1, QStringLiteral("shots"));
  QMap<QString, QList<HalvoInfo>> halvos;
  halvos["C100"] = {HalvoInfo{DvCommonName(0, "", ""), DvCommonName(-1, "集群一", "H1")}};
  mgr->setHalvoData(halvos);

  {
    CLoginWidget login(nullptr);
    // Shown first: the show puts the last user into the form.
    login.show();
    Settle();
    login.findChild<QLineEdit*>("userEdit")->setText("13800000000");
    login.findChild<QLineEdit*>("passwordEdit")->setText("secret-pw");
    login.findChild<QCheckBox*>("rememberBox")->setChecked(true);
    g_shots.save(&login, "login.png");
    g_shots.saveOnScreen(&login, "login_on_screen.png");
    login.accept();
    Settle();
    if (!login.chooserPage() || !login.chooserPage()->isVisible()) {
      std::fprintf(stderr, "signon_screenshots: the login did not reach the chooser\n");
      g_shots.fail();
    }
    g_shots.save(&login, "chooser.png");

    COrgSetWidget popup(nullptr, false);
    popup.setCurrId("C100");
    g_shots.save(&popup, "org_popup.png");

    RegisterWidget reg(&login);
    g_shots.save(&reg, "register.png");
    ResetWidget reset(&login);
    g_shots.save(&reset, "reset.png");
    mgr->setElementFlag(7);
    RegisterWidget regShort(&login);
    regShort.setFixedSize(379, 300);
    g_shots.save(&regShort, "register_short.png");
    ResetWidget resetShort(&login);
    resetShort.setFixedSize(379, 300);
    g_shots.save(&resetShort, "reset_short.png");
    mgr->setElementFlag(3);
    PhBindWgt bind("13800000000", &login);
    g_shots.save(&bind, "phone_binding.png");
  }

  mgr->userLogout();
  CPermitMgr::GetSinglePton()->releasePermitMgr();
  CMemberMgr::GetSinglePton()->releaseMemberMgr();
  hubclient::EndHubClient();
  standin.Stop();
  return g_shots.ok() ? 0 : 1;
}
