// signon_screenshots <folder>: renders the login dialog, its chooser page
// and popup, and the register, reset-password and phone-binding dialogs into
// PNG files in <folder> (offscreen unless QT_QPA_PLATFORM says otherwise),
// each on a light grey ground so that the translucent shadows show. The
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

namespace {

QDir g_out;
bool g_ok = true;

void settle(int ms = 80) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void save(QWidget* widget, const char* name) {
  widget->show();
  settle();
  const QPixmap shot = widget->grab();
  QImage image(shot.size() + QSize(24, 24), QImage::Format_ARGB32);
  image.fill(QColor(233, 236, 239));
  QPainter painter(&image);
  painter.drawPixmap(12, 12, shot);
  painter.end();
  const QString path = g_out.filePath(QString::fromLatin1(name));
  if (!image.save(path)) {
    std::fprintf(stderr, "signon_screenshots: cannot write %s\n", qPrintable(path));
    g_ok = false;
    return;
  }
  std::printf("%s\n", qPrintable(path));
}

// The skin banner and the title-bar icon a host would hand over.
void drawLook(QString* skin, QString* icon) {
  QImage banner(379, 120, QImage::Format_ARGB32);
  QPainter p(&banner);
  QLinearGradient g(0, 0, 379, 120);
  g.setColorAt(0, QColor(22, 78, 140));
  g.setColorAt(1, QColor(40, 140, 200));
  p.fillRect(banner.rect(), g);
  p.setPen(QColor(255, 255, 255, 60));
  for (int x = -120; x < 379; x += 24) p.drawLine(x, 120, x + 120, 0);
  p.end();
  *skin = QDir::current().filePath("skin.png");
  banner.save(*skin);
  QImage mark(20, 20, QImage::Format_ARGB32);
  mark.fill(Qt::transparent);
  QPainter m(&mark);
  m.setRenderHint(QPainter::Antialiasing);
  m.setPen(Qt::NoPen);
  m.setBrush(Qt::white);
  m.drawEllipse(2, 2, 16, 16);
  m.setBrush(QColor(30, 110, 180));
  m.drawEllipse(6, 6, 8, 8);
  m.end();
  *icon = QDir::current().filePath("icon.png");
  mark.save(*icon);
}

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
  g_out = QDir(QString::fromLocal8Bit(argv[1]));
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
  if (!hubclient::StartHubClient(standin.address(), boost::shared_ptr<hubclient::ConnectionEventHandler>())) {
    std::fprintf(stderr, "signon_screenshots: the hub client did not start\n");
    return 1;
  }
  CPermitMgr::GetSinglePton()->initPermitMgr(hubclient::GetCurrentChannel());
  CMemberMgr::GetSinglePton()->initMemberMgr(hubclient::GetCurrentChannel());

  QString skin;
  QString icon;
  drawLook(&skin, &icon);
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
    settle();
    login.findChild<QLineEdit*>("userEdit")->setText("13800000000");
    login.findChild<QLineEdit*>("passwordEdit")->setText("secret-pw");
    login.findChild<QCheckBox*>("rememberBox")->setChecked(true);
    save(&login, "login.png");
    login.accept();
    settle();
    if (!login.chooserPage() || !login.chooserPage()->isVisible()) {
      std::fprintf(stderr, "signon_screenshots: the login did not reach the chooser\n");
      g_ok = false;
    }
    save(&login, "chooser.png");

    COrgSetWidget popup(nullptr, false);
    popup.setCurrId("C100");
    save(&popup, "org_popup.png");

    RegisterWidget reg(&login);
    save(&reg, "register.png");
    ResetWidget reset(&login);
    save(&reset, "reset.png");
    mgr->setElementFlag(7);
    RegisterWidget regShort(&login);
    regShort.setFixedSize(379, 300);
    save(&regShort, "register_short.png");
    ResetWidget resetShort(&login);
    resetShort.setFixedSize(379, 300);
    save(&resetShort, "reset_short.png");
    mgr->setElementFlag(3);
    PhBindWgt bind("13800000000", &login);
    save(&bind, "phone_binding.png");
  }

  mgr->userLogout();
  CPermitMgr::GetSinglePton()->releasePermitMgr();
  CMemberMgr::GetSinglePton()->releaseMemberMgr();
  hubclient::EndHubClient();
  standin.Stop();
  return g_ok ? 0 : 1;
}
