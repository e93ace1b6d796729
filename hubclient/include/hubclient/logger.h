// hubclient::Logger: the hub client's log, a process-wide singleton over
// log4cpp that writes to standard output and to the rolling file
// "hubclient.log" in the current folder.
#pragma once

#include <string>

#include "hubclient_export.h"

namespace log4cpp {
class Category;
class OstreamAppender;
class PatternLayout;
class RollingFileAppender;
}  // namespace log4cpp

namespace hubclient {

// Lines look like "2024-05-01 12:00:00 [INFO] - text". A text is logged
// escaped as UTF-8 (dvcommon::escapeForLog, the pairing of the hub's wire
// texts): a line break, control, backslash or byte that is no UTF-8
// character shows as an escape on its one line, and a text too long for a
// line is cut, saying how much was cut. Callers hand texts from outside as
// they are. The file rolls over at 5 MiB into "hubclient.log.1" .. ".N"
// (N = 5 unless changed through setLogOptions). A file the logger creates is readable and writable
// by its owner only (it holds user ids and phone numbers). The threshold is DEBUG when the file
// "showmedebug" could be opened in the current folder when the logger was created, else INFO.
// Priorities are log4cpp's values: 300 error, 400 warn, 600 info, 700 debug.
// Every member may be called from any thread.
class HUBCLIENT_EXPORT Logger {
 public:
  // The one logger of the process, created by the first call (which should
  // come before other threads log); attach true adds the console and file
  // appenders to log4cpp's root category. Later calls ignore attach.
  static Logger& Instance(bool attach);

  // Writes text at a log4cpp priority value to the root category.
  void log(int priority, const std::string& text);
  void debug(const std::string& text);
  void info(const std::string& text);
  void warn(const std::string& text);
  void error(const std::string& text);

  // Threshold DEBUG when is_debug, else INFO; the number of backups of the
  // log file becomes max_index when it is from 5 to 200, else it stays.
  void setLogOptions(bool is_debug, int max_index);
  // is_debug: the threshold is DEBUG; max_index: the number of backups.
  void getLogOptions(bool& is_debug, int& max_index);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  explicit Logger(bool attach);
  ~Logger();

  log4cpp::RollingFileAppender* fileAppender_;
  log4cpp::OstreamAppender* osAppender_;
  log4cpp::PatternLayout* fileLayout_;
  log4cpp::PatternLayout* osLayout_;
  log4cpp::Category* root_;
};

}  // namespace hubclient
