// The library's log: lines go to the sink set by SetLogger.
#pragma once

#include <string>

#include "pbrpc/common.h"

namespace pbrpc {
namespace internal {

void Log(int priority, const std::string& text);

}  // namespace internal
}  // namespace pbrpc
