// A remembered user marked for automatic login, in a process of its own
// (config.db's remembered users are read once per run), against the stand-in
// servers at 127.0.0.26:12321: a refused login still asks for the member and
// shows no waiting box; an accepted one shows the member before the main
// window is on screen, after the version check's waiting box.
#include <QFile>

#include <gtest/gtest.h>

#include "UserManageService.pb.h"
#include "app/KelmoraNet.h"
#include "app/TitleBar.h"
#include "core/WaitingSpinner.h"
#include "desk_test_support.h"
#include "hubserver_service.pb.h"
#include "service/AppStoreService.h"

using namespace desk;

namespace {

class RememberedUser : public desktest::SiteEnvironment {
 public:
  RememberedUser() : SiteEnvironment(26) {}
  void SetUp() override {
    SiteEnvironment::SetUp();
    // The remembered user, as a file made elsewhere holds it.
    LocalConfigDb& db = LocalConfigDb::instance();
    db.setConfigInt("autoupdate", 2);
    desktest::exec(
        "create table if not exists usertable (name text unique, pswd text, autologin int);"
        "insert or replace into usertable values('auto', 'a''pw', 1);"
        "insert or replace into configtable values('recname', 'auto');");
  }
};
auto* const kSite = ::testing::AddGlobalTestEnvironment(new RememberedUser);

TEST(RememberedUserTest, SignsOnBeforeTheWindowShowsAndAFailureStillAsksForTheMember) {
  standin::ControlClient& control = desktest::SiteEnvironment::site().control();
  authserver::searchUserNoRsp member;
  member.set_result(0);
  member.mutable_user()->set_uid("u-auto");
  member.mutable_user()->set_name("自动用户");
  ASSERT_GE(control.Respond(desktest::kSearchUserNo, member), 0);
  hubserver::LoginRsp refused;
  refused.set_result(2);
  ASSERT_GE(control.Respond(desktest::kLogin, refused, {}, 1), 0);
  {
    KelmoraNet window(nullptr);
    EXPECT_FALSE(window.titleBar()->isLoggedIn());
    EXPECT_EQ(window.titleBar()->loginButton().text(), QStringLiteral("登录"));
    EXPECT_EQ(AppStoreService::instance().waitingBox(), nullptr);
    const auto asked = control.Requests(desktest::kSearchUserNo);
    EXPECT_EQ(asked.size(), 1u);
  }
  AppStoreService::instance().end();
  control.Calls(std::string(), true);

  KelmoraNet window(nullptr);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(window.titleBar()->isLoggedIn());
  EXPECT_EQ(window.titleBar()->loginButton().text(), QStringLiteral("登出"));
  EXPECT_EQ(window.titleBar()->userLabel().text(), QStringLiteral("当前用户: 自动用户"));
  ASSERT_NE(AppStoreService::instance().waitingBox(), nullptr);
  EXPECT_FALSE(AppStoreService::instance().waitingBox()->isVisible());
  const auto logins = control.Requests(desktest::kLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].username(), "auto");
  EXPECT_EQ(logins[0].password(), "a'pw");
  // After the login the desktop asks for the member by the member's id.
  const auto asked = control.Requests(desktest::kSearchUserNo);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].no(), "u-auto");
  EXPECT_EQ(AppStoreService::instance().memberId(), "u-auto");
  // The traces of both sign-ons name the user, never the password.
  QFile log(QStringLiteral("QtLog.txt"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray records = log.readAll();
  EXPECT_TRUE(records.contains("auto"));
  EXPECT_FALSE(records.contains("a'pw")) << records.constData();
  AppStoreService::instance().end();
}

}  // namespace
