// The trace record: one line appended to "QtLog.txt" in the current
// directory by the widget kit, the sign-on and member managers and the
// desktop, and the masking of secrets for logs and traces.
//
// A record is "[<time>-<tag>] <message> File : <file>, FUNC : <function>,
// Line: <line> \n", where the time is formatLogTime() and the tag names the
// writing module ("[SignonMgr===>>]", "[MemberMgr===>>]", "[KmPortavo]",
// "[ BaseWidgetKit ] =======>>"). A record is at most 4096 bytes: a longer
// one is cut there, losing its tail. The file is opened, appended to in one
// write and closed for each record; when it cannot be opened the record is
// dropped without a report. Records are not ordered between threads or
// processes beyond the file's append mode.
//
// Usual use, with the site's own message (a string literal) and arguments:
//
//   DV_TRACE("[MemberMgr===>>]", "Search user %s failed: %d\n", name, result);
//
// Sites that name their file and function themselves call writeTraceRecord
// with the whole format:
//
//   dvcommon::writeTraceRecord("[%s-%s] [In] Start app: %s!\n File : %s, FUNC : %s, Line: %d \n",
//                              dvcommon::formatLogTime().c_str(), "[KmPortavo]", path,
//                              "LocalDesktop", "startApp", __LINE__);
//
// Tokens, passwords and verification codes never go into a record in the
// clear: pass maskSecret(secret).c_str() instead.
//
// All functions are thread safe.
#pragma once

#include <cstdarg>
#include <ctime>
#include <string>
#include <string_view>

#include "DvCommon_export.h"
#include "dvcommon/MaskSecret.h"

namespace dvcommon {

// Name of the trace file, in the process's current directory.
inline constexpr char kTraceFileName[] = "QtLog.txt";
// Largest record in bytes; longer records are cut to this size.
inline constexpr int kTraceRecordMax = 4096;

// The local time now as "%4d-%2d-%2d %2d:%2d:%2d": four-character year, then
// month, day, hour, minute and second right-aligned in two characters with a
// blank, never a zero, in front of a single digit ("2019- 7- 5  8: 4: 9").
DVCOMMON_EXPORT std::string formatLogTime();
// The same text for a given broken-down time (tm_year from 1900, tm_mon 0-11).
DVCOMMON_EXPORT std::string formatLogTime(const std::tm& time);

// Formats a record (printf format and arguments) and cuts it at
// kTraceRecordMax bytes. Never fails; a bad format gives an empty record.
DVCOMMON_EXPORT std::string formatTraceRecord(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
DVCOMMON_EXPORT std::string formatTraceRecordV(const char* format, va_list args);

// Formats a record as formatTraceRecord() does and appends it to QtLog.txt
// in the current directory. A file that does not open, or a failed write,
// drops the record silently.
DVCOMMON_EXPORT void writeTraceRecord(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
DVCOMMON_EXPORT void writeTraceRecordV(const char* format, va_list args);

// Appends an already formatted record (cut at kTraceRecordMax bytes) to
// QtLog.txt in the current directory in one write; returns false when the
// file did not open or the write failed.
DVCOMMON_EXPORT bool appendTraceRecord(std::string_view record);

// The file name of a source path (__FILE__) without its folders.
constexpr const char* traceFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// The qualified function name ("CSignonMgr::userLogin", "ns::f") taken from
// a compiler's __PRETTY_FUNCTION__ text: without the return type, the
// parameter list, qualifiers and template arguments list "[with ...]".
DVCOMMON_EXPORT std::string traceFunctionName(const char* prettyFunction);

}  // namespace dvcommon

// Appends one trace record with the writer's tag, the site's message (a
// string literal format) and its arguments, and the site's source file,
// function and line.
#define DV_TRACE(tag, message, ...)                                                        \
  ::dvcommon::writeTraceRecord("[%s-%s] " message " File : %s, FUNC : %s, Line: %d \n",    \
                               ::dvcommon::formatLogTime().c_str(), tag, ##__VA_ARGS__,    \
                               ::dvcommon::traceFileName(__FILE__),                        \
                               ::dvcommon::traceFunctionName(__PRETTY_FUNCTION__).c_str(), \
                               __LINE__)
