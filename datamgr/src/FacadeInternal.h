// What the facade's source files share.
#pragma once

namespace dvdm {

// "Not found" of every unsigned id (-1).
constexpr unsigned int kNone = 0xFFFFFFFFu;

}  // namespace dvdm
