#include "core/CallLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dvcommon/LocalCodePage.h"
#include "dvlogger/DvLogger.h"

namespace dvdm {

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Room kept for the frame's end when a text is cut.
constexpr int kTailRoom = 512;

}  // namespace

std::string timeText(const std::tm& t) {
  char out[64];
  std::snprintf(out, sizeof out, "%s %s %02d %02d:%02d:%02d %04d\n", kDays[(t.tm_wday % 7 + 7) % 7],
                kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                t.tm_year + 1900);
  return out;
}

int formatLine(char (&buf)[kLineBufferSize], const std::tm& now, const LogSite& site, int line,
               const char* format, va_list args) {
  std::memset(buf, 0, sizeof buf);
  const int limit = kLineBufferSize - 1;  // bytes a line may hold, the terminator aside

  char tail[kTailRoom];
  int tail_len = std::snprintf(tail, sizeof tail, " File:%s, Func:%s, Line:%d\r\n", site.file,
                               site.func, line);
  if (tail_len < 0) tail_len = 0;
  if (tail_len >= kTailRoom) {  // a name too long for the room: keep the line's end
    tail_len = kTailRoom - 1;
    tail[tail_len - 2] = '\r';
    tail[tail_len - 1] = '\n';
  }

  const std::string head = timeText(now) + " [INFO] ";
  int len = static_cast<int>(head.size());
  std::memcpy(buf, head.data(), head.size());

  char raw[kLineBufferSize];
  int raw_len = std::vsnprintf(raw, sizeof raw, format, args);
  if (raw_len < 0) raw_len = 0;
  if (raw_len > kLineBufferSize - 1) raw_len = kLineBufferSize - 1;
  // No text ends the line or forges the next: its control characters go
  // escaped (the format's own texts hold none).
  const std::string text = dvcommon::escapeLocalForLog(std::string_view(raw, raw_len));

  const int room = limit - len - tail_len;  // bytes for the text
  // Cut: the text gives way to the frame's end.
  const int text_len = std::min(static_cast<int>(text.size()), room);
  std::memcpy(buf + len, text.data(), static_cast<size_t>(text_len));
  len += text_len;
  std::memcpy(buf + len, tail, static_cast<size_t>(tail_len));
  len += tail_len;
  buf[len] = '\0';
  return len;
}

void writeLine(const LogSite& site, int line, const char* format, ...) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[kLineBufferSize];
  va_list args;
  va_start(args, format);
  const int len = formatLine(buf, local, site, line, format, args);
  va_end(args);
  CDvLogger::GetSinglePton()->write(buf, len);
}

void writeLocalLine(const LogSite& site, int line, const char* format, ...) {
  char text[kLineBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string local = dvcommon::utf8ToLocal(text);
  writeLine(site, line, "%s", local.c_str());
}

CallFrame::CallFrame(const LogSite& site, const char* name) : site_(site), leave_(name) {
  DV_LOG_FOR(site_, "Enter Function : %s", name);
}

CallFrame::~CallFrame() {
  if (leave_) DV_LOG_FOR(site_, "Leave Function : %s", leave_);
}

}  // namespace dvdm
