// The title bar in the main window against the stand-in servers at
// 127.0.0.25:12321, tried as a user would: the sign-on dialog, the appliance
// site, logging out, the member-information entry, the notices of the
// banner; and a first connection that fails. Screenshots of the title bar
// online, offline and signed on, and of the banner.
#include <sys/stat.h>

#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <gtest/gtest.h>

#include <chrono>

#include "UserManageService.pb.h"
#include "app/KelmoraNet.h"
#include "app/MemberInfoPage.h"
#include "app/NoticeBanner.h"
#include "app/TitleBar.h"
#include "core/StackPage.h"
#include "demo_member.h"
#include "desk_test_support.h"
#include "dvcommon/Clock.h"
#include "dvcommon/Spawn.h"
#include "hubserver_service.pb.h"
#include "kelmoradesk.pb.h"
#include "service/AppStoreService.h"
#include "signon/CLoginWidget.h"
#include "signon/CSignonMgr.h"
#include "testsupport/gui.h"
#include "ui/FramelessDlg.h"

using namespace desk;
using namespace testsupport::gui;

namespace {

auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(25));

const QString kUser = QStringLiteral("当前用户: ");

template <typename T>
T* child(QWidget* parent, const char* name) {
  return parent ? parent->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

class TitleBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().Clear();
    control().Calls(std::string(), true);
    const authserver::searchUserNoRsp member =
        standin_demo::memberAnswer("u-100", "新用户", {{"C1", "测绘院", "航测"}});
    ASSERT_GE(control().Respond(desktest::kSearchUserNo, member), 0);
    authserver::setCurrentOrgRsp chosen;
    chosen.set_result(0);
    ASSERT_GE(control().Respond(desktest::kSetCurrentOrg, chosen), 0);
  }
  void TearDown() override {
    window.reset();
    AppStoreService::instance().end();
  }

  void openWindow(int siteKind = kCloudSite) {
    desktest::chooseSite(site().host(), siteKind);
    window = std::make_unique<KelmoraNet>(nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), testsupport::kEventWaitMs));
  }
  TitleBar& bar() { return *window->titleBar(); }

  // Presses "登录" and signs on in the sign-on dialog as a user would;
  // returns the dialog's title.
  QString signOnThroughDialog(const char* user, const char* password) {
    QString title;
    ModalAnswerer signOn([&](QWidget* dialog) {
      if (auto* label = child<QLabel>(dialog, "titleLabel")) title = label->text();
      child<QLineEdit>(dialog, "userEdit")->setText(QString::fromUtf8(user));
      child<QLineEdit>(dialog, "passwordEdit")->setText(QString::fromUtf8(password));
      QTest::mouseClick(child<QPushButton>(dialog, "loginButton"), Qt::LeftButton);
      // The chooser picks the organisation by itself unless config.db says
      // otherwise; then "进入" enters. Its own entry, queued as it shows,
      // comes first, as it does before any person could press the button.
      QPushButton* enter = nullptr;
      waitFor([&] {
        QCoreApplication::sendPostedEvents();
        enter = child<QPushButton>(dialog, "enterButton");
        return !dialog->isVisible() || (enter && enter->isVisible());
      });
      if (dialog->isVisible() && enter) QTest::mouseClick(enter, Qt::LeftButton);
    });
    QTest::mouseClick(&bar().loginButton(), Qt::LeftButton);
    EXPECT_TRUE(signOn.answered());
    return title;
  }
  static desktest::StandinSite& site() { return desktest::SiteEnvironment::site(); }
  static standin::ControlClient& control() { return site().control(); }

  std::unique_ptr<KelmoraNet> window;
};

// The navigations that a web page asks for, none of them made.
class NavigationRecorder : public QWebPage {
 public:
  QList<QUrl> asked;

 protected:
  bool acceptNavigationRequest(QWebFrame*, const QNetworkRequest& request,
                               NavigationType) override {
    if (request.url().isLocalFile()) return true;
    asked << request.url();
    return false;
  }
};

// First in the binary: the service object keeps the member of the last
// sign-on across logouts, so "before any sign-on" is only before the first.
// The browser is handed a local page readable by the user alone, never the
// address with the password (an argument vector that every local user may
// read); the page asks for that address itself, and goes after a while and
// with the window.
TEST_F(TitleBarTest,
       TheMemberInformationEntryHandsItsPageToTheBrowserWithoutThePasswordOnlyAfterASignOn) {
  QTemporaryDir runtime;  // the session's runtime folder, the page's folder
  ASSERT_TRUE(runtime.isValid());
  const desktest::ScopedEnvironment runtimeVariable("XDG_RUNTIME_DIR",
                                                    QFile::encodeName(runtime.path()));
  desktest::UrlRecorder browser;
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
  ASSERT_GE(control().Respond(desktest::kGetBoxUser, desktest::boxUser("box user", "x", "p&w d=1")),
            0);
  openWindow(kApplianceSite);
  window->userInfo_st();
  EXPECT_TRUE(browser.opened.isEmpty());
  QTest::mouseClick(&bar().loginButton(), Qt::LeftButton);
  ASSERT_TRUE(bar().isLoggedIn());
  EXPECT_EQ(bar().menu()->actions().at(0)->text(), QStringLiteral("个人信息"));
  EXPECT_EQ(bar().menu()->actions().at(1)->text(), QStringLiteral("系统配置"));
  EXPECT_EQ(bar().menu()->actions().at(2)->text(), QStringLiteral("关于"));

  dvcommon::FakeClock fakeClock;  // the time the page stays
  dvcommon::ScopedClock onIt(&fakeClock);
  bar().menu()->actions().at(0)->trigger();  // "个人信息"
  ASSERT_EQ(browser.opened.size(), 1);
  const QUrl opened = browser.opened[0];
  ASSERT_TRUE(opened.isLocalFile()) << opened.toString().toStdString();
  const QString page = opened.toLocalFile();
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(page).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(page).path()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  // What the page asks for, opened as a browser opens it.
  QWebView view;
  auto* recorder = new NavigationRecorder;
  view.setPage(recorder);
  view.load(opened);
  ASSERT_TRUE(waitFor([&] { return !recorder->asked.isEmpty(); }));
  EXPECT_EQ(recorder->asked[0].toString(QUrl::FullyEncoded),
            "http://" + site().host() +
                ":8090/schola/user_findUserInfoByApp.action?userName=u-100&password=p%26w+d%3D1");

  fakeClock.advance(MemberInfoPages::kKeepPage - std::chrono::seconds(1));
  QApplication::processEvents();
  EXPECT_TRUE(QFile::exists(page));
  fakeClock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(waitFor([&] { return !QFile::exists(page); }));
  window->userInfo_st();
  ASSERT_EQ(browser.opened.size(), 2);
  EXPECT_TRUE(QFile::exists(browser.opened[1].toLocalFile()));
  window.reset();
  EXPECT_FALSE(QFile::exists(browser.opened[1].toLocalFile()));
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

// Without a folder that only this user can reach (no runtime folder, a home
// folder that others may write to) the page, which holds the password, is
// not written: "个人信息" says so in the desktop's box, and nothing goes to
// the browser.
TEST_F(TitleBarTest, WithoutAPrivateFolderTheMemberInformationEntrySaysItCannotOpenThePage) {
  desktest::UrlRecorder browser;
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &browser, "open");
  ASSERT_GE(control().Respond(desktest::kGetBoxUser, desktest::boxUser("box user", "x", "pw")), 0);
  openWindow(kApplianceSite);
  QTest::mouseClick(&bar().loginButton(), Qt::LeftButton);
  ASSERT_TRUE(bar().isLoggedIn());
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ::chmod(QFile::encodeName(home.path()).constData(), 0777);
  const desktest::ScopedEnvironment homeVariable("HOME", QFile::encodeName(home.path()));
  const desktest::ScopedEnvironment noRuntime("XDG_RUNTIME_DIR", std::nullopt);

  QString text;
  ModalAnswerer answer([&](QWidget* w) {
    if (auto* box = qobject_cast<PopMessageBox*>(w)) {
      text = box->textLabel()->text();
      desktest::saveScreenshot(box, "desktop_member_page_refused");
      QTest::mouseClick(box->okButton(), Qt::LeftButton);
    }
  });
  bar().menu()->actions().at(0)->trigger();  // "个人信息"
  EXPECT_TRUE(answer.answered());
  EXPECT_FALSE(answer.timedOut());
  EXPECT_EQ(text, QStringLiteral("无法打开个人信息：\n没有只属于当前用户的文件夹来存放该页面！"));
  EXPECT_TRUE(browser.opened.isEmpty());
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

TEST_F(TitleBarTest, ANewUserSignsOnThroughTheDialogAndLogsOut) {
  openWindow();
  EXPECT_EQ(bar().loginButton().text(), QStringLiteral("登录"));
  EXPECT_TRUE(bar().loginButton().isEnabled());
  EXPECT_TRUE(desktest::saveScreenshot(window->titleBar(), "desktop_titlebar_online"));
  // On the discover page, which the sign-on loads again, once.
  window->showPage(KelmoraNet::kDiscoverPage);
  auto* discover = window->page(KelmoraNet::kDiscoverPage)->findChild<QWebView*>();
  ASSERT_NE(discover, nullptr);
  QSignalSpy loads(discover, &QWebView::loadStarted);
  EXPECT_EQ(signOnThroughDialog("newuser", "pw-1"), QStringLiteral("用户登录"));
  EXPECT_EQ(loads.count(), 1);
  // Not the built-in default host: the dialog's other register and reset
  // forms.
  EXPECT_EQ(CSignonMgr::GetSinglePton()->getElementFlag(), 7);
  EXPECT_TRUE(bar().isLoggedIn());
  EXPECT_TRUE(AppStoreService::instance().isLoggedIn());
  EXPECT_EQ(bar().loginButton().text(), QStringLiteral("登出"));
  EXPECT_EQ(bar().userLabel().text(), kUser + QStringLiteral("新用户"));
  EXPECT_TRUE(desktest::saveScreenshot(window->titleBar(), "desktop_titlebar_signed_on"));
  const auto logins = control().Requests(desktest::kLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].username(), "newuser");

  QTest::mouseClick(&bar().loginButton(), Qt::LeftButton);
  EXPECT_FALSE(bar().isLoggedIn());
  EXPECT_FALSE(AppStoreService::instance().isLoggedIn());
  EXPECT_EQ(bar().loginButton().text(), QStringLiteral("登录"));
  EXPECT_TRUE(bar().userLabel().text().isEmpty());
  EXPECT_EQ(control().Calls(desktest::kLogout).size(), 1u);
}

// scripts/run's demo member: the account made by standin_seed_desktop signs
// on through the dialog with the password of the run.
TEST_F(TitleBarTest, TheDemoAccountOfARunSignsOnWithItsPassword) {
  control().Clear();
  dvcommon::SpawnOptions seed;
  seed.argv = {qEnvironmentVariable("KELMORA_BIN_DIR").toStdString() + "/standin_seed_desktop",
               site().host().toStdString() + ":12321", "demo", "Run-Pw-42"};
  const auto status = dvcommon::waitExit(dvcommon::spawnProcess(seed), testsupport::kEventWait);
  ASSERT_TRUE(status && status->exited && status->code == 0);
  openWindow();
  signOnThroughDialog("demo", "Run-Pw-42");
  EXPECT_TRUE(bar().isLoggedIn());
  EXPECT_EQ(bar().userLabel().text(), kUser + QStringLiteral("演示用户"));
}

TEST_F(TitleBarTest, AnApplianceSiteSignsTheApplianceUserOnWithoutADialog) {
  ASSERT_GE(control().Respond(desktest::kGetBoxUser,
                              desktest::boxUser("box-user", "设备用户", "box-pw", "C5", "院")),
            0);
  openWindow(kApplianceSite);
  QTest::mouseClick(&bar().loginButton(), Qt::LeftButton);
  EXPECT_EQ(CSignonMgr::GetSinglePton()->loginWidget() &&
                CSignonMgr::GetSinglePton()->loginWidget()->isVisible(),
            false);
  EXPECT_TRUE(bar().isLoggedIn());
  EXPECT_EQ(bar().userLabel().text(), kUser + QStringLiteral("新用户"));
  const auto logins = control().Requests(desktest::kLogin);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].username(), "box-user");
  const auto orgs = control().Requests(desktest::kSetCurrentOrg);
  ASSERT_FALSE(orgs.empty());
  EXPECT_EQ(orgs.back().uid(), "box-user");
  EXPECT_EQ(orgs.back().currentorg(), "C5");
}

TEST_F(TitleBarTest, TheBannerShowsTheNoticesThatItsThreadFetched) {
  kelmoradesk::Notifaction notices;
  notices.add_notify("今晚系统维护");
  notices.mutable_return_()->set_result(0);
  ASSERT_GE(control().Respond(desktest::kGetNotification, notices), 0);
  openWindow();
  AdBroad* board = window->banner()->board();
  // The first tick of all banners fetches at once; a later banner waits for
  // the tick count's next multiple of 1200.
  if (AdBroad::tickCount() % 1200 != 0) {
    board->setText(QStringLiteral("等待"));
    while (AdBroad::tickCount() % 1200 != 0) board->scroll_st();
  }
  EXPECT_TRUE(waitFor([&] { return board->text() == QStringLiteral("今晚系统维护        "); }))
      << board->text().toStdString();
  EXPECT_TRUE(desktest::saveScreenshot(window->banner(), "desktop_banner"));
}

// A hub that cannot be reached: the box and the label say so, the login
// button is disabled, the store calls give nothing, and the connection is
// told once.
TEST(FirstConnection, AHubThatCannotBeReachedLeavesTheDesktopOffline) {
  QSignalSpy changed(&AppStoreService::instance(), &AppStoreService::hubclientChanged);
  desktest::chooseSite(QStringLiteral("127.0.0.254"));
  QString boxText;
  ModalAnswerer box([&](QWidget* w) {
    if (auto* pop = qobject_cast<PopMessageBox*>(w)) boxText = pop->textLabel()->text();
    QTest::mouseClick(qobject_cast<PopMessageBox*>(w)->okButton(), Qt::LeftButton);
  });
  KelmoraNet window(nullptr);
  EXPECT_EQ(boxText, QStringLiteral("网络异常！(Error:100)"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(window.titleBar()->userLabel().text(), QStringLiteral("网络异常！(Error:100)"));
  EXPECT_FALSE(window.titleBar()->loginButton().isEnabled());
  EXPECT_TRUE(AppStoreService::instance().getAllApp().isEmpty());
  EXPECT_EQ(AppStoreService::instance().getNotification(), "");
  // As the user then sees it, on screen.
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testsupport::kEventWaitMs));
  // The texts stay white on the blue bar, also when the box was shown while
  // the bar was being built.
  EXPECT_EQ(window.titleBar()->userLabel().palette().color(QPalette::WindowText),
            QColor(Qt::white));
  EXPECT_TRUE(desktest::saveScreenshot(window.titleBar(), "desktop_titlebar_offline"));
  AppStoreService::instance().end();
}

}  // namespace
