// CDvLogger: the process-wide sink that appends byte blocks to one log file,
// "varenMS.log". It adds nothing to what it is given: no time, no level, no
// line break, no rotation. The data manager formats its own lines and hands
// each over with its length.
#pragma once

#include <QMutex>

#include <string>

#include "DvLogger_export.h"
#include "dvcommon/DvSingleton.h"

// Prefix of the log file's path; the file name "varenMS.log" is appended to
// it without a separator, so a folder prefix ends in '/'. Empty (the
// process's current directory) unless a host sets it, which it does before
// the first CDvLogger::GetSinglePton(); later changes have no effect.
DVLOGGER_EXPORT extern std::string g_strLoggerPath;

class DVLOGGER_EXPORT CDvLogger {
  DV_DECLARE_SINGLETON(CDvLogger)

 public:
  // Closes the log file; run when the library unloads.
  ~CDvLogger();

  // Appends `len` bytes of `data` to the log file in one write, under the
  // logger's mutex, so that blocks of different threads never interleave
  // and each block lands whole (also beside other processes that append to
  // the same file). Any thread. Failures are reported on the debug output
  // ("Failed Write Log : <data>"); the caller is not told. A block of no
  // bytes (or a null `data`) counts as not written. When the file did not
  // open, blocks are dropped without a report.
  void write(const char* data, int len);

 protected:
  // Opens g_strLoggerPath + "varenMS.log" for appending, once for the life
  // of the process; reports "Failed Open Log File : <path>" on the debug
  // output when it does not open.
  CDvLogger();

 private:
  int m_file = -1;  // descriptor of the log file in append mode; -1 when it did not open
  QMutex m_mutex;
};
