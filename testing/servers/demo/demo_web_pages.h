// The web pages of scripts/run's demo, served by the HTTP stand-in
// (http.demo): the work site's pages that the desktop shows (the discover
// page, the member-information page, an app's page, the site's home) and the
// forum's pages, small and in Chinese. The pages use the desktop's script
// object "obj_open_url" as the platform's pages do: a link loads an app's
// page into the view (open_url), one opens the site in the user's browser
// (open), the cache keeps the signed-on user and the visits of the run
// (save_local_cache, read_local_cache); a plain link to the demo data file
// makes the desktop save it through its download list.
//
// The colours below mark the pages and the download link, so that a test
// finds them on the screen as a person would.
#pragma once

#include <optional>
#include <string>

#include "http_standin.pb.h"

namespace standin_demo {

// The work site's pages, below "/schola/".
inline constexpr char kDiscoverPath[] = "/schola/user_deskLogin.action";
inline constexpr char kMemberInfoPath[] = "/schola/user_findUserInfoByApp.action";
inline constexpr char kAppPagePath[] = "/schola/app_detail.action";
// The forum's page for the signed-on user.
inline constexpr char kForumPath[] = "/account/ajax/mylogin_process/";
// The demo data file behind the discover page's download link.
inline constexpr char kDataFilePath[] = "/files/kelmora-demo-survey.dat";

// The discover page's header, the forum's header and the download link's
// ground, as "#rrggbb" and as 0xRRGGBB.
inline constexpr char kDiscoverColour[] = "#1769c2";
inline constexpr unsigned kDiscoverRgb = 0x1769c2;
inline constexpr char kForumColour[] = "#2e7d4f";
inline constexpr unsigned kForumRgb = 0x2e7d4f;
inline constexpr char kDownloadColour[] = "#e8590c";
inline constexpr unsigned kDownloadRgb = 0xe8590c;

enum class DemoSite { kNone, kWorkSite, kForum };

struct DemoWeb {
  DemoSite site = DemoSite::kNone;
  std::string root;                          // the HTTP stand-in's root folder
  long long dataBytes = 32LL * 1024 * 1024;  // the size of the demo data file
  int dataRate = 2 * 1024 * 1024;            // its bytes per second, so that its progress shows
};

// The site that an http.demo setting names ("site", "forum"); kNone for any
// other text.
DemoSite demoSiteNamed(const std::string& name);

// Writes the demo data file below the work site's root (when it is not
// there with its size). False when it cannot be written.
bool prepareDemoWeb(const DemoWeb& web);

// The demo page at the request's path, or nothing when the demo has none
// there (the stand-in then serves the file below its root).
std::optional<kelmora::standin::HttpResponse> demoWebAnswer(
    const DemoWeb& web, const kelmora::standin::HttpRequest& request);

// The value of key in a query ("a=1&b=x%20y"), percent-decoded ("+" is a
// blank); empty when it is absent.
std::string queryValue(const std::string& query, const std::string& key);
// text with &, <, >, " and ' as HTML entities.
std::string htmlEscaped(const std::string& text);

}  // namespace standin_demo
