// The demo web pages of scripts/run (see demo_web_pages.h).
#include "demo_web_pages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <vector>

#include "demo_store.h"

namespace standin_demo {
namespace {

using kelmora::standin::HttpRequest;
using kelmora::standin::HttpResponse;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding: '+' becomes a space and "%hh" becomes one byte; a '%' that is not followed
// by two hex digits is kept as it is, so "a%2" stays "a%2" while "a%2B" gives "a+".
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One style sheet shared by every page; the header's background is set per page through page's
// colour argument.
const char kStyle[] =
    "body{font-family:'Noto Sans CJK "
    "SC',sans-serif;margin:0;background:#f3f5f8;color:#333;font-size:14px}"
    "header{color:#fff;padding:18px 32px}"
    "header h1{margin:0;font-size:24px;font-weight:normal}"
    "header p{margin:6px 0 0;font-size:15px}"
    "main{display:flex;flex-wrap:wrap;padding:8px 20px}"
    "section{background:#fff;margin:10px 12px;padding:14px 20px;border-radius:6px;box-shadow:0 1px "
    "3px #c8ccd2;"
    "flex:1 1 360px}"
    "section h2{margin:0 0 10px;font-size:17px;color:#1769c2}"
    "ul{margin:0;padding-left:18px}li{margin:5px 0}"
    ".date{color:#888;margin-right:8px}"
    ".app{border-left:4px solid;padding:2px 0 2px 10px;margin:8px 0}"
    ".app b{font-size:15px}"
    "a{color:#1769c2;text-decoration:none}"
    "a.download{display:inline-block;background:#e8590c;color:#fff;padding:12px "
    "26px;border-radius:4px;"
    "font-size:16px;margin:6px 0}"
    ".note{color:#888;font-size:13px}"
    "table td{padding:4px 14px 4px 0}";

// A page with the header in colour, the body's sections, and the script at
// its end. data-* attributes of the body carry texts for the script.
std::string page(const std::string& title, const std::string& colour, const std::string& heading,
                 const std::string& greeting, const std::string& data, const std::string& sections,
                 const std::string& script) {
  // All arguments go in as raw HTML, so callers must escape any text taken from a request; the
  // data string is pasted inside the body tag as attributes.
  return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>" + title + "</title><style>" +
         kStyle + "</style></head><body " + data + "><header style='background:" + colour +
         "'><h1>" + heading + "</h1><p>" + greeting + "</p></header><main>" + sections +
         "</main><script>" + script + "</script></body></html>";
}

HttpResponse html(const std::string& body) {
  HttpResponse answer;
  answer.set_status(200);
  answer.set_content_type("text/html; charset=utf-8");
  answer.set_body(body);
  return answer;
}

// The script's way to the site's own address.
const char kOrigin[] = "function origin(){return location.protocol+'//'+location.host;}";

// The greeting and the body's data-user attribute both use the escaped name, and an empty name
// gives the logged-out greeting.
HttpResponse discoverPage(const std::string& user, long long dataBytes) {
  const std::string who = htmlEscaped(user);
  const std::string greeting = user.empty() ? "您还没有登录，登录后这里显示为您推荐的资源。"
                                            : who + "，欢迎回来！以下是为您推荐的资源。";
  std::string apps;
  for (const DemoApp& app : kDemoApps) {
    // Every store app gets one entry; its "查看介绍" link calls showApp with the app id, which opens
    // the app page with that id as its query.
    apps += std::string("<div class='app' style='border-color:") + colourOf(app) + "'><b>" +
            app.name + "</b> " + app.ver + "<br>" + app.des + " <a href='#' onclick=\"showApp('" +
            app.id + "');return false\">查看介绍</a></div>";
  }
  char size[32];
  // Sizes of at least 1 MiB show whole megabytes, smaller ones whole kilobytes, both rounded down:
  // 5000000 bytes shows 4 MB, 500000 bytes shows 488 KB.
  if (dataBytes >= 1024 * 1024)
    std::snprintf(size, sizeof(size), "%lld MB", dataBytes / (1024 * 1024));
  else
    std::snprintf(size, sizeof(size), "%lld KB", dataBytes / 1024);
  const std::string sections =
      "<section><h2>通知公告</h2><ul>"
      "<li><span class='date'>12-01</span>云岚森数据中心完成扩容，影像处理队列提速一倍。</li>"
      "<li><span class='date'>11-20</span>空三加密 3.2 发布：支持倾斜影像的区域网平差。</li>"
      "<li><span class='date'>11-08</span>正射纠正新增自动匀色，欢迎在技术论坛反馈使用体验。</li>"
      "</ul><p class='note' id='visits'></p></section>"
      "<section><h2>示例数据</h2><p>一组航测示例数据，用于试用空三加密与影像匹配。</p>"
      "<a class='download' href='" +
      std::string(kDataFilePath) + "'>下载航测示例数据（" + size +
      "）</a>"
      "<p class='note'>文件由桌面的下载管理保存，可在下载列表中查看进度、暂停和继续。</p>"
      "<p><a href='#' onclick=\"obj_open_url.open(origin()+'/schola/');return "
      "false\">在浏览器中打开平台主页</a></p>"
      "</section>"
      "<section><h2>推荐软件</h2>" +
      apps + "</section>";
  // Runs only where the hosting view exposes obj_open_url: it stores the page's user name in the
  // local cache, adds one to a cached visit counter (missing counts as 0) and writes the new count
  // into the #visits paragraph.
  const std::string script =
      std::string(kOrigin) + "function showApp(id){obj_open_url.open_url(origin()+'" +
      kAppPagePath +
      "?appId='+id);}"
      "if(window.obj_open_url){"
      "obj_open_url.save_local_cache('userName',document.body.getAttribute('data-user'));"
      "var n=parseInt(obj_open_url.read_local_cache('visits')||'0')+1;"
      "obj_open_url.save_local_cache('visits',String(n));"
      "document.getElementById('visits').textContent='本次运行中第 '+n+' 次打开发现页';}";
  return html(page("发现", kDiscoverColour, "发现 · Kelmora 数据云", greeting,
                   "data-user='" + who + "'", sections, script));
}

// An unknown or empty id gives a 404 page that repeats the escaped id.
HttpResponse appPage(const std::string& id) {
  const DemoApp* app = findDemoApp(id);
  if (!app) {
    HttpResponse missing =
        html(page("没有这个软件", "#888888", "没有这个软件",
                  "应用商店中没有编号为 " + htmlEscaped(id) + " 的软件。", "", "", ""));
    missing.set_status(404);
    return missing;
  }
  const std::string sections =
      std::string("<section><h2>软件介绍</h2><p>") + app->des + "</p><table><tr><td>版本</td><td>" +
      app->ver + "</td></tr><tr><td>桌面上的名称</td><td>" + app->shortname +
      "</td></tr><tr><td>需要登录</td><td>" + (app->needLogined ? "是" : "否") +
      "</td></tr></table><p>在桌面的“软件商店”页找到“" + app->shortname +
      "”，点击“下载”即可安装；安装后在“我的桌面”页点击“打开软件”启动。</p>"
      "<p><a href='#' onclick='back();return false'>返回发现</a></p></section>";
  // back reopens the discover page with the user name cached by that page, URI-encoded into its
  // userName query.
  const std::string script =
      std::string(kOrigin) +
      "function back(){var u=window.obj_open_url?obj_open_url.read_local_cache('userName'):'';"
      "obj_open_url.open_url(origin()+'" +
      kDiscoverPath + "?userName='+encodeURIComponent(u));}";
  return html(page(app->shortname, colourOf(*app), app->name,
                   std::string(app->shortname) + " · 版本 " + app->ver, "", sections, script));
}

HttpResponse memberPage(const std::string& user) {
  // The password of the address is never shown.
  const std::string who = htmlEscaped(user);
  // An empty name gives a section saying no login name arrived, in place of the member table.
  const std::string sections =
      user.empty() ? std::string("<section><h2>个人信息</h2><p>没有收到登录名。</p></section>")
                   : "<section><h2>个人信息</h2><table><tr><td>登录名</td><td>" + who +
                         "</td></tr><tr><td>所在单位</td><td>测绘一院 · 航测部</td></tr>"
                         "<tr><td>账号状态</td><td>正常（演示账号）</td></tr></table>"
                         "<p class='note'>演示环境的账号每次运行时重新生成密码。</p></section>";
  return html(
      page("个人信息", kDiscoverColour, "个人信息", user.empty() ? "" : who, "", sections, ""));
}

HttpResponse siteHome() {
  const std::string sections =
      "<section><h2>Kelmora "
      "数据云</h2><p>摄影测量数据云平台的演示工作站点。在桌面上登录后，“发现”页显示为您推荐的"
      "资源，“技术论坛”页是平台的问答社区。</p></section>";
  return html(
      page("Kelmora 数据云", kDiscoverColour, "Kelmora 数据云", "演示工作站点", "", sections, ""));
}

// One forum thread; its index in kTopics is the id in its address.
struct Topic {
  const char* title;
  const char* author;
  int replies;
  const char* text;
};

const Topic kTopics[] = {
    {"倾斜影像空三加密失败，提示连接点不足怎么办？", "测绘一院 王工", 12,
     "检查影像重叠度：航向重叠不低于 80%，旁向不低于 "
     "70%。也可以在空三加密的设置中放宽连接点的匹配阈值。"},
    {"分享：DEM 生产中的水面置平经验", "数据中心 李工", 8,
     "先用影像匹配生成点云，再在 DEM 生产中绘制水面范围，统一赋高程，最后与周边地形接边。"},
    {"正射纠正的匀色效果如何调整？", "航测部 陈工", 5,
     "新版正射纠正提供自动匀色，可在镶嵌前选择参考影像，匀色强度建议从 0.6 开始试。"},
};

// Builds the forum like discoverPage builds its page: escaped user in the greeting and in
// data-user, one entry per thread, and a script keeping the user name under "myuser" and its own
// visit counter.
HttpResponse forumPage(const std::string& user) {
  const std::string who = htmlEscaped(user);
  const std::string greeting =
      user.empty() ? "您还没有登录，登录桌面后即可发帖和回复。" : who + "，欢迎来到技术论坛！";
  std::string topics;
  for (size_t i = 0; i < sizeof(kTopics) / sizeof(kTopics[0]); ++i) {
    // Thread i links to topic.action?id=i through showTopic.
    topics += "<li><a href='#' onclick='showTopic(" + std::to_string(i) + ");return false'>" +
              kTopics[i].title + "</a> <span class='note'>" + kTopics[i].author + " · " +
              std::to_string(kTopics[i].replies) + " 条回复</span></li>";
  }
  const std::string sections =
      "<section><h2 style='color:#2e7d4f'>最新讨论</h2><ul>" + topics +
      "</ul></section>"
      "<section><h2 style='color:#2e7d4f'>我的论坛</h2><table><tr><td>用户</td><td>" +
      (user.empty() ? std::string("未登录") : who) +
      "</td></tr><tr><td>我的帖子</td><td>0</td></tr><tr><td>我的回复</td><td>2</td></tr></table>"
      "<p class='note' id='visits'></p></section>";
  const std::string script =
      std::string(kOrigin) +
      "function showTopic(i){obj_open_url.open_url(origin()+'/forum/topic.action?id='+i);}"
      "if(window.obj_open_url){"
      "obj_open_url.save_local_cache('myuser',document.body.getAttribute('data-user'));"
      "var n=parseInt(obj_open_url.read_local_cache('visits')||'0')+1;"
      "obj_open_url.save_local_cache('visits',String(n));"
      "document.getElementById('visits').textContent='本次运行中第 '+n+' 次来到论坛';}";
  return html(page("技术论坛", kForumColour, "技术论坛", greeting, "data-user='" + who + "'",
                   sections, script));
}

// The id must be exactly one decimal digit; anything else, "10" or an empty id included, maps to
// count and gets the 404 page, as does a digit of 3 or more while kTopics has three threads.
HttpResponse topicPage(const std::string& id) {
  const size_t count = sizeof(kTopics) / sizeof(kTopics[0]);
  const size_t i = id.size() == 1 && std::isdigit(static_cast<unsigned char>(id[0]))
                       ? static_cast<size_t>(id[0] - '0')
                       : count;
  if (i >= count) {
    HttpResponse missing =
        html(page("没有这个帖子", kForumColour, "技术论坛", "没有这个帖子。", "", "", ""));
    missing.set_status(404);
    return missing;
  }
  const Topic& topic = kTopics[i];
  const std::string sections =
      std::string("<section><h2 style='color:#2e7d4f'>") + topic.title + "</h2><p>" + topic.text +
      "</p><p class='note'>" + topic.author + " · " + std::to_string(topic.replies) +
      " 条回复</p><p><a href='#' onclick='back();return false'>返回论坛</a></p></section>";
  // Like the app page's back, but with the forum's cache key and query name.
  const std::string script =
      std::string(kOrigin) +
      "function back(){var u=window.obj_open_url?obj_open_url.read_local_cache('myuser'):'';"
      "obj_open_url.open_url(origin()+'" +
      kForumPath + "?myuser='+encodeURIComponent(u));}";
  return html(page("技术论坛", kForumColour, "技术论坛", topic.author, "", sections, script));
}

}  // namespace

// Any other name, including an empty one, means no demo site.
DemoSite demoSiteNamed(const std::string& name) {
  if (name == "site") return DemoSite::kWorkSite;
  if (name == "forum") return DemoSite::kForum;
  return DemoSite::kNone;
}

// Splits the query on '&' and decodes both the name and the value of each pair; the first pair
// whose name matches wins. A missing key and a key without '=' both give an empty string, so
// "userName=a%20b&x=1" gives "a b" for userName and nothing for y.
std::string queryValue(const std::string& query, const std::string& key) {
  size_t start = 0;
  // Using <= lets the segment after a trailing '&', or an empty query, still be checked as one
  // empty pair.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    // With no '=', substr(0, npos) takes the whole pair as the name.
    if (percentDecoded(pair.substr(0, eq)) == key)
      return eq == std::string::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    start = end + 1;
  }
  return std::string();
}

// Escapes the five characters special in HTML text and attributes; escaping the single quote
// matters because the pages quote data-user with it.
std::string htmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the work site serves a file, so any other site succeeds at once.
bool prepareDemoWeb(const DemoWeb& web) {
  if (web.site != DemoSite::kWorkSite) return true;
  const std::string folder = web.root + "/files";
  ::mkdir(web.root.c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  // kDataFilePath serves both as the address path and as the path below root where the file is
  // written.
  const std::string path = web.root + kDataFilePath;
  struct stat st {};
  // A file already of exactly the wanted size is reused; any other size is rewritten from the
  // start.
  if (::stat(path.c_str(), &st) == 0 && st.st_size == web.dataBytes) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Lines that number themselves, so that a resumed file shows where its
  // parts meet.
  std::vector<char> block(64 * 1024);
  // Each 32-byte line numbers its own starting offset: the third line of the second 64 KiB block
  // reads "kelmora demo 000000000000065600" and a newline.
  long long written = 0;
  while (out && written < web.dataBytes) {
    for (size_t i = 0; i < block.size(); i += 32) {
      char line[33];
      // The prefix, eighteen digits and the newline fill exactly 32 bytes; only those are copied,
      // leaving out the terminating zero.
      std::snprintf(line, sizeof(line), "kelmora demo %018lld\n",
                    written + static_cast<long long>(i));
      std::copy(line, line + 32, block.begin() + static_cast<long>(i));
    }
    // The final block is cut to the bytes still missing, so a size that is not a multiple of 32
    // ends in the middle of a line.
    const long long n =
        std::min<long long>(static_cast<long long>(block.size()), web.dataBytes - written);
    out.write(block.data(), n);
    written += n;
  }
  // False when the file could not be opened or a write failed.
  return static_cast<bool>(out);
}

// Dispatches on the path alone, with each page reading its own query value; paths unknown to the
// site give nullopt.
std::optional<HttpResponse> demoWebAnswer(const DemoWeb& web, const HttpRequest& request) {
  const std::string& path = request.path();
  if (web.site == DemoSite::kWorkSite) {
    if (path == kDiscoverPath)
      return discoverPage(queryValue(request.query(), "userName"), web.dataBytes);
    if (path == kMemberInfoPath) return memberPage(queryValue(request.query(), "userName"));
    if (path == kAppPagePath) return appPage(queryValue(request.query(), "appId"));
    if (path == "/" || path == "/schola" || path == "/schola/") return siteHome();
    // The data file is served from that path, with web.dataRate as its bytes-per-second setting.
    if (path == kDataFilePath) {
      HttpResponse file;
      file.set_file(kDataFilePath);
      file.set_bytes_per_second(web.dataRate);
      return file;
    }
  } else if (web.site == DemoSite::kForum) {
    if (path == kForumPath) return forumPage(queryValue(request.query(), "myuser"));
    if (path == "/forum/topic.action") return topicPage(queryValue(request.query(), "id"));
    // The forum's root shows the logged-out forum page.
    if (path == "/") return forumPage(std::string());
  }
  return std::nullopt;
}

}  // namespace standin_demo
