// The service object against the stand-in servers as a real process at
// 127.0.0.23:12321 (hub, account, permit and app store on the hub's port):
// the hub connection, the account calls, the store calls with their
// time-outs and compression, the app catalogue, and the start of apps and of
// the help viewer through a program that records how it was started.
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>
#include <utility>

#include "UserManageService.pb.h"
#include "app/ChildPrograms.h"
#include "core/ProgramObjects.h"
#include "desk_test_support.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "kelmoradesk.pb.h"
#include "membermgr/CMemberMgr.h"
#include "model/LocalApps.h"
#include "pbrpc/pbrpc.h"
#include "permitmgr/CPermitMgr.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "service/HelpViewer.h"
#include "signon/CSignonMgr.h"
#include "signon/PhBindWgt.h"
#include "testsupport/gui.h"

using namespace desk;
using namespace testsupport::gui;
namespace kd = kelmoradesk;

namespace {

auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(23));

using desktest::kAppDnloadsPlus;
using desktest::kGetAllApp;
using desktest::kGetCateEx;
using desktest::kGetNotification;
using desktest::kGetSolution;
using desktest::kSearchUserNo;

// Each test starts connected to the stand-in site and ends disconnected.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control().Clear();
    // Clear leaves the recorded calls in place (the call counts in the catalogue tests run across
    // it), so the record is reset here through Calls with true before each test.
    control().Calls(std::string(), true);
    appCatalogue().clear();
    ASSERT_TRUE(service().connectHub(site().host(), kCloudSite));
  }
  // end() drops the connection so that the next SetUp connects anew; the catalogue test calls it
  // early to check the offline answers.
  void TearDown() override { service().end(); }

  static AppStoreService& service() { return AppStoreService::instance(); }
  static desktest::StandinSite& site() { return desktest::SiteEnvironment::site(); }
  static standin::ControlClient& control() { return site().control(); }
};

// Builds one store entry with every field set, the caller giving id, needLogined, needpermit and
// idx (needpermit 9 and idx 0 by default).
kd::AppInfo app(const std::string& id, int needLogined = 0, int needpermit = 9,
                std::int64_t idx = 0) {
  kd::AppInfo info;
  info.set_id(id);
  info.set_name("名称 " + id);
  info.set_author("作者");
  info.set_des("说明");
  // The explicit length 10 keeps the zero byte inside the picture bytes; the plain const char*
  // constructor would stop at it.
  info.set_pic(std::string("\x89PNG\0bytes", 10));
  info.set_needlogined(needLogined);
  info.set_needpermit(needpermit);
  // The catalogue test expects 2 downloads from this value, so the high 32 bits do not reach
  // StoreAppRecord::downloads.
  info.set_dnednum(0x100000002LL);
  info.set_price(1.5f);
  info.set_path("tools/" + id);
  info.set_shortname("简称");
  info.set_idx(idx);
  info.set_enname("en");
  info.set_release(1);
  return info;
}

TEST_F(ServiceTest, TheCatalogueCarriesTheStoresAppsAsTheDesktopKeepsThem) {
  kd::AppList list;
  *list.add_appinfo() = app("a1", 1, 1, 0);
  *list.add_appinfo() = app("a2", 0, 0, 4294967295LL);
  *list.add_appinfo() = app("a3", 0, 2, (7LL << 32) | 5);
  kd::AppInfo later = app("a1");
  later.set_name("the later one");
  later.set_ver("2.0");
  *list.add_appinfo() = later;
  ASSERT_GE(control().Respond(kGetAllApp, list), 0);
  // An installed record under a2, put in before the load and removed right after it, shows that
  // the catalogue takes localId from localApps at load time.
  AppRecord installed;
  installed.localId = 42;
  localApps().put("a2", installed);

  const StoreCatalogue catalogue = service().getAllApp();
  localApps().remove("a2");
  // The two a1 entries count as one key.
  ASSERT_EQ(catalogue.size(), 4);  // the empty key and three apps
  EXPECT_TRUE(catalogue.contains(QByteArray()));
  const StoreAppRecord& a1 = catalogue["a1"];
  EXPECT_EQ(a1.name, "the later one");  // the later of two equal ids wins
  EXPECT_EQ(a1.ver, "2.0");
  // needp is derived from needLogined and needpermit: here 0 and 9 give 0, a2's 0 and 0 give 2,
  // a3's 0 and 2 give 8, and b's 1 and 1 give 5 below.
  EXPECT_EQ(a1.needp, 0);
  EXPECT_EQ(a1.localId, -1);
  EXPECT_EQ(catalogue["a2"].localId, 42);
  EXPECT_EQ(catalogue["a2"].needp, 2);
  // idx keeps its high 32 bits and turns its low 32 bits x into 4294967295 - x: a2's 4294967295
  // becomes 0, a3's low word 5 becomes 4294967290, and b's 0 becomes 4294967295.
  EXPECT_EQ(catalogue["a2"].idx, 0);
  EXPECT_EQ(catalogue["a2"].ver, "");
  EXPECT_EQ(catalogue["a3"].needp, 8);
  EXPECT_EQ(catalogue["a3"].idx, (7LL << 32) | (4294967295LL - 5));
  EXPECT_EQ(catalogue["a3"].downloads, 2);
  EXPECT_FLOAT_EQ(catalogue["a3"].price, 1.5f);
  EXPECT_EQ(catalogue["a3"].release, 1);
  EXPECT_EQ(catalogue["a3"].pic, std::string("\x89PNG\0bytes", 10));
  // Text fields come back in the local code page, not as the UTF-8 bytes set in the message.
  EXPECT_EQ(catalogue["a3"].shortname, dvcommon::toLocalString(QStringLiteral("简称")));
  EXPECT_EQ(catalogue["a3"].path, "tools/a3");

  // needLogined 1 with needpermit 1: 5. idx 0 becomes 4294967295.
  kd::AppList one;
  *one.add_appinfo() = app("b", 1, 1, 0);
  control().Clear();
  control().Respond(kGetAllApp, one);
  const StoreCatalogue single = service().getAllApp();
  EXPECT_EQ(single["b"].needp, 5);
  EXPECT_EQ(single["b"].idx, 4294967295LL);

  // The catalogue is asked for compressed, with a minute's time-out.
  const auto calls = control().Calls(kGetAllApp);
  // Both loads of this test are counted, the one before Clear too; the response is asked
  // LZ4-compressed with a 60000 ms time-out.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].response_compress(), pbrpc::CompressTypeLZ4);
  EXPECT_EQ(calls[0].timeout_ms(), 60000);
}

TEST_F(ServiceTest, TheCatalogueLoadsOnceEvenEmptyAndAgainAfterTheReset) {
  // An empty list still leaves one entry, the empty key, so the cache counts as loaded and the
  // second get() makes no call.
  ASSERT_GE(control().Respond(kGetAllApp, kd::AppList()), 0);
  EXPECT_EQ(appCatalogue().get()->size(), 1);  // the empty key only
  EXPECT_EQ(appCatalogue().get()->size(), 1);
  EXPECT_EQ(control().Calls(kGetAllApp).size(), 1u);
  // A failed call loads the empty-key entry too: no second call.
  appCatalogue().clear();
  control().Clear();
  // After a failed call the catalogue still holds the empty key, so one call serves both gets; the
  // count of 2 includes the earlier empty load.
  control().Fail(kGetAllApp, "down");
  EXPECT_EQ(appCatalogue().get()->size(), 1);
  EXPECT_EQ(appCatalogue().get()->size(), 1);
  EXPECT_EQ(control().Calls(kGetAllApp).size(), 2u);
  // Offline the catalogue stays empty and tries again at the next call.
  appCatalogue().clear();
  // Disconnected, get() stores nothing, not even the empty key; each other store and account call
  // answers with its empty or failure value.
  service().end();
  EXPECT_TRUE(appCatalogue().get()->isEmpty());
  EXPECT_TRUE(service().getCateEx().isEmpty());
  EXPECT_TRUE(service().getSolution().isEmpty());
  EXPECT_EQ(service().getNotification(), "");
  QString uid = "kept";
  QString password;
  QString company;
  EXPECT_FALSE(service().getBoxUser(uid, password, company));
  EXPECT_EQ(uid, "kept");
  // -1 offline, against 1 for a failed call and 0 for a found member in AccountCalls.
  EXPECT_EQ(service().searchUserNo("x"), -1);
}

TEST_F(ServiceTest, TheTagTreeGivesTheDesktopsCategoriesLargestFirst) {
  kd::GetCateExRsp tree;
  // Adds one tag node; level decides the order among siblings, and apps lists the node's app ids.
  auto tag = [&](int id, int pid, const char* data, int level, const std::string& code,
                 std::vector<std::string> apps = {}) {
    kd::TagNode* node = tree.add_tagnode();
    node->set_id(id);
    node->set_pid(pid);
    node->set_data(data);
    node->set_code(code);
    node->set_codename("name");
    node->set_level(level);
    for (const auto& a : apps) node->add_appid(a);
  };
  const std::string desk = DesktopAppId;
  // Roots are nodes with pid 1 and the desktop's code; their children become categories and
  // grandchildren subcategories. Nodes 30 and 40 each fail one test, so 31 and 41 never show.
  tag(10, 1, "root one", 0, desk);
  tag(20, 1, "root two", 0, desk);
  tag(30, 5, "not a root", 0, desk);      // pid is not 1
  tag(40, 1, "another program", 0, "x");  // another program's code
  tag(11, 10, "处理", 1, "");
  tag(12, 10, "生产", 3, "");
  tag(21, 20, "empty", 2, "");
  tag(31, 30, "hidden", 9, "");
  tag(41, 40, "foreign", 8, "");
  tag(111, 11, "空三", 1, "", {"a1"});
  tag(112, 11, "匹配", 5, "", {"a2", "a3"});
  ASSERT_GE(control().Respond(kGetCateEx, tree), 0);
  const QVector<StoreCategory> categories = service().getCateEx();
  // Three categories by level, largest first: 生产 (3), empty (2), 处理 (1); inside 处理 the same rule
  // puts 匹配 (5) before 空三 (1).
  ASSERT_EQ(categories.size(), 3);
  EXPECT_EQ(categories[0].name, QStringLiteral("生产"));
  EXPECT_EQ(categories[1].name, QStringLiteral("empty"));
  EXPECT_TRUE(categories[1].subCategories.isEmpty());
  EXPECT_EQ(categories[2].name, QStringLiteral("处理"));
  ASSERT_EQ(categories[2].subCategories.size(), 2);
  EXPECT_EQ(categories[2].subCategories[0].name, QStringLiteral("匹配"));
  EXPECT_EQ(categories[2].subCategories[0].appIds, (QVector<QByteArray>{"a2", "a3"}));
  EXPECT_EQ(categories[2].subCategories[1].name, QStringLiteral("空三"));
  EXPECT_EQ(control().Calls(kGetCateEx)[0].timeout_ms(), 10000);
}

TEST_F(ServiceTest, AFailedTagTreeIsShownByTheGuiThreadAndGivesNothing) {
  ASSERT_GE(control().Fail(kGetCateEx, "store offline"), 0);
  // Starts non-empty so that the isEmpty check below proves the failed call overwrote it.
  QVector<StoreCategory> categories{StoreCategory{}};
  // getCateEx runs on a worker, yet the failure box must be raised by the GUI thread.
  std::thread loader([&] { categories = service().getCateEx(); });
  QString title;
  QString text;
  bool onGuiThread = false;
  ModalAnswerer answer([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    onGuiThread = QThread::currentThread() == qApp->thread();
    box->accept();
  });
  // This GUI thread is blocked in join, so no box can show yet; getCateEx therefore returns
  // without waiting for the box, which appears once waitFor runs the event loop.
  loader.join();
  EXPECT_TRUE(categories.isEmpty());
  EXPECT_TRUE(waitFor([&] { return answer.answered() && !QApplication::activeModalWidget(); }));
  EXPECT_EQ(title, "1");
  EXPECT_TRUE(text.contains("store offline")) << text.toStdString();
  EXPECT_TRUE(onGuiThread);
}

TEST_F(ServiceTest, SolutionsNoticesAndTheDownloadReport) {
  // The outer name and idx are not used; each SubCateInfo becomes one top-level category with its
  // idx as order.
  kd::CateInfo solutions;
  solutions.set_name("not used");
  solutions.set_idx(99);
  for (auto [name, idx] : {std::pair<const char*, int>{"小", 1}, {"大", 7}}) {
    kd::SubCateInfo* s = solutions.add_subcatelist();
    s->set_name(name);
    s->set_idx(idx);
    s->add_id(std::string("id-") + name);
  }
  ASSERT_GE(control().Respond(kGetSolution, solutions), 0);
  const QVector<StoreCategory> list = service().getSolution();
  ASSERT_EQ(list.size(), 2);
  // Ordered by idx, largest first: 大 (7) before 小 (1); its single subcategory has no name and
  // holds the ids.
  EXPECT_EQ(list[0].name, QStringLiteral("大"));
  EXPECT_EQ(list[0].order, 7);
  ASSERT_EQ(list[0].subCategories.size(), 1);
  EXPECT_TRUE(list[0].subCategories[0].name.isEmpty());
  EXPECT_EQ(list[0].subCategories[0].appIds[0], QByteArray("id-大"));
  EXPECT_EQ(control().Calls(kGetSolution)[0].timeout_ms(), 30000);

  kd::Notifaction notices;
  // Notices are joined, each followed by eight blanks, and converted to the local code page.
  for (const char* n : {"一", "two", "三"}) notices.add_notify(n);
  notices.mutable_return_()->set_result(0);
  ASSERT_GE(control().Respond(kGetNotification, notices), 0);
  EXPECT_EQ(service().getNotification(),
            dvcommon::toLocalString(QStringLiteral("一        two        三        ")));
  const auto asked = control().Requests(kGetNotification);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].code(), DesktopAppId);
  notices.mutable_return_()->set_result(3);
  control().Clear();
  control().Respond(kGetNotification, notices);
  EXPECT_EQ(service().getNotification(), "");

  // The report of a download: the catalogue's version, or none for an app
  // the catalogue lacks (which it does not add).
  kd::AppList list2;
  kd::AppInfo known = app("known");
  known.set_ver("3.1");
  *list2.add_appinfo() = known;
  control().Respond(kGetAllApp, list2);
  // Loads the catalogue first, since the report takes its version from there.
  appCatalogue().get();
  service().appDnloadsPlus("known");
  service().appDnloadsPlus("unknown");
  const auto reports = control().Requests(kAppDnloadsPlus);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].appid(), "known");
  EXPECT_EQ(reports[0].ver(), "3.1");
  EXPECT_EQ(reports[0].plusnum(), 1);
  EXPECT_EQ(
      QDateTime::fromString(QString::fromStdString(reports[0].date()), Qt::TextDate).isValid(),
      true);
  EXPECT_EQ(reports[1].ver(), "");
  // The report for an unknown id did not add that id to the cache.
  EXPECT_FALSE(appCatalogue().current()->contains("unknown"));
}

TEST_F(ServiceTest, AccountCalls) {
  authserver::getBoxUserRsp box = desktest::boxUser("张三", "Zhang", "p'w", "C9", "院");
  ASSERT_GE(control().Respond(desktest::kGetBoxUser, box), 0);
  QString uid;
  QString password;
  QString company;
  EXPECT_TRUE(service().getBoxUser(uid, password, company));
  EXPECT_EQ(uid, QStringLiteral("张三"));
  EXPECT_EQ(password, "p'w");
  EXPECT_EQ(company, "C9");
  box.set_result(4);
  control().Clear();
  control().Respond(desktest::kGetBoxUser, box);
  QString untouched = "u";
  EXPECT_FALSE(service().getBoxUser(untouched, password, company));
  EXPECT_EQ(untouched, "u");

  service().setCurrentOrg(QStringLiteral("张三"), QStringLiteral("C9"));
  const auto orgs = control().Requests(desktest::kSetCurrentOrg);
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0].uid(), "张三");
  EXPECT_EQ(orgs[0].currentorg(), "C9");

  authserver::searchUserNoRsp member;
  member.set_result(0);
  member.mutable_user()->set_uid("u-77");
  member.mutable_user()->set_name("王五");
  ASSERT_GE(control().Respond(kSearchUserNo, member), 0);
  // Success returns 0 and keeps the member's id and name, the name in the local code page, for
  // memberId and memberName.
  EXPECT_EQ(service().searchUserNo("no-1"), 0);
  EXPECT_EQ(service().memberId(), "u-77");
  EXPECT_EQ(service().memberName(), dvcommon::toLocalString(QStringLiteral("王五")));
  const auto asked = control().Requests(kSearchUserNo);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].no(), "no-1");
  EXPECT_EQ(control().Calls(kSearchUserNo)[0].timeout_ms(), 30000);
  control().Clear();
  control().Fail(kSearchUserNo, "x");
  EXPECT_EQ(service().searchUserNo(""), 1);
}

TEST_F(ServiceTest, AFailedReconnectKeepsTheOldHostAndEachConnectTellsOnce) {
  QSignalSpy changed(&service(), &AppStoreService::hubclientChanged);
  // Disconnect, then connect to an address with no hub: the old host and site kind survive, and no
  // stubs are left.
  service().disconnectHub();
  EXPECT_FALSE(service().connectHub(QStringLiteral("127.0.0.253"), kApplianceSite));
  // The disconnect and the failed connect together gave one signal, carrying false.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(changed.takeFirst().at(0).toBool());
  EXPECT_EQ(service().host(), site().host());
  EXPECT_EQ(service().siteKind(), kCloudSite);
  EXPECT_EQ(service().stubs(), nullptr);
  EXPECT_EQ(service().updateServerAddress(), site().host() + ":12324");
  EXPECT_TRUE(service().connectHub(site().host(), kApplianceSite));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(changed.takeFirst().at(0).toBool());
  EXPECT_EQ(service().siteKind(), kApplianceSite);
}

// The hub channel goes to the permit manager and then to the member manager
// at each connect, to neither when the connect fails, and both give it back
// before it closes.
TEST_F(ServiceTest, TheChannelGoesToThePermitThenTheMemberManagerAndBackBeforeItCloses) {
  CPermitMgr& permit = *CPermitMgr::GetSinglePton();
  CMemberMgr& member = *CMemberMgr::GetSinglePton();
  authserver::searchUserNoRsp found;
  found.set_result(0);
  found.mutable_user()->set_uid("u-5");
  found.mutable_user()->set_name("赵六");
  ASSERT_GE(control().Respond(kSearchUserNo, found), 0);
  // What the member manager answers: its result and error text.
  auto lookUp = [&] {
    CtrUserInfo info;
    std::string error;
    const int result = member.getUserName(QStringLiteral("no-5"), info, error);
    return std::make_pair(result, error);
  };
  const std::string notInitialised = "MemberMgr is not initialised";

  EXPECT_TRUE(permit.isInit());
  EXPECT_EQ(lookUp().first, 0);
  service().disconnectHub();
  // Disconnecting takes the channel back from both: the permit manager is no longer initialised
  // and the member lookup fails with kRpcFailed.
  ASSERT_FALSE(permit.isInit()) << "the permit manager keeps a stub on the closed channel";
  auto [result, error] = lookUp();
  EXPECT_EQ(result, CMemberMgr::kRpcFailed);
  EXPECT_EQ(error.rfind(notInitialised, 0), 0u) << error;

  // The trace file is removed so the counts below see only the failed and the good connect.
  QFile::remove(QStringLiteral("QtLog.txt"));
  EXPECT_FALSE(service().connectHub(QStringLiteral("127.0.0.253"), kCloudSite));
  EXPECT_FALSE(permit.isInit());
  std::tie(result, error) = lookUp();
  EXPECT_EQ(error.rfind(notInitialised, 0), 0u) << error;
  ASSERT_TRUE(service().connectHub(site().host(), kCloudSite));
  EXPECT_TRUE(permit.isInit());
  EXPECT_EQ(lookUp().first, 0);
  QFile log(QStringLiteral("QtLog.txt"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray records = log.readAll();
  const QByteArray toPermit = "Hub channel handed to the permit manager";
  const QByteArray toMember = "Hub channel handed to the member manager";
  EXPECT_EQ(records.count(toPermit), 1) << records.constData();
  EXPECT_EQ(records.count(toMember), 1);
  // The good connect traced each handover once, the permit manager's first; the failed connect
  // left no record.
  EXPECT_LT(records.indexOf(toPermit), records.indexOf(toMember));
}

// The desktop carries the icons of the phone-binding dialog, which loads
// them while it runs in the desktop's process.
TEST(DesktopResources, ThePhoneBindingDialogFindsItsFieldIcons) {
  for (const char* name : {":/Resources/phonenum.png", ":/Resources/checknum.png"})
    EXPECT_FALSE(QPixmap(QString::fromLatin1(name)).isNull()) << name;
  PhBindWgt dialog(QStringLiteral("u-1"), nullptr);
  int icons = 0;
  for (const QLabel* label : dialog.findChildren<QLabel*>())
    if (!label->pixmap(Qt::ReturnByValue).isNull()) ++icons;
  EXPECT_EQ(icons, 2);
}

// Replacing the connection on the GUI thread while another thread calls
// through its stubs: the caller keeps what it took, and no call touches
// freed stubs.
TEST_F(ServiceTest, StubsReplacedWhileAnotherThreadCallsThroughThem) {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  // This worker keeps calling through the stubs while the GUI thread below replaces the connection
  // twenty times.
  std::thread notices([&] {
    while (!stop.load()) {
      service().getNotification();
      ++calls;
    }
  });
  for (int round = 0; round < 20; ++round) {
    service().disconnectHub();
    service().connectHub(site().host(), kCloudSite);
  }
  // More than 20 finished calls show that the worker kept going through the reconnects rather than
  // hanging.
  EXPECT_TRUE(waitFor([&] { return calls.load() > 20; }));
  stop = true;
  notices.join();
}

// ---- starting apps and the help viewer

class StartTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(m_dir.isValid());
    m_savedFolder = programFolder();
    // The trailing slash matters: the help path is built as programFolder() followed by help/.
    setProgramFolder(m_dir.path().toStdString() + "/");
    m_record = m_dir.filePath("record.txt");
    // The recording program writes its working folder and arguments to the file named here.
    qputenv("DESK_RECORD_FILE", m_record.toLocal8Bit());
    const QString child = qEnvironmentVariable("KELMORA_BIN_DIR") + "/desk_test_child";
    QDir().mkpath(m_dir.filePath("my tools"));
    // Blanks in both the folder and the file name check that the app starts as one argument in its
    // own folder.
    m_app = m_dir.filePath("my tools/viewer app");
    ASSERT_TRUE(QFile::copy(child, m_app));
    QFile(m_app).setPermissions(QFile::ExeOwner | QFile::ReadOwner);
  }
  void TearDown() override {
    endStarted();
    qunsetenv("DESK_RECORD_FILE");
    qunsetenv(kHelpViewerEnv);
    setProgramFolder(m_savedFolder);
    ServiceTest::TearDown();
  }
  // Ends the programs that the test started (the stand-in is a child too).
  static void endStarted() {
    for (const ChildProgram& c : runningChildPrograms().others)
      if (c.name == "viewer app") ::kill(c.pid, SIGTERM);
  }
  // The recording program's lines: its working folder, then its arguments.
  QStringList recorded() {
    QStringList lines;
    // waitFor's result is ignored: if the file never appears, the list is empty and the caller's
    // size check fails.
    waitFor([&] { return QFile::exists(m_record); });
    QFile file(m_record);
    if (file.open(QIODevice::ReadOnly))
      lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    return lines;
  }
  // Runs f, answering a box if one shows; returns "title/text" of the box.
  QString boxOf(const std::function<void()>& f) {
    QString seen;
    // Every modal widget is closed so f never stays blocked, but only a QMessageBox's title and
    // text are kept.
    ModalAnswerer answer(
        [&](QWidget* w) {
          if (auto* box = qobject_cast<QMessageBox*>(w))
            seen = box->windowTitle() + "/" + box->text();
          w->close();
        },
        3000);
    f();
    // At most 1000 ms more for the answer; an empty result means no box showed.
    waitFor([&] { return answer.answered() || answer.timedOut(); }, 1000);
    return seen;
  }

  QTemporaryDir m_dir;
  std::string m_savedFolder;
  QString m_record;
  QString m_app;
};

TEST_F(StartTest, AnAppStartsInItsOwnFolderAsOneArgumentAndAsAChildOfTheDesktop) {
  service().setLoggedIn(false);
  const std::string path = m_app.toStdString();
  // Logged out, needp 1 and 5 both ask for a login and start nothing; a path that does not exist
  // gives the start-failure box.
  EXPECT_EQ(boxOf([&] { service().startApp(path, 1); }), QStringLiteral("警告/需要登录。"));
  EXPECT_EQ(boxOf([&] { service().startApp(path, 5); }), QStringLiteral("警告/需要登录。"));
  EXPECT_FALSE(QFile::exists(m_record));
  EXPECT_EQ(boxOf([&] { service().startApp(path + "-missing", 0); }),
            QStringLiteral("ERROR/启动失败"));

  QFile::remove(QStringLiteral("QtLog.txt"));
  // needp 0 needs no login, so the app starts without a box even while logged out.
  EXPECT_EQ(boxOf([&] { service().startApp(path, 0); }), QString());
  // The record names the service object's module.
  QFile log(QStringLiteral("QtLog.txt"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  // The trace shows the app's path and names AppStoreService as module and startApp as function.
  EXPECT_TRUE(log.readAll().contains(
      "[In] Start app: " + m_app.toUtf8() +
      "!\n File : AppStoreService, FUNC : AppStoreService::startApp, Line: "));
  const QStringList lines = recorded();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], m_dir.filePath("my tools"));
  EXPECT_EQ(lines[1], m_app);
  // The exit test sees it while it runs and not once it ended.
  pid_t started = 0;
  // runningChildPrograms lists the started app by name while it runs; after SIGTERM the waitFor
  // checks that its pid leaves the list.
  for (const ChildProgram& c : runningChildPrograms().others)
    if (c.name == "viewer app") started = c.pid;
  ASSERT_GT(started, 0);
  ::kill(started, SIGTERM);
  EXPECT_TRUE(waitFor([&] {
    for (const ChildProgram& c : runningChildPrograms().others)
      if (c.pid == started) return false;
    return true;
  }));
  QFile::remove(m_record);
  service().setLoggedIn(true);
  EXPECT_EQ(boxOf([&] { service().startApp(path, 1); }), QString());
  EXPECT_EQ(recorded().size(), 2);
  service().setLoggedIn(false);
  endStarted();
}

TEST_F(StartTest, TheHelpFileGoesToTheViewerByItsPlainName) {
  qputenv(kHelpViewerEnv, m_app.toLocal8Bit());
  service().showHelp("空三 加密");
  const QStringList lines = recorded();
  ASSERT_EQ(lines.size(), 3);
  // The viewer runs in the current folder and gets programFolder()/help/<name>.pdf, blank and
  // Chinese kept in one argument.
  EXPECT_EQ(lines[0], QDir::currentPath());
  EXPECT_EQ(lines[1], m_app);
  EXPECT_EQ(lines[2],
            QString::fromStdString(programFolder()) + QStringLiteral("help/空三 加密.pdf"));
  // A server's name that is no plain file name starts nothing. Its record
  // names it escaped: a line break, a line separator or a zero byte in it
  // neither ends the record nor forges the next one.
  QFile::remove(m_record);
  QFile::remove(QStringLiteral("QtLog.txt"));
  // In GBK the first two bytes of U+2028 are one character, the third a lead
  // byte without its trail.
  const bool gbk = dvcommon::localCodePage() == dvcommon::CodePage::Gbk;
  const struct {
    std::string name;
    QByteArray traced;
  } refused[] = {
      {"../../etc/x", "../../etc/x"},
      {"a/b", "a/b"},
      {"..", ".."},
      {"", ""},
      {"a/b\n[2030- 1- 1  0: 0: 0-[KmPortavo]] forged\xE2\x80\xA8 too",
       "a/b\\x0a[2030- 1- 1  0: 0: 0-[KmPortavo]] forged" +
           QByteArray(gbk ? "\xE2\x80\\xa8" : "\\u2028") + " too"},
      {std::string("x\0y\\z", 5), "x\\x00y\\x5cz"},
  };
  for (const auto& r : refused) service().showHelp(r.name);
  // The wait gives a wrongly started viewer time to write its record before the check.
  QTest::qWait(300);
  EXPECT_FALSE(QFile::exists(m_record));
  QFile log(QStringLiteral("QtLog.txt"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QByteArray traces = log.readAll();
  for (const auto& r : refused) {
    // Each refusal is traced with the name escaped as listed above, so a control character, zero
    // byte or backslash in it shows as an escape.
    EXPECT_TRUE(traces.contains("[Error] Help file name refused: " + r.traced +
                                "!\n File : AppStoreService, FUNC : AppStoreService::showHelp"))
        << r.traced.constData() << "\n"
        << traces.constData();
  }
  // No trace line begins with the forged time stamp: the line break in the name never reached the
  // file raw.
  EXPECT_FALSE(traces.contains("\n[2030-")) << traces.constData();
  EXPECT_FALSE(traces.contains("\xE2\x80\xA8")) << traces.constData();
  // Without the viewer the file goes to the user's default viewer.
  qputenv(kHelpViewerEnv, m_dir.filePath("no-viewer").toLocal8Bit());
  desktest::UrlRecorder opener;
  // The file scheme is routed to a recorder, so the PDF is caught instead of opening the user's
  // viewer; the handler is removed right after.
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
  service().showHelp("manual");
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  ASSERT_EQ(opener.opened.size(), 1);
  EXPECT_EQ(opener.opened[0],
            QUrl::fromLocalFile(QString::fromStdString(programFolder()) + "help/manual.pdf"));
}

}  // namespace
