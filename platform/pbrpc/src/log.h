// The library's log: lines go to the sink set by SetLogger.
#pragma once

#include <cstddef>
#include <string>

#include "pbrpc/common.h"

namespace pbrpc {
namespace internal {

void Log(int priority, const std::string& text);

// What a peer sent (a service or method name, say), as it may appear in a
// log line or an error text: at most kQuotedBytes of it, cut between UTF-8
// characters and followed by its length when cut, with control bytes
// escaped, so that a peer can neither flood the log nor write lines of its
// own into it.
constexpr size_t kQuotedBytes = 200;
std::string Quoted(const std::string& text);

// The length of the longest start of text, at most max_bytes long, that
// does not end inside a UTF-8 character.
size_t CutBetweenCharacters(const std::string& text, size_t max_bytes);

}  // namespace internal
}  // namespace pbrpc
