#include "core/TextCodec.h"

#include <cstring>
#include <string_view>

#include "dvcommon/LocalCodePage.h"
#include "hubclient/logger.h"

namespace dvdm {

namespace {

// The text up to its first zero byte.
std::string_view untilZero(const std::string& text) { return std::string_view(text.c_str()); }

}  // namespace

std::string utf8ToMultibyte(const std::string& utf8) {
  return dvcommon::utf8ToLocal(untilZero(utf8));
}

bool utf8ToMultibyte(const std::string& utf8, char* out, int size) {
  if (!out || size <= 0) return false;
  const std::string local = utf8ToMultibyte(utf8);
  // The converted text needs its bytes and a terminator, and must stay below size.
  if (local.size() + 1 >= static_cast<size_t>(size)) return false;
  std::memset(out, 0, static_cast<size_t>(size));
  std::memcpy(out, local.data(), local.size());
  return true;
}

std::string multibyteToUtf8(const std::string& local) {
  return dvcommon::localToUtf8(untilZero(local));
}

void forwardTransferLog(int priority, const std::string& text) {
  hubclient::Logger::Instance(true).log(priority, text);
}

}  // namespace dvdm
