// release_watch::Logger: the log of the release-watch library and of the
// updater program, a log4cpp category of its own ("release_watch", not
// additive: lines of other loggers of the process, the hub client's for one,
// never reach its appenders, nor its lines theirs) with a console appender on
// standard output and a rolling file appender.
//
// Lines read "2024-05-01 12:00:00 [ERROR] - text". A text is in the local
// code page and is logged escaped (dvcommon::escapeLocalForLog): a line break,
// control or backslash in it shows as an escape on its one line, and a text
// too long for a line is cut, saying how much was cut. Callers hand texts
// from outside as they are. The file rolls over at
// 5 MiB into ".1" .. ".5". Its place: "releasewatch.log" in the folder of the
// host program's executable (not the current folder), or for the updater
// (useUpdaterLogFile) "update.log" in the current folder. The file is created
// by the first line logged in the process, readable by its owner only.
// The threshold is DEBUG (700) when a file "debug" could be opened in the
// current folder when the logger was created, else INFO (600). A file that
// cannot be written (a read-only folder) loses its lines silently.
//
// Threads: every member may be called from any thread; two threads that log
// first at the same time get the one logger.
#pragma once

#include <cstddef>
#include <string>

#include "releasewatch_export.h"

namespace log4cpp {
class Category;
class RollingFileAppender;
}  // namespace log4cpp

namespace release_watch {

class RELEASEWATCH_EXPORT Logger {
 public:
  // The logger of the process, created by the first call; never deleted.
  static Logger* Instance();

  // For the updater's main(): log to "update.log" in the current folder.
  // Takes effect only before the first Instance() call; false after it.
  static bool useUpdaterLogFile();

  void error(const std::string& text);  // priority ERROR (300)
  void info(const std::string& text);   // priority INFO (600)

  // The priority threshold (700 or 600) and the file logged to.
  int threshold() const;
  const std::string& filePath() const { return filePath_; }

  // Size at which the file rolls over (5 MiB unless changed).
  void setMaxFileSize(std::size_t bytes);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  ~Logger();

  std::string filePath_;
  log4cpp::RollingFileAppender* fileAppender_;
  log4cpp::Category* category_;
};

}  // namespace release_watch
