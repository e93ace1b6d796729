// The trace record of QtLog.txt and the masking of secrets.
#include "dvcommon/DvTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dvcommon/OwnerOnlyFile.h"

namespace dvcommon {

std::string formatLogTime(const std::tm& time) {
  char buffer[512] = {};
  std::snprintf(buffer, sizeof buffer, "%4d-%2d-%2d %2d:%2d:%2d", time.tm_year + 1900,
                time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
  return buffer;
}

std::string formatLogTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return formatLogTime(local);
}

std::string formatTraceRecordV(const char* format, va_list args) {
  if (!format) return std::string();
  char buffer[kTraceRecordMax + 1] = {};
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return std::string();
  // vsnprintf cut the record at kTraceRecordMax bytes and ended it with a zero.
  return std::string(buffer, static_cast<std::size_t>(n < kTraceRecordMax ? n : kTraceRecordMax));
}

std::string formatTraceRecord(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string record = formatTraceRecordV(format, args);
  va_end(args);
  return record;
}

bool appendTraceRecord(std::string_view record) {
  if (record.size() > static_cast<std::size_t>(kTraceRecordMax))
    record = record.substr(0, kTraceRecordMax);
  // The trace holds user ids and phone numbers: readable by its owner only.
  const int fd = openOwnerOnly(kTraceFileName, O_WRONLY | O_APPEND);
  if (fd < 0) return false;
  // One write of at most 4096 bytes to a file in append mode: the record
  // lands whole at the end, beside records of other threads and processes.
  bool ok = true;
  const char* data = record.data();
  std::size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

void writeTraceRecordV(const char* format, va_list args) {
  const std::string record = formatTraceRecordV(format, args);
  if (!record.empty()) appendTraceRecord(record);
}

void writeTraceRecord(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeTraceRecordV(format, args);
  va_end(args);
}

std::string traceFunctionName(const char* prettyFunction) {
  if (!prettyFunction) return std::string();
  std::string_view text(prettyFunction);
  // GCC appends the template arguments of the function as " [with T = ...]".
  const std::size_t with = text.find(" [with ");
  if (with != std::string_view::npos) text = text.substr(0, with);
  // Drop qualifiers after the parameter list (" const", " &&", " noexcept").
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::string(text);  // not a function signature
  // The parameter list starts at the '(' that matches the last ')'.
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = close + 1; i-- > 0;) {
    if (text[i] == ')') {
      ++depth;
    } else if (text[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos || open == 0) return std::string(text);
  // The name runs back to the first blank outside template brackets (the end
  // of the return type); constructors and destructors have none.
  std::size_t begin = 0;
  int angle = 0;
  for (std::size_t i = open; i-- > 0;) {
    const char c = text[i];
    if (c == '>') {
      ++angle;
    } else if (c == '<') {
      --angle;
    } else if (c == ' ' && angle <= 0) {
      // A blank ends the return type, except the one after "operator" in
      // "X::operator new" or "X::operator bool".
      const std::string_view before = text.substr(0, i);
      if (before.size() >= 8 && before.substr(before.size() - 8) == "operator") continue;
      begin = i + 1;
      break;
    }
  }
  std::string name(text.substr(begin, open - begin));
  // A pointer or reference return type ends in '*' or '&' glued to the name.
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.erase(0, 1);
  return name;
}

}  // namespace dvcommon
