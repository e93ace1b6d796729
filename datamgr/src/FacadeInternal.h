// What the facade's source files share.
#pragma once

namespace dvdm {

// The facade's source unit, as its log lines name it.
constexpr char kFacadeUnit[] = "DvDataMgr.cpp";
// "Not found" of every unsigned id (-1).
constexpr unsigned int kNone = 0xFFFFFFFFu;

}  // namespace dvdm
