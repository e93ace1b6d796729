// log4cpp's rolling file appender with its file open close-on-exec: no
// program the process starts (through dvcommon::spawnProcess or not: Qt's
// start of a browser leaves every other descriptor open) inherits a
// writable handle to the log. log4cpp opens the file without the flag, at
// the start and again after each roll-over or reopen, from its flags member;
// the flag joins those flags, and the descriptor opened by the constructor
// gets it at once.
//
// Header only; include it only where log4cpp is linked.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <log4cpp/RollingFileAppender.hh>

#include <cstddef>
#include <string>

namespace dvcommon {

class CloseOnExecRollingFileAppender : public log4cpp::RollingFileAppender {
 public:
  // As log4cpp::RollingFileAppender's constructor.
  CloseOnExecRollingFileAppender(const std::string& name, const std::string& fileName,
                                 std::size_t maxFileSize, unsigned int maxBackupIndex, bool append,
                                 mode_t mode)
      : log4cpp::RollingFileAppender(name, fileName, maxFileSize, maxBackupIndex, append, mode) {
    _flags |= O_CLOEXEC;
    if (_fd >= 0) ::fcntl(_fd, F_SETFD, FD_CLOEXEC);
  }
};

}  // namespace dvcommon
