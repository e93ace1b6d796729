// The forum site: one outside web site, the same for every work site. Its
// host is set at build time (CMake cache variable KELMORA_FORUM_HOST); a
// "forumhost" row in config.db's configtable overrides it.
#pragma once

namespace desk {

inline constexpr char kForumHost[] = KELMORA_FORUM_HOST;

}  // namespace desk
