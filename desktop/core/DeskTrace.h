// The desktop's trace records in QtLog.txt (the record and its file are
// dvcommon's, DvTrace.h): "[<time>-[KmPortavo]] <message>!\n File : <module>,
// FUNC : <Class::operation>, Line: <line> \n", cut at 4096 bytes. The module
// is the source file's name without its extension ("AppStoreService"); the
// function is the class and operation without the desktop's namespace.
//
//   KM_TRACE("[In] Start app: %s", path.c_str());
//
// A source file that holds part of a class whose own file names the module
// traces under that name: after its includes it sets
//
//   #undef KM_TRACE_MODULE
//   #define KM_TRACE_MODULE "AppStoreService"
//
// Secrets never go into a record: trace dvcommon::maskSecret(...) instead.
// Any thread may trace; each record is one append.
#pragma once

#include <string>

#include "dvcommon/DvTrace.h"

namespace desk {

// The desktop's tag in every record.
inline constexpr char kTraceTag[] = "[KmPortavo]";

// "AppStoreService" for ".../service/AppStoreService.cpp".
std::string traceModuleName(const char* sourcePath);
// "AppStoreService::startApp" for the compiler's text of
// "void desk::AppStoreService::startApp(const std::string&, int)".
std::string traceOperationName(const char* prettyFunction);

}  // namespace desk

// The module of the records of the file that traces (see above).
#ifndef KM_TRACE_MODULE
#define KM_TRACE_MODULE __FILE__
#endif

#define KM_TRACE(message, ...)                                                                  \
  ::dvcommon::writeTraceRecord("[%s-%s] " message "!\n File : %s, FUNC : %s, Line: %d \n",      \
                               ::dvcommon::formatLogTime().c_str(), ::desk::kTraceTag,          \
                               ##__VA_ARGS__, ::desk::traceModuleName(KM_TRACE_MODULE).c_str(), \
                               ::desk::traceOperationName(__PRETTY_FUNCTION__).c_str(), __LINE__)
