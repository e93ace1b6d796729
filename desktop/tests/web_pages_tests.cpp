// The discover and forum pages in QtWebKit on a private X server. The hub of
// a cloud site runs at 127.0.0.41:12321 and that of an appliance site at
// 127.0.0.42:12321; the HTTP stand-in (a real process) is the pages' HTTP
// proxy, so that it answers for every host and port the pages ask for and
// records each request as it was sent.
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include <gtest/gtest.h>

#include "desk_test_support.h"
#include "downloads/DownloadWgt.h"
#include "service/AppStoreService.h"
#include "signon/CSignonMgr.h"
#include "standin/http.h"
#include "testsupport/gui.h"
#include "ui/FramelessDlg.h"
#include "web/DiscoverWgt.h"

using namespace desk;
using kelmora::standin::HttpRequest;
using kelmora::standin::HttpResponse;

namespace {

// The cloud and appliance hubs sit on different loopback addresses so that both can listen on the
// same kHubPort at once; openPages hands one of these hosts to connectHub.
const QString kCloudHost = QStringLiteral("127.0.0.41");
const QString kApplianceHost = QStringLiteral("127.0.0.42");
// Must match the forumhost row that WebEnvironment::SetUp writes into configtable; the forum
// request targets expected below are built on this host.
const QString kForumHostName = QStringLiteral("forum.test");
// Used as the "path" condition of control().Respond, so a page given for one path reaches only the
// discover page or only the forum page.
const char kDiscoverPath[] = "/schola/user_deskLogin.action";
const char kForumPath[] = "/account/ajax/mylogin_process/";

// A page that counts its visits in the script object's cache.
const char kCountingPage[] =
    "<html><head><meta charset='utf-8'><title>loading</title></head><body><h1>发现</h1><script>"
    "var seen = obj_open_url.read_local_cache('visits');"
    "obj_open_url.save_local_cache('visits', seen + 'x');"
    "document.title = 'visits=' + seen;"
    "</script></body></html>";
// A page that tells whether the script object is there.
const char kProbePage[] =
    "<html><head><title>loading</title></head><body><script>"
    "document.title = typeof obj_open_url;</script></body></html>";

// Wraps the HTML as a 200 answer for control().Respond.
HttpResponse page(const char* html) { return standin::HttpAnswer(200, html); }

// The servers of the whole run and config.db naming the forum host.
class WebEnvironment : public desktest::FreshWorkFolder {
 public:
  // Runs once for the whole binary, as a global environment; FreshWorkFolder::SetUp comes first
  // because every relative path below and the configuration database live in that folder.
  void SetUp() override {
    FreshWorkFolder::SetUp();
    // The user's download folder (HOME is the test's own).
    QDir::home().mkpath(QStringLiteral("Downloads"));
    // Relative to the current folder, whose absolute path becomes http.root below, so the HTTP
    // process serves this file as /files/a.tar.gz.
    QDir().mkpath(QStringLiteral("http-root/files"));
    QFile file(QStringLiteral("http-root/files/a.tar.gz"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 300,000 bytes; the save test reads this file back and compares it byte for byte with what
    // the download wrote.
    file.write(QByteArray(300 * 1000, 'k'));
    file.close();
    // Touching the instance first creates the tables, without which the insert on the next line
    // has no configtable to write to.
    LocalConfigDb::instance();  // makes the tables
    desktest::exec("insert or replace into configtable values('forumhost', 'forum.test');");
    cloud.reset(
        new standin::StandinProcess(desktest::desktopServices(), {}, kCloudHost.toStdString()));
    appliance.reset(
        new standin::StandinProcess(desktest::desktopServices(), {}, kApplianceHost.toStdString()));
    // The HTTP process gets no fixed host or port; its port is only known after Start, by asking
    // it.
    http.reset(new standin::StandinProcess(
        {"http"},
        {"--set",
         "http.root=" +
             QDir::current().absoluteFilePath(QStringLiteral("http-root")).toStdString()}));
    // Each Start must succeed before httpPort is asked for; a failed start ends SetUp early and
    // leaves httpPort at -1.
    ASSERT_TRUE(cloud->Start(kHubPort));
    ASSERT_TRUE(appliance->Start(kHubPort));
    ASSERT_TRUE(http->Start());
    httpPort = standin::AskHttpPorts(http->address()).port;
    ASSERT_GT(httpPort, 0);
  }
  // The store service ends before the hubs it may still be connected to are stopped.
  void TearDown() override {
    AppStoreService::instance().end();
    cloud.reset();
    appliance.reset();
    http.reset();
  }
  // Static so that WebPagesTest and its helpers reach the run's processes through the class;
  // httpPort stays -1 until SetUp has asked for it.
  static std::unique_ptr<standin::StandinProcess> cloud, appliance, http;
  static int httpPort;
};
std::unique_ptr<standin::StandinProcess> WebEnvironment::cloud, WebEnvironment::appliance,
    WebEnvironment::http;
int WebEnvironment::httpPort = -1;

auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

class WebPagesTest : public ::testing::Test {
 protected:
  // Clearing the recorded calls and answers makes requests() count only this test's requests;
  // disconnecting lets openPages connect again to either site.
  void SetUp() override {
    control().Clear();
    control().Calls(std::string(), true);
    AppStoreService::instance().disconnectHub();
  }

  // Every test reads and answers HTTP traffic through the HTTP process's control channel, not
  // through the hubs'.
  static standin::ControlClient& control() { return WebEnvironment::http->control(); }
  static std::vector<HttpRequest> requests() { return control().Requests(standin::kHttpRequest); }

  // Connects the desktop to the site and makes both pages, their requests
  // going through the HTTP stand-in.
  void openPages(const QString& host, int siteKind) {
    // The connection is made before the pages, which the tests then expect to follow that site's
    // kind and host.
    ASSERT_TRUE(AppStoreService::instance().connectHub(host, siteKind));
    for (int kind : {DiscoverWgt::kDiscover, DiscoverWgt::kForum}) {
      auto page = std::make_unique<DiscoverWgt>(kind, nullptr);
      page->view()->page()->networkAccessManager()->setProxy(QNetworkProxy(
          QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), WebEnvironment::httpPort));
      page->resize(900, 600);
      // The loop's order puts discover at pages[0] and forum at pages[1]; discover() and forum()
      // rely on it.
      pages.push_back(std::move(page));
    }
  }
  DiscoverWgt& discover() { return *pages[0]; }
  DiscoverWgt& forum() { return *pages[1]; }

  // Loads the page (as its first show or a reload does) and waits until it
  // has loaded; returns the page's title.
  static QString load(DiscoverWgt& page, const std::function<void()>& how) {
    // The spy exists before how() runs, so a loadFinished emitted during how() is already counted
    // and the wait is skipped.
    QSignalSpy finished(page.view(), &QWebView::loadFinished);
    how();
    EXPECT_TRUE(finished.count() > 0 || finished.wait(testsupport::kEventWaitMs));
    return page.view()->title();
  }

  std::vector<std::unique_ptr<DiscoverWgt>> pages;
};

// Each row traces one address: only the built-in default host gets port 8090, others get none; the
// user id is percent-encoded, a non-ASCII character as its UTF-8 bytes; the forum takes forumHost
// instead of host; an unknown kind, 7, gives an empty address.
TEST(WebPageAddress, FollowsTheHostAndEncodesTheUserId) {
  const QString forumHost = QStringLiteral("bbs.example");
  struct Case {
    int kind;
    QString host, user;
    const char* address;
  } cases[] = {
      {DiscoverWgt::kDiscover, QString::fromLatin1(kDefaultHost), QString(),
       "http://" KELMORA_DEFAULT_HOST ":8090/schola/user_deskLogin.action?userName="},
      {DiscoverWgt::kDiscover, QStringLiteral("hub.example"), QStringLiteral("u-100"),
       "http://hub.example/schola/user_deskLogin.action?userName=u-100"},
      {DiscoverWgt::kDiscover, QStringLiteral("10.0.0.7"), QStringLiteral("a b&c=d#e/测"),
       "http://10.0.0.7/schola/user_deskLogin.action?userName=a%20b%26c%3Dd%23e%2F%E6%B5%8B"},
      {DiscoverWgt::kForum, QStringLiteral("hub.example"), QStringLiteral("u 1"),
       "http://bbs.example/account/ajax/mylogin_process/?myuser=u%201"},
      {7, QStringLiteral("hub.example"), QStringLiteral("u"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiscoverWgt::pageAddress(c.kind, c.host, c.user, forumHost).toStdString(), c.address);
  }
}

TEST(SaveProposal, NumbersTheNameBeforeItsFirstDotWhileTheFileExists) {
  QDir folder(QDir::current().absoluteFilePath(QStringLiteral("proposals")));
  folder.removeRecursively();
  QDir().mkpath(folder.path());
  const QUrl url(QStringLiteral("http://h/files/a.tar.gz?token=1"));
  for (const char* expected : {"a.tar.gz", "a(1).tar.gz", "a(2).tar.gz"}) {
    const QString proposal = DiscoverWgt::proposedPath(folder.path(), url);
    EXPECT_EQ(proposal, folder.filePath(QString::fromLatin1(expected)));
    // Creating the proposed file makes the next round's proposal move on to the next number.
    QFile(proposal).open(QIODevice::WriteOnly);
  }
  // A name without a dot stays as it is; an address ending in "/" has no name and falls back to
  // "download".
  EXPECT_EQ(DiscoverWgt::proposedPath(folder.path(), QUrl(QStringLiteral("http://h/get"))),
            folder.filePath(QStringLiteral("get")));
  EXPECT_EQ(DiscoverWgt::proposedPath(folder.path(), QUrl(QStringLiteral("http://h/"))),
            folder.filePath(QStringLiteral("download")));
}

// On an appliance site each page shows its local picture and text in place of the web view, and no
// HTTP request is made at all.
TEST_F(WebPagesTest, AnApplianceSiteShowsTheQrPagesAndAsksTheWebForNothing) {
  openPages(kApplianceHost, kApplianceSite);
  for (DiscoverWgt* p : {&discover(), &forum()}) {
    p->show();
    EXPECT_TRUE(p->isLoaded());
    EXPECT_TRUE(p->localPage()->isVisible());
    EXPECT_FALSE(p->view()->isVisible());
    EXPECT_FALSE(p->localPage()->picture()->pixmap(Qt::ReturnByValue).isNull());
  }
  EXPECT_EQ(discover().localPage()->text()->text(), QStringLiteral("扫描上方二维码查找在线资源。"));
  EXPECT_EQ(forum().localPage()->text()->text(), QStringLiteral("扫描上方二维码让问答随时随地。"));
  // Also after a sign-on or a logout, and for an address that a page asks for.
  emit CSignonMgr::GetSinglePton()->reqLogin();
  emit CSignonMgr::GetSinglePton()->reqLogout1();
  discover().loadUrl(QStringLiteral("http://127.0.0.42/elsewhere"));
  // A fixed wait gives any request time to reach the HTTP process before the check that none did.
  QTest::qWait(500);
  EXPECT_TRUE(discover().localPage()->isVisible());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(
      desktest::saveScreenshot(&discover(), QStringLiteral("desktop_discover_appliance_site")));
}

// A cloud page loads only when first shown, so isLoaded is false until show.
TEST_F(WebPagesTest, CloudPagesLoadOnFirstShowAndAgainAfterASignOnOrLogout) {
  openPages(kCloudHost, kCloudSite);
  EXPECT_FALSE(discover().isLoaded());
  load(discover(), [&] { discover().show(); });
  load(forum(), [&] { forum().show(); });
  EXPECT_TRUE(discover().view()->isVisible());
  auto got = requests();
  // One request per page: discover, then forum.
  ASSERT_EQ(got.size(), 2u);
  // Not the built-in default host: the plain HTTP port; nobody signed on yet.
  EXPECT_EQ(got[0].target(), "http://127.0.0.41/schola/user_deskLogin.action?userName=");
  EXPECT_EQ(got[1].target(), "http://forum.test/account/ajax/mylogin_process/?myuser=");

  // Both pages, shown or not, load again.
  forum().hide();
  emit CSignonMgr::GetSinglePton()->reqLogout1();
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return requests().size() == 4; }));
  emit CSignonMgr::GetSinglePton()->reqLogin();
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return requests().size() == 6; }));
}

// The counting page reads 'visits' before appending 'x', so its title shows the count from earlier
// loads: "", then "x", then "xx" after two reloads.
TEST_F(WebPagesTest, OnlyPagesOfTheSiteAndOfTheForumUseTheScriptObjectWhoseCacheOutlivesReloads) {
  control().Respond(standin::kHttpRequest, page(kCountingPage), {{"path", kDiscoverPath}});
  control().Respond(standin::kHttpRequest, page(kCountingPage), {{"path", kForumPath}});
  control().Respond(standin::kHttpRequest, page(kProbePage), {{"path", "/probe"}});
  openPages(kCloudHost, kCloudSite);
  EXPECT_EQ(load(discover(), [&] { discover().show(); }), QStringLiteral("visits="));
  EXPECT_EQ(load(discover(), [&] { discover().reload(); }), QStringLiteral("visits=x"));
  EXPECT_EQ(load(discover(), [&] { discover().reload(); }), QStringLiteral("visits=xx"));
  // The forum page keeps a cache of its own.
  EXPECT_EQ(load(forum(), [&] { forum().show(); }), QStringLiteral("visits="));
  // The site's host, another port, any case.
  EXPECT_EQ(
      load(discover(),
           [&] {
             // The probe page reports "object" on the site's host at another port, and on the
             // forum host written in upper case, so port and case are not compared.
             discover().scriptObject()->open_url(QStringLiteral("http://127.0.0.41:8080/probe"));
           }),
      QStringLiteral("object"));
  EXPECT_EQ(load(forum(), [&] { forum().loadUrl(QStringLiteral("http://FORUM.test/probe")); }),
            QStringLiteral("object"));
  // Pages that a script or a link brings in from elsewhere see nothing.
  for (const char* elsewhere :
       {"http://elsewhere.test/probe", "http://127.0.0.4/probe", "http://forum.test.evil/probe"}) {
    EXPECT_EQ(load(discover(),
                   [&] { discover().scriptObject()->open_url(QString::fromLatin1(elsewhere)); }),
              QStringLiteral("undefined"))
        << elsewhere;
  }
}

TEST_F(WebPagesTest, AForumHostWithAPortGivesTheForumsPagesTheScriptObject) {
  // Sets the forum host with a port for this test only; the destructor puts the shared row back
  // even when an ASSERT leaves the test early.
  struct ForumRow {
    ForumRow() {
      desktest::exec("insert or replace into configtable values('forumhost', 'forum.test:8091');");
    }
    ~ForumRow() {
      desktest::exec("insert or replace into configtable values('forumhost', 'forum.test');");
    }
  } row;
  control().Respond(standin::kHttpRequest, page(kProbePage), {{"path", kForumPath}});
  openPages(kCloudHost, kCloudSite);
  EXPECT_EQ(load(forum(), [&] { forum().show(); }), QStringLiteral("object"));
  ASSERT_FALSE(requests().empty());
  // The port from the row is kept in the forum page's address.
  EXPECT_EQ(requests().back().target(),
            "http://forum.test:8091/account/ajax/mylogin_process/?myuser=");
}

TEST_F(WebPagesTest, OpenGivesTheSystemOnlyWebAddresses) {
  control().Respond(standin::kHttpRequest, page(kProbePage), {{"path", kDiscoverPath}});
  desktest::UrlRecorder browser;
  QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &browser, "open");
  openPages(kCloudHost, kCloudSite);
  ASSERT_EQ(load(discover(), [&] { discover().show(); }), QStringLiteral("object"));
  QWebFrame* frame = discover().view()->page()->mainFrame();

  // open returns an empty string, and the https address reaches the URL handler unchanged.
  EXPECT_EQ(
      frame
          ->evaluateJavaScript(QStringLiteral("obj_open_url.open('https://www.example.com/a?b=1')"))
          .toString(),
      QString());
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(browser.opened[0], QUrl(QStringLiteral("https://www.example.com/a?b=1")));

  // Each address of another scheme shows a refusal box, answered by its OK button, and never
  // reaches a handler.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share"}) {
    SCOPED_TRACE(refused);
    testsupport::gui::ModalAnswerer box([](QWidget* dialog) {
      auto* text = qobject_cast<TextMessageBox*>(dialog);
      ASSERT_TRUE(text);
      QTest::mouseClick(text->okButton(), Qt::LeftButton);
    });
    const QVariant result = frame->evaluateJavaScript(
        QStringLiteral("obj_open_url.open('%1')").arg(QString::fromLatin1(refused)));
    EXPECT_EQ(result.toString(), QString());
    ASSERT_TRUE(box.answered());
  }
  EXPECT_EQ(browser.opened.size(), 1) << "nothing but the web address reached the system";
  // The handlers are removed so that later tests open addresses through the system again.
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST_F(WebPagesTest, TheRefusalBoxNamesTheAddress) {
  testsupport::gui::ModalAnswerer box([](QWidget* dialog) {
    auto* text = qobject_cast<TextMessageBox*>(dialog);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->textLabel()->text(), QStringLiteral("无效的Url请求：file:///etc/passwds."));
    QTest::mouseClick(text->okButton(), Qt::LeftButton);
  });
  openPages(kCloudHost, kCloudSite);
  // Calls the script object directly, not through JavaScript; the box must have been answered
  // before open returns.
  obj_html script(&discover());
  EXPECT_EQ(script.open(QStringLiteral("file:///etc/passwd")), QString());
  EXPECT_TRUE(box.answered());
}

TEST_F(WebPagesTest, ContentThatCannotBeShownIsSavedWhereTheUserChooses) {
  // HOME belongs to the test, and WebEnvironment::SetUp made its Downloads folder.
  const QString folder = DiscoverWgt::saveFolder();
  ASSERT_EQ(folder, QDir::home().filePath(QStringLiteral("Downloads")));
  // An earlier run's file would make the proposal a(1).tar.gz instead of a.tar.gz.
  QFile::remove(QDir(folder).filePath(QStringLiteral("a.tar.gz")));
  openPages(kCloudHost, kCloudSite);
  const QString file =
      QStringLiteral("http://127.0.0.1:%1/files/a.tar.gz").arg(WebEnvironment::httpPort);
  // DownloadWgt is a single instance kept across tests, so rows are counted relative to this
  // starting number.
  const int rows = DownloadWgt::instance().rows().size();

  QString proposed;
  testsupport::gui::ModalAnswerer save([&](QWidget* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(dialog);
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->windowTitle(), QStringLiteral("保存文件"));
    proposed = chooser->selectedFiles().value(0);
    static_cast<QDialog*>(chooser)->accept();  // QDialog::accept is public; QFileDialog's runs
  });
  // A file the web view cannot show opens the save dialog, with the proposed path already
  // selected.
  discover().loadUrl(file);
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return save.answered(); }));
  EXPECT_EQ(proposed, QDir(folder).filePath(QStringLiteral("a.tar.gz")));
  ASSERT_TRUE(
      testsupport::gui::waitFor([&] { return DownloadWgt::instance().rows().size() == rows + 1; }));
  QFile served(QStringLiteral("http-root/files/a.tar.gz"));
  ASSERT_TRUE(served.open(QIODevice::ReadOnly));
  const QByteArray bytes = served.readAll();
  // The download ends asynchronously; the wait lasts until the saved file equals the served one.
  ASSERT_TRUE(testsupport::gui::waitFor([&] {
    QFile saved(proposed);
    return saved.open(QIODevice::ReadOnly) && saved.readAll() == bytes;
  }));

  // The next proposal does not overwrite it; a cancelled dialog saves nothing.
  testsupport::gui::ModalAnswerer again([&](QWidget* dialog) {
    auto* chooser = qobject_cast<QFileDialog*>(dialog);
    ASSERT_TRUE(chooser);
    proposed = chooser->selectedFiles().value(0);
    // Rejecting saves nothing, so after 300 ms the download list still has only the one new row.
    chooser->reject();
  });
  discover().loadUrl(file);
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return again.answered(); }));
  // a.tar.gz now exists, so the proposal takes the next number.
  EXPECT_EQ(proposed, QDir(folder).filePath(QStringLiteral("a(1).tar.gz")));
  QTest::qWait(300);
  EXPECT_EQ(DownloadWgt::instance().rows().size(), rows + 1);
}

TEST_F(WebPagesTest, Screenshot) {
  const char html[] =
      "<html><head><meta charset='utf-8'><title>发现</title><style>"
      "body{font-family:sans-serif;margin:0;background:#f4f6f9;color:#333}"
      "header{background:#216fcc;color:#fff;padding:18px 32px;font-size:22px}"
      ".card{background:#fff;margin:18px 32px;padding:16px 20px;border-radius:6px;box-shadow:0 1px "
      "3px #bbb}"
      ".card h2{margin:0 0 6px;font-size:17px;color:#216fcc}</style></head><body>"
      "<header>发现 · 在线资源</header>"
      "<div class='card'><h2>倾斜摄影建模教程</h2>从航线规划到三维模型生产的完整流程。"
      " <a href='/files/a.tar.gz'>下载示例数据</a></div>"
      "<div class='card'><h2>点云分类插件</h2>地面点与建筑物点的自动分类。</div>"
      "<div class='card'><h2 id='who'></h2></div>"
      "<script>document.getElementById('who').textContent = '脚本对象：' + typeof "
      "obj_open_url;</script>"
      "</body></html>";
  // The last card of this page prints the type of obj_open_url, so the screenshot also shows
  // whether the page received the script object.
  control().Respond(standin::kHttpRequest, page(html), {{"path", kDiscoverPath}});
  openPages(kCloudHost, kCloudSite);
  load(discover(), [&] { discover().show(); });
  EXPECT_TRUE(desktest::saveScreenshot(&discover(), QStringLiteral("desktop_discover_page")));
}

}  // namespace
