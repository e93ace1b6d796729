// The desktop's record of one app: a row of config.db's apptable, an
// installed app of the my-desktop page, and the base of the store's
// catalogue record. Texts are bytes in the local code page
// (dvcommon/LocalCodePage.h); pic holds raw image bytes.
#pragma once

#include <cstdint>
#include <string>

namespace desk {

struct AppRecord {
  int localId = -1;  // apptable rowid; -1 when not stored
  int needp = 0;     // bit 1: needs a logged-in user; 2, 4, 8: permission level
  int cate = 0;
  std::string shortname;
  std::string name;
  std::string ver;
  std::string des;
  std::string path;  // program file; relative paths are below programFolder()
  std::string author;
  std::int64_t idx = 0;  // store order
  std::string pic;
  std::string appid;
};

}  // namespace desk
