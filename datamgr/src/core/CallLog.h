// The data manager's call log: one frame for every line that its members
// write to CDvLogger's log file (varenMS.log):
//
//   "Wed Jan 02 02:03:55 1980\n [INFO] <text> File:<unit>, Func:<function>, Line:<n>\r\n"
//
// The time is local time in a fixed English form (not the locale's); the
// level word is always "[INFO]". A line is at most 4095 bytes: a longer text
// is cut so that the frame's end stays whole. Texts that come from outside
// (error texts, names, paths) reach a line only as arguments of a literal
// format. Any thread; CDvLogger keeps lines of different threads apart.
#pragma once

#include <cstdarg>
#include <ctime>
#include <string>

namespace dvdm {

// The source unit and the function that write the lines of one call.
struct LogSite {
  const char* file;  // "DvDataMgr.cpp"
  const char* func;  // "CDvDataMgr::getCompanyID"
};

constexpr int kLineBufferSize = 4096;

// "Wed Jan 02 02:03:55 1980\n" for t: 25 characters.
std::string timeText(const std::tm& t);

// Builds one line into buf (zeroed first) and returns its length without the
// terminator, at most kLineBufferSize - 1.
int formatLine(char (&buf)[kLineBufferSize], const std::tm& now, const LogSite& site, int line,
               const char* format, va_list args);

// Writes one line, stamped with the current local time.
void writeLine(const LogSite& site, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes one line whose format and %s arguments are UTF-8; the line reaches
// the log in the local code page (the transfers' Chinese lines).
void writeLocalLine(const LogSite& site, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The "Enter Function : <name>" line at once and the "Leave Function : <name>"
// line when the frame ends, so that every path of a member writes both.
class CallFrame {
 public:
  CallFrame(const LogSite& site, const char* name);
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // The Leave line names `name` instead (a member whose Leave lines differ).
  void leaveAs(const char* name) { leave_ = name; }
  // No Leave line (a path that the member ends without one).
  void dismiss() { leave_ = nullptr; }

 private:
  const LogSite site_;
  const char* leave_;
};

}  // namespace dvdm

// Writes one line of the call log; the format must be a string literal.
#define DV_LOG(site, format, ...) ::dvdm::writeLine((site), __LINE__, "" format, ##__VA_ARGS__)
// The same for a UTF-8 format and arguments, written in the local code page.
#define DV_LOG_LOCAL(site, format, ...) \
  ::dvdm::writeLocalLine((site), __LINE__, "" format, ##__VA_ARGS__)
