// "appstore": the app-store service (kelmoradesk.KelmoDeskService1) on the
// hub's port. Without rules it answers an empty store: no apps, no category
// tags, no solutions, no notices (result 0); appDnloadsPlus is only
// recorded. Tests set the answers they need with the kit's rules; the call
// records tell the time-out and the response compression the caller asked
// for.
//
// Settings (--set key=value):
//   appstore.demo  "1": a small demo store (apps with icons, a category tree
//                  under the desktop's code, solutions, notices) for
//                  scripts/run
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "demo_store.h"
#include "kelmoradesk.pb.h"
#include "kelmoradesk/DesktopAppId.h"
#include "standin/host.h"

namespace {

namespace gp = google::protobuf;
namespace kd = kelmoradesk;

// ---- a tiny PNG writer for the demo icons

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put32(out,
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// The demo app's icon (demo_store.h), as PNG.
std::string demoIcon(const standin_demo::DemoApp& app) {
  const int size = standin_demo::kDemoIconSize;
  std::string raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < size; ++x) put32(raw, standin_demo::demoIconPixel(app, x, y));
  }
  uLongf packedSize = compressBound(raw.size());
  std::string packed(packedSize, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(packedSize);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, size);
  put32(header, size);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", std::string());
  return png;
}

// ---- the demo store (demo_store.h)

using standin_demo::DemoApp;
using standin_demo::kDemoApps;

kd::AppList demoApps() {
  kd::AppList list;
  for (const DemoApp& d : kDemoApps) {
    kd::AppInfo* app = list.add_appinfo();
    app->set_id(d.id);
    app->set_name(d.name);
    app->set_author("Kelmora 演示");
    app->set_des(d.des);
    app->set_pic(demoIcon(d));
    app->set_needlogined(d.needLogined);
    app->set_needpermit(d.needpermit);
    app->set_dnednum(1000 + d.idx);
    app->set_price(0);
    app->set_path(std::string(d.id) + "/" + d.id);
    app->set_shortname(d.shortname);
    app->set_idx(d.idx);
    app->set_enname(d.id);
    app->set_release(0);
    app->set_ver(d.ver);
  }
  return list;
}

kd::GetCateExRsp demoTags() {
  kd::GetCateExRsp tags;
  auto add = [&](int id, int pid, const char* data, int level, std::vector<const char*> apps) {
    kd::TagNode* node = tags.add_tagnode();
    node->set_id(id);
    node->set_pid(pid);
    node->set_data(data);
    node->set_code(kd::DesktopAppId);
    node->set_codename("Kelmora");
    node->set_level(level);
    for (const char* a : apps) node->add_appid(a);
  };
  add(10, 1, "桌面软件", 0, {});
  add(11, 10, "数据处理", 2, {});
  add(12, 10, "成果生产", 1, {});
  add(21, 11, "空三", 2, {"demo-aerotri"});
  add(22, 11, "匹配", 1, {"demo-match"});
  add(23, 12, "高程", 2, {"demo-dem"});
  add(24, 12, "正射", 1, {"demo-ortho"});
  return tags;
}

kd::CateInfo demoSolutions() {
  kd::CateInfo solutions;
  solutions.set_name("解决方案");
  kd::SubCateInfo* aerial = solutions.add_subcatelist();
  aerial->set_name("航测内业");
  aerial->set_idx(2);
  for (const char* a : {"demo-aerotri", "demo-match", "demo-dem"}) aerial->add_id(a);
  kd::SubCateInfo* mapping = solutions.add_subcatelist();
  mapping->set_name("正射制图");
  mapping->set_idx(1);
  for (const char* a : {"demo-dem", "demo-ortho"}) mapping->add_id(a);
  return solutions;
}

class AppStoreService : public kd::KelmoDeskService1 {
 public:
  explicit AppStoreService(bool demo) : demo_(demo) {}

  void getAllApp(gp::RpcController*, const kd::NULLMSG*, kd::AppList* response,
                 gp::Closure* done) override {
    if (demo_) *response = demoApps();
    done->Run();
  }
  void getSolution(gp::RpcController*, const kd::NULLMSG*, kd::CateInfo* response,
                   gp::Closure* done) override {
    if (demo_) {
      *response = demoSolutions();
    } else {
      response->set_name("");
    }
    done->Run();
  }
  void getNotification(gp::RpcController*, const kd::GetNotificationReq*, kd::Notifaction* response,
                       gp::Closure* done) override {
    response->mutable_return_()->set_result(0);
    if (demo_) {
      response->add_notify("欢迎使用 Kelmora 摄影测量数据云桌面（演示环境）");
      response->add_notify("演示账号的密码在每次运行时重新生成");
    }
    done->Run();
  }
  void appDnloadsPlus(gp::RpcController*, const kd::AppDnloadsPlus*, kd::NULLMSG*,
                      gp::Closure* done) override {
    done->Run();
  }
  void getCateEx(gp::RpcController*, const kd::NULLMSG*, kd::GetCateExRsp* response,
                 gp::Closure* done) override {
    if (demo_) *response = demoTags();
    done->Run();
  }

 private:
  const bool demo_;
};

}  // namespace

KELMORA_STANDIN_SERVICE(appstore, [](standin::StandinHost& host) {
  host.AddService("appstore", new AppStoreService(host.Setting("appstore.demo") == "1"));
});
