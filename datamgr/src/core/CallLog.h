// The data manager's call log: one frame for every line that its members
// write to CDvLogger's log file (varenMS.log):
//
//   "Wed Jan 02 02:03:55 1980\n [INFO] <text> File:<unit>, Func:<function>, Line:<n>\r\n"
//
// The time is local time in a fixed English form (not the locale's); the
// level word is always "[INFO]". File and Line name the member's own source
// file and statement: a line that the member writes names its statement, and
// the lines that shared helpers write for it (its Enter and Leave lines, the
// failures of its rpcs) name the statement where the member opened the call
// (DV_SITE). A line is at most 4095 bytes: a longer text is cut so that the
// frame's end stays whole. Texts that come from outside (error texts, names,
// paths) reach a line only as arguments of a literal format, and the text is
// escaped (dvcommon::escapeLocalForLog: control characters, backslashes,
// Unicode line breaks and bidi controls, bytes that are no character), so
// that no text can end the line or forge another. Any thread; CDvLogger
// keeps lines of different threads apart.
#pragma once

#include <cstdarg>
#include <ctime>
#include <string>

namespace dvdm {

// Where the lines of one call come from: the member's source file and
// function, and its statement that opened the call (made by DV_SITE).
struct LogSite {
  const char* file;  // "DvDataMgr.cpp": the file's name without folders
  const char* func;  // "CDvDataMgr::getCompanyID"
  int line;          // the line that helpers' lines for this call carry
};

// The name of a source file without its folders.
constexpr const char* baseName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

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
// line when the frame ends, so that every path of a member writes both; both
// name the site's statement.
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

// The site of a call opened by this statement of the member func.
#define DV_SITE(func) (::dvdm::LogSite{::dvdm::baseName(__FILE__), (func), __LINE__})
// Writes one line of the call log that names this statement; the format must
// be a string literal.
#define DV_LOG(site, format, ...) ::dvdm::writeLine((site), __LINE__, "" format, ##__VA_ARGS__)
// The same for a UTF-8 format and arguments, written in the local code page.
#define DV_LOG_LOCAL(site, format, ...) \
  ::dvdm::writeLocalLine((site), __LINE__, "" format, ##__VA_ARGS__)
// A line that a helper writes for the member of site: it names the member's
// statement that opened the call, not the helper's.
#define DV_LOG_FOR(site, format, ...) \
  ::dvdm::writeLine((site), (site).line, "" format, ##__VA_ARGS__)
