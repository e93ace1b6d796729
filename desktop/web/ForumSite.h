// The forum site: one outside web site, the same for every work site. Its
// host is set at build time (CMake cache variable KELMORA_FORUM_HOST); a
// "forumhost" row in config.db's configtable overrides it. Either may name a
// port after a ":" ("127.0.0.1:8091"): the forum's address is
// "http://<forum host>/account/...", and the page's script object compares
// the host alone.
#pragma once

namespace desk {

inline constexpr char kForumHost[] = KELMORA_FORUM_HOST;

}  // namespace desk
