// The engine's log: one process-wide callback, set at start.
#pragma once

#include <string>

#include "ferryclient/transfer_types.h"

namespace ferryclient {
namespace detail {

// Makes log the library's callback; an empty one keeps the callback in place.
void SetLogCallback(const TransferLogCallback& log);

// Hand the finished text to the callback with their priority (300, 600,
// 700); dropped while no callback is set. Any thread.
void LogError(const std::string& text);
void LogInfo(const std::string& text);
void LogDebug(const std::string& text);

}  // namespace detail
}  // namespace ferryclient
