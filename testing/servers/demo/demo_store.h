// The demo store of scripts/run, in one table for everything that speaks of
// it: the app store's catalogue (appstore.demo), the update server's
// packages (update.demo), the work site's demo pages (http.demo) and the
// demo app program with its help files. Header only, free of protobuf.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace standin_demo {

struct DemoApp {
  const char* id;  // the app id; the app installs at "<id>/<id>" below the program folder
  const char*
      shortname;  // the name on the desktop's tile and of its help file "help/<shortname>.pdf"
  const char* name;
  const char* des;
  int needLogined;
  int needpermit;
  int64_t idx;
  const char* ver;
  uint8_t r, g, b;  // the colour of its icon and of its window
};

inline constexpr DemoApp kDemoApps[] = {
    {"demo-aerotri", "空三加密", "空中三角测量", "航空影像的空中三角测量与区域网平差。", 1, 0, 10,
     "3.2.1", 33, 111, 204},
    {"demo-match", "影像匹配", "密集影像匹配", "从重叠影像生成密集点云。", 1, 1, 20, "2.0.4", 38,
     137, 121},
    {"demo-dem", "DEM 生产", "数字高程模型生产", "由点云生成与编辑数字高程模型。", 0, 3, 30,
     "1.4.0", 214, 120, 40},
    {"demo-ortho", "正射纠正", "正射影像纠正与镶嵌", "正射纠正、匀色与镶嵌。", 0, 3, 40, "5.1.0",
     140, 70, 170},
};

// The demo app of id; null when the store has none.
inline const DemoApp* findDemoApp(const std::string& id) {
  for (const DemoApp& app : kDemoApps)
    if (id == app.id) return &app;
  return nullptr;
}

// "#rrggbb" of the app's colour.
inline std::string colourOf(const DemoApp& app) {
  char text[8];
  std::snprintf(text, sizeof(text), "#%02x%02x%02x", app.r, app.g, app.b);
  return text;
}

// The side of a demo app's icon, and its pixel at (x, y) as 0xRRGGBBAA: a
// tile of the app's colour with rounded corners and a white band. The app
// store's catalogue and the installed program's icon are the same picture.
inline constexpr int kDemoIconSize = 48;
inline uint32_t demoIconPixel(const DemoApp& app, int x, int y) {
  const int last = kDemoIconSize - 1;
  const int dx = x < last - x ? x : last - x;
  const int dy = y < last - y ? y : last - y;
  const bool corner = dx < 6 && dy < 6 && (6 - dx) * (6 - dx) + (6 - dy) * (6 - dy) > 36;
  const bool band = y > 28 && y < 36;
  const uint32_t rgb = band ? 0xffffffu : (uint32_t{app.r} << 16 | uint32_t{app.g} << 8 | app.b);
  return rgb << 8 | (corner ? 0x00u : 0xffu);
}

// The file beside an installed demo app's program that names what it shows
// (written by its package, read by the program).
inline constexpr char kDemoAppInfoFile[] = "demo-app.ini";
// The name of the demo app program in the build's program folder.
inline constexpr char kDemoAppProgram[] = "kelmora-demo-app";
// The folder beside it with the help files, "<id>.pdf", and the icons,
// "<id>.png", made at build time.
inline constexpr char kDemoHelpFolder[] = "demo-help";

}  // namespace standin_demo
