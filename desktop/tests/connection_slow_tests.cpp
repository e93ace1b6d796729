// The title bar while the hub goes away and comes back, in real time (the hub
// client beats at least every 10 s): the stand-in servers at
// 127.0.0.27:12321 are ended and started again; the title bar shows
// "网络异常,正尝试重连" with the login button disabled, then the member's name
// again; a hub that forgot the login and refuses the re-login makes it show
// "当前用户离线" and log out.
#include <gtest/gtest.h>

#include "UserManageService.pb.h"
#include "app/KelmoraNet.h"
#include "app/TitleBar.h"
#include "desk_test_support.h"
#include "hubserver_service.pb.h"
#include "service/AppStoreService.h"
#include "testsupport/gui.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(27));

// The appliance's user, with a heartbeat every 10 s.
void setUpAccounts(standin::ControlClient& control) {
  ASSERT_GE(
      control.Respond(desktest::kGetBoxUser, desktest::boxUser("box-user", "设备用户", "box-pw")),
      0);
  authserver::searchUserNoRsp member;
  member.set_result(0);
  member.mutable_user()->set_uid("box-user");
  member.mutable_user()->set_name("设备用户");
  ASSERT_GE(control.Respond(desktest::kSearchUserNo, member), 0);
  hubserver::LoginRsp login;
  login.set_result(0);
  login.set_token("tok-heartbeat-10");
  login.set_heartbeatinterval(10);
  ASSERT_GE(control.Respond(desktest::kLogin, login), 0);
}

TEST(ConnectionLoss, TheTitleBarFollowsTheHubAwayAndBackAndARefusedReloginLogsOut) {
  desktest::StandinSite& site = desktest::SiteEnvironment::site();
  setUpAccounts(site.control());
  desktest::chooseSite(site.host(), kApplianceSite);
  KelmoraNet window(nullptr);
  window.show();
  TitleBar& bar = *window.titleBar();
  QTest::mouseClick(&bar.loginButton(), Qt::LeftButton);
  ASSERT_TRUE(bar.isLoggedIn());
  const QString signedOn = QStringLiteral("当前用户: 设备用户");
  EXPECT_EQ(bar.userLabel().text(), signedOn);

  site.process().Stop();
  EXPECT_TRUE(
      waitFor([&] { return bar.userLabel().text() == QStringLiteral("网络异常,正尝试重连"); }));
  EXPECT_FALSE(bar.loginButton().isEnabled());
  ASSERT_TRUE(site.process().Restart());
  EXPECT_TRUE(waitFor([&] { return bar.userLabel().text() == signedOn; }))
      << bar.userLabel().text().toStdString();
  EXPECT_TRUE(bar.loginButton().isEnabled());
  EXPECT_TRUE(bar.isLoggedIn());

  // The hub forgets the login and refuses the re-login with its token.
  hubserver::HeartBeatResponse unknown;
  unknown.set_result(1);
  hubserver::ReLoginRsp refused;
  refused.set_result(1);
  ASSERT_GE(site.control().Respond(desktest::kReLogin, refused), 0);
  ASSERT_GE(site.control().Respond(desktest::kHeartBeat, unknown), 0);
  EXPECT_TRUE(waitFor([&] { return bar.userLabel().text() == QStringLiteral("当前用户离线"); }))
      << bar.userLabel().text().toStdString();
  EXPECT_TRUE(bar.loginButton().isEnabled());
  EXPECT_EQ(bar.loginButton().text(), QStringLiteral("登录"));
  EXPECT_FALSE(bar.isLoggedIn());
  EXPECT_FALSE(AppStoreService::instance().isLoggedIn());
  AppStoreService::instance().end();
}

}  // namespace
