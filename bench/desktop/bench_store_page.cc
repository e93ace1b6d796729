// bench_store_page: the apps page of the store with 5,000 apps, each with a
// 48 x 48 icon, served by the app-store stand-in (a real process at
// 127.0.0.51 on the hub's port), side by side in one run with the bare
// getAllApp call that fetches the same catalogue.
//
//   bench_store_page [--quick] [--runs N] [--apps N]
//
// Per run, alternating:
//   - bare: AppStoreService::getAllApp on the GUI thread, timed;
//   - page: a fresh apps page (1100 x 644, the main window's page area) is
//     shown with an empty catalogue; timed from the show to the end of the
//     first paint of its main view that draws the first page of items, and
//     from the arrival of the loaded menu (the loader's getAllApp has then
//     returned) to that paint. Resident memory is read before the page is
//     built and after its first page is drawn.
// Prints medians and best times, the page's time after the call beside the
// target of 0.5 s, the ratio to the bare call, and the memory the page adds
// (target: under 100 MiB). Offscreen platform. Asserts nothing about speed;
// fails only when the page does not draw.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_args.h"
#include "dvcommon/ProcStat.h"
#include "kelmoradesk.pb.h"
#include "kelmoradesk/DesktopAppId.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "settings/ServerAddress.h"
#include "standin/process.h"
#include "store/MainScene.h"
#include "store/MainView.h"
#include "store/MenuItem.h"
#include "store/StorePage.h"
#include "ui/DownloadQueue.h"
#include "ui/StoreItem.h"

namespace {

namespace kd = kelmoradesk;

const char kStandinHost[] = "127.0.0.51";

// A 48 x 48 icon that differs from app to app: a gradient tile with a
// ring, as PNG (a few KiB, as real program icons).
std::string icon(int k) {
  QImage image(48, 48, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 48, 48);
  g.setColorAt(0, QColor::fromHsv((k * 37) % 360, 160, 230));
  g.setColorAt(1, QColor::fromHsv((k * 37 + 90) % 360, 200, 140));
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(1, 1, 46, 46), 9, 9);
  p.setPen(QPen(QColor(255, 255, 255, 200), 3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(24 + k % 7 - 3, 24 + k % 5 - 2), 12 + k % 4, 12 + k % 4);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

kd::AppList catalogue(int apps, size_t* iconBytes) {
  kd::AppList list;
  *iconBytes = 0;
  for (int k = 1; k <= apps; ++k) {
    kd::AppInfo* app = list.add_appinfo();
    const std::string id = "bench-" + std::to_string(k);
    app->set_id(id);
    app->set_name("摄影测量程序 " + std::to_string(k));
    app->set_shortname("程序 " + std::to_string(k));
    app->set_author("Kelmora");
    app->set_des("空中三角测量、密集匹配与正射影像生产的第 " + std::to_string(k) + " 个工具。");
    app->set_pic(icon(k));
    *iconBytes += app->pic().size();
    app->set_path("apps/" + id + "/" + id);
    app->set_idx(k);
    app->set_ver("1." + std::to_string(k % 10));
  }
  return list;
}

// Ten categories of 50 apps under the desktop's root.
kd::GetCateExRsp categories(int apps) {
  kd::GetCateExRsp tree;
  auto add = [&](int id, int pid, const std::string& data, int level) {
    kd::TagNode* node = tree.add_tagnode();
    node->set_id(id);
    node->set_pid(pid);
    node->set_data(data);
    node->set_code(kd::DesktopAppId);
    node->set_level(level);
    return node;
  };
  add(10, 1, "root", 0);
  for (int c = 0; c < 10; ++c) {
    add(100 + c, 10, "类别 " + std::to_string(c + 1), 10 - c);
    kd::TagNode* sub = add(1000 + c, 100 + c, "子类", 1);
    for (int k = 1 + c * 50; k <= std::min(apps, (c + 1) * 50); ++k)
      sub->add_appid("bench-" + std::to_string(k));
  }
  return tree;
}

// Notes the end of the first paint of the main view's viewport that draws
// items (the paint runs inside the event's delivery, so the time is taken
// by the loop once the event has been handled), and when the loaded menu
// arrives.
class Watch : public QObject {
 public:
  explicit Watch(desk::StorePage* page) : m_page(page) {}
  bool loadedSeen = false;
  bool paintSeen = false;
  qint64 loadedAtNs = -1;
  QElapsedTimer* clock = nullptr;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == static_cast<QEvent::Type>(desk::kLoadedEvent) && !loadedSeen) {
      loadedSeen = true;
      loadedAtNs = clock->nsecsElapsed();
    }
    if (event->type() == QEvent::Paint && watched == m_page->mainView()->viewport() && loadedSeen) {
      desk::MenuItem* current = m_page->scene()->currentMenu();
      if (current && !current->shownItems().isEmpty()) paintSeen = true;
    }
    return false;
  }

 private:
  desk::StorePage* m_page;
};

struct PageSample {
  double totalMs = -1;      // show to first drawn page
  double afterCallMs = -1;  // loaded menu (call returned) to first drawn page
  long addedKib = 0;        // resident memory added by the page
};

PageSample runPage() {
  desk::appCatalogue().clear();
  desk::storeItemsByAppId.clear();
  malloc_trim(0);
  const long before = dvcommon::readProcStatusKib(::getpid(), "VmRSS:");
  PageSample sample;
  QElapsedTimer clock;
  {
    desk::StorePage page(desk::MainView::kApps);
    Watch watch(&page);
    watch.clock = &clock;
    page.mainView()->installEventFilter(&watch);
    page.mainView()->viewport()->installEventFilter(&watch);
    page.resize(1100, 644);
    clock.start();
    page.show();
    while (!watch.paintSeen && clock.elapsed() < 120000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (!watch.paintSeen) return sample;
    const qint64 drawnNs = clock.nsecsElapsed();
    sample.totalMs = drawnNs / 1e6;
    sample.afterCallMs = (drawnNs - watch.loadedAtNs) / 1e6;
    sample.addedKib = dvcommon::readProcStatusKib(::getpid(), "VmRSS:") - before;
  }
  desk::appCatalogue().clear();
  desk::storeItemsByAppId.clear();
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}
double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int apps = 5000;
  if (!bench::ParseCountArgs(argc, argv, "bench_store_page",
                             {{"runs", &runs, 1}, {"apps", &apps, 0}}))
    return 2;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // config.db and the trace file go into a folder of the bench's own.
  QTemporaryDir work;
  if (!work.isValid() || !QDir::setCurrent(work.path())) {
    std::fprintf(stderr, "bench_store_page: no working folder\n");
    return 1;
  }

  standin::StandinProcess servers({"hub", "account", "permit", "appstore"}, {}, kStandinHost);
  if (!servers.Start(desk::kHubPort)) {
    std::fprintf(stderr, "bench_store_page: cannot start the stand-in servers at %s:%d\n",
                 kStandinHost, desk::kHubPort);
    return 1;
  }
  size_t iconBytes = 0;
  const kd::AppList list = catalogue(apps, &iconBytes);
  if (servers.control().Respond("kelmoradesk.KelmoDeskService1.getAllApp", list) < 0 ||
      servers.control().Respond("kelmoradesk.KelmoDeskService1.getCateEx", categories(apps)) < 0) {
    std::fprintf(stderr, "bench_store_page: the stand-in took no answers\n");
    return 1;
  }
  desk::AppStoreService& service = desk::AppStoreService::instance();
  if (!service.connectHub(QString::fromLatin1(kStandinHost), desk::kCloudSite)) {
    std::fprintf(stderr, "bench_store_page: no hub connection\n");
    return 1;
  }

  // One unmeasured round of each warms the connection, the caches and the
  // fonts.
  service.getAllApp();
  runPage();

  std::vector<double> bare, total, afterCall;
  long addedKib = 0;
  for (int run = 0; run < runs; ++run) {
    QElapsedTimer clock;
    clock.start();
    const desk::StoreCatalogue fetched = service.getAllApp();
    bare.push_back(clock.nsecsElapsed() / 1e6);
    if (fetched.size() != apps + 1) {
      std::fprintf(stderr, "bench_store_page: the call gave %d apps\n",
                   static_cast<int>(fetched.size()) - 1);
      return 1;
    }
    const PageSample s = runPage();
    if (s.totalMs < 0) {
      std::fprintf(stderr, "bench_store_page: the page drew no items\n");
      return 1;
    }
    total.push_back(s.totalMs);
    afterCall.push_back(s.afterCallMs);
    addedKib = std::max(addedKib, s.addedKib);
  }
  service.end();

  std::printf("store page with %d apps (%.1f MiB of 48 x 48 PNG icons), %d runs, offscreen\n", apps,
              iconBytes / 1048576.0, runs);
  std::printf("%-44s %10s %10s\n", "", "median ms", "best ms");
  std::printf("%-44s %10.1f %10.1f\n", "bare getAllApp call", median(bare), best(bare));
  std::printf("%-44s %10.1f %10.1f\n", "page: show to first drawn page", median(total),
              best(total));
  std::printf("%-44s %10.1f %10.1f\n", "page: loaded menu to first drawn page", median(afterCall),
              best(afterCall));
  std::printf(
      "page after the call: %.0f ms (target 500 ms or less); page total / bare call: %.2f\n",
      median(afterCall), median(total) / median(bare));
  std::printf(
      "memory the page adds (resident, largest of the runs): %.1f MiB (target under 100 MiB); peak "
      "resident %.1f MiB\n",
      addedKib / 1024.0, dvcommon::readProcStatusKib(::getpid(), "VmHWM:") / 1024.0);
  return 0;
}
