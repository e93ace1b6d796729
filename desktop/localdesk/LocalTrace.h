// Trace records of the my-desktop page and its download callback, filed
// under the page's module name "LocalDesktop" with the operation named at
// the site (the callback's records belong to the page).
#pragma once

#include "core/DeskTrace.h"

#define LOCALDESK_TRACE(operation, message, ...)                                           \
  ::dvcommon::writeTraceRecord("[%s-%s] " message "!\n File : %s, FUNC : %s, Line: %d \n", \
                               ::dvcommon::formatLogTime().c_str(), ::desk::kTraceTag,     \
                               ##__VA_ARGS__, "LocalDesktop", operation, __LINE__)
