// AppStoreService: the store calls, the start of apps and the help viewer.
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

#include "core/DeskTrace.h"
#include "core/GuiMessage.h"
#include "core/ProgramObjects.h"
#include "dvcommon/DvPaths.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "kelmoradesk.pb.h"
#include "model/LocalApps.h"
#include "pbrpc/blocking_call.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "service/HelpViewer.h"
#include "settings/TextConversions.h"

// The service object's records name its module, whichever of its files
// traces.
#undef KM_TRACE_MODULE
#define KM_TRACE_MODULE "AppStoreService"

namespace desk {
namespace {

namespace kd = kelmoradesk;

// Time-outs of the store calls in milliseconds. The whole catalogue gets the longest wait, and
// only it asks for an LZ4-compressed reply.
const int kCatalogueMs = 60000;
const int kCategoryMs = 10000;
const int kSolutionMs = 30000;
const int kNoticeMs = 10000;
const int kDownloadReportMs = 10000;

// The bytes up to the first NUL.
QByteArray idText(const std::string& bytes) { return QByteArray(bytes.c_str()); }

// The store's permission level adds its bit to the need-login value.
int needpOf(const kd::AppInfo& app) {
  // Permission 0, 1 or 2 adds bit 2, 4 or 8 to the need-login bits, and any other value adds none.
  // Example: need-login 1 with permission 1 gives 1 | 4 = 5, and startApp tests only bit 1 of it.
  static const int kPermitBits[] = {2, 4, 8};
  const int permit = app.needpermit();
  return app.needlogined() | (permit >= 0 && permit <= 2 ? kPermitBits[permit] : 0);
}

// The store's order key with its low 32 bits turned round, so that a larger
// store value sorts first in ascending order.
std::int64_t orderOf(std::int64_t idx) {
  // The high 32 bits stay as they are, so they still decide first; only the low half is mirrored.
  // Example: a low half of 5 becomes 4294967290 and 7 becomes 4294967288, so 7 sorts ahead of 5 in
  // ascending order.
  const std::uint64_t value = static_cast<std::uint64_t>(idx);
  const std::uint64_t low = value & 0xffffffffULL;
  return static_cast<std::int64_t>((value & ~0xffffffffULL) | (0xffffffffULL - low));
}

void sortLargerFirst(QVector<StoreCategory>& categories) {
  // Descending by order. The stable sort keeps the server's sequence among equal orders.
  std::stable_sort(
      categories.begin(), categories.end(),
      [](const StoreCategory& a, const StoreCategory& b) { return a.order > b.order; });
}

}  // namespace

StoreCatalogue AppStoreService::getAllApp() {
  StoreCatalogue catalogue;
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return catalogue;
  // Offline the catalogue is empty. Once connected, it holds a default record under the empty key,
  // even when the call then fails.
  catalogue.insert(QByteArray(), StoreAppRecord());
  kd::NULLMSG request;
  kd::AppList response;
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(hub->store.get(), &kd::KelmoDeskService1_Stub::getAllApp, request,
                          &response, kCatalogueMs, pbrpc::CompressTypeLZ4);
  if (!status.ok()) return catalogue;
  for (const kd::AppInfo& app : response.appinfo()) {
    StoreAppRecord record;
    record.appid = utf8ToAnsi(app.id());
    // The key stops at the first NUL of the converted id, and the same key looks up the locally
    // installed app.
    const QByteArray key = idText(record.appid);
    const std::optional<AppRecord> installed = localApps().find(key);
    // An app installed here carries its local row id; any other gets -1.
    record.localId = installed ? installed->localId : -1;
    record.needp = needpOf(app);
    record.cate = 0;
    record.shortname = utf8ToAnsi(app.shortname());
    record.name = utf8ToAnsi(app.name());
    record.ver = utf8ToAnsi(app.ver());
    record.des = utf8ToAnsi(app.des());
    record.path = utf8ToAnsi(app.path());
    record.author = utf8ToAnsi(app.author());
    record.idx = orderOf(app.idx());
    record.pic = app.pic();
    record.release = app.release();
    record.downloads = static_cast<int>(static_cast<std::uint32_t>(app.dnednum()));
    record.price = app.price();
    catalogue.insert(key, record);
  }
  return catalogue;
}

QVector<StoreCategory> AppStoreService::getCateEx() {
  QVector<StoreCategory> categories;
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return categories;
  kd::NULLMSG request;
  kd::GetCateExRsp response;
  const pbrpc::CallStatus status = pbrpc::BlockingCall(
      hub->store.get(), &kd::KelmoDeskService1_Stub::getCateEx, request, &response, kCategoryMs);
  // A failed call shows its error text in a box and goes on with an emptied reply, so the result
  // is an empty list.
  if (!status.ok()) {
    showMessageBox(QStringLiteral("1"), QString::fromStdString(status.error_text()));
    response.Clear();
  }
  KM_TRACE("[Cate Count From AppStore] =======>> %d", response.tagnode_size());
  // A flat copy of the server's tag nodes. The tree is rebuilt below from the pid links.
  struct Tag {
    int id, pid, level;
    QString data, code, codeName;
    QVector<QByteArray> appIds;
  };
  QVector<Tag> tags;
  for (const kd::TagNode& node : response.tagnode()) {
    Tag tag{node.id(),
            node.pid(),
            node.level(),
            QString::fromStdString(node.data()),
            QString::fromStdString(node.code()),
            QString::fromStdString(node.codename()),
            {}};
    for (const std::string& app : node.appid())
      tag.appIds.push_back(QByteArray::fromStdString(utf8ToAnsi(app)));
    tags.push_back(std::move(tag));
  }
  KM_TRACE("[Cate Count Portavo] =======>> %d", static_cast<int>(tags.size()));
  const QString desktopCode = QString::fromLatin1(DesktopAppId);
  // Roots are tags whose code is the desktop id and whose parent is 1. Their children become
  // categories and their grandchildren subcategories, each level found by scanning the whole list.
  // Example: root 10, tag 20 with pid 10, and tags 30 and 31 with pid 20 give one category with
  // two subcategories.
  for (const Tag& root : tags) {
    if (root.code != desktopCode || root.pid != 1) continue;
    for (const Tag& category : tags) {
      if (category.pid != root.id) continue;
      QVector<std::pair<int, StoreSubCategory>> subs;
      for (const Tag& sub : tags)
        if (sub.pid == category.id)
          subs.push_back({sub.level, StoreSubCategory{sub.data, sub.appIds}});
      // Subcategories are ordered by level, higher first; equal levels keep the server's order.
      std::stable_sort(subs.begin(), subs.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      // The category's level becomes its order for the final sort.
      StoreCategory entry{category.data, category.level, {}};
      for (const auto& sub : subs) entry.subCategories.push_back(sub.second);
      categories.push_back(entry);
    }
  }
  sortLargerFirst(categories);
  return categories;
}

QVector<StoreCategory> AppStoreService::getSolution() {
  QVector<StoreCategory> solutions;
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return solutions;
  kd::NULLMSG request;
  kd::CateInfo response;
  const pbrpc::CallStatus status = pbrpc::BlockingCall(
      hub->store.get(), &kd::KelmoDeskService1_Stub::getSolution, request, &response, kSolutionMs);
  if (!status.ok()) return solutions;
  // Each solution becomes one category with its name and its idx as order, holding a single
  // subcategory with only its app ids, each cut at its first NUL.
  for (const kd::SubCateInfo& solution : response.subcatelist()) {
    StoreSubCategory apps;
    for (const std::string& id : solution.id()) apps.appIds.push_back(idText(id));
    solutions.push_back(
        StoreCategory{QString::fromStdString(solution.name()), solution.idx(), {apps}});
  }
  sortLargerFirst(solutions);
  return solutions;
}

std::string AppStoreService::getNotification() {
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return std::string();
  kd::GetNotificationReq request;
  request.set_code(DesktopAppId);
  kd::Notifaction response;
  const pbrpc::CallStatus status =
      pbrpc::BlockingCall(hub->store.get(), &kd::KelmoDeskService1_Stub::getNotification, request,
                          &response, kNoticeMs);
  // A failed call, a result other than 0 and a reply without notices all give the same empty
  // string.
  if (!status.ok() || response.return_().result() != 0) return std::string();
  std::string notices;
  // Example: notices "a" and "b" give "a" plus eight blanks, then "b" plus eight blanks.
  for (const std::string& notice : response.notify()) notices += utf8ToAnsi(notice) + "        ";
  return notices;
}

void AppStoreService::appDnloadsPlus(const QString& appId) {
  const std::shared_ptr<const HubStubs> hub = stubs();
  if (!hub) return;
  const std::shared_ptr<const StoreCatalogue> catalogue = appCatalogue().current();
  const auto entry = catalogue->constFind(appId.toUtf8());
  kd::AppDnloadsPlus request;
  request.set_appid(appId.toStdString());
  // The version sent is the one in the current catalogue; an id not found there sends an empty
  // version.
  request.set_ver(entry == catalogue->constEnd() ? std::string() : ansiToUtf8(entry->ver));
  // The date is the local time in Qt's text format.
  request.set_date(QDateTime::currentDateTime().toString(Qt::TextDate).toStdString());
  request.set_plusnum(1);
  kd::NULLMSG response;
  // The reply and any failure are ignored, and nothing is retried.
  pbrpc::BlockingCall(hub->store.get(), &kd::KelmoDeskService1_Stub::appDnloadsPlus, request,
                      &response, kDownloadReportMs);
}

void AppStoreService::startApp(const std::string& path, int needLogin) {
  DV_ASSERT_GUI_THREAD();
  KM_TRACE("[In] Start app: %s", path.c_str());
  // Only bit 1 can stop the start here; the permission bits do not.
  if ((needLogin & 1) && !isLoggedIn()) {
    showMessageBox(QStringLiteral("警告"), QStringLiteral("需要登录。"));
    return;
  }
  dvcommon::SpawnOptions options;
  options.argv = {path};
  // The app runs in its own folder.
  const std::size_t slash = path.rfind('/');
  // The working folder keeps its trailing slash. A path without a slash leaves it unset.
  if (slash != std::string::npos) options.workingDir = path.substr(0, slash + 1);
  int error = 0;
  const pid_t pid = dvcommon::spawnProcess(options, &error);
  // On failure spawnProcess reports the cause through error, which goes to the trace with the
  // path.
  if (pid <= 0) {
    KM_TRACE("[Error] Start app %s failed: %s", path.c_str(), std::strerror(error));
    showMessageBox(QStringLiteral("ERROR"), QStringLiteral("启动失败"));
    return;
  }
  // The desktop does not wait for the app; the child is reaped in the background.
  dvcommon::reapInBackground(pid);
}

void AppStoreService::showHelp(const std::string& name) {
  DV_ASSERT_GUI_THREAD();
  // The name comes from the store: only a plain file name may name the file.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    // Escaped: a line break (or a zero byte) in the store's name would end
    // the record and forge the next one.
    KM_TRACE("[Error] Help file name refused: %s", dvcommon::escapeLocalForLog(name).c_str());
    return;
  }
  // Example: the name "guide" opens programFolder() followed by "help/guide.pdf".
  const std::string helpFile = programFolder() + "help/" + name + ".pdf";
  const std::string viewer = helpViewerPath();
  if (!QFileInfo(QString::fromStdString(viewer)).isExecutable()) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(dvcommon::fromLocal(helpFile)));
    return;
  }
  dvcommon::SpawnOptions options;
  options.argv = {viewer, helpFile};
  const pid_t pid = dvcommon::spawnProcess(options);
  dvcommon::reapInBackground(pid);
}

}  // namespace desk
