// CDvLogger: appends blocks to varenMS.log.
#include "dvlogger/DvLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <QMutexLocker>
#include <QtGlobal>

#include <cerrno>

#include "dvcommon/OwnerOnlyFile.h"

std::string g_strLoggerPath;

DV_DEFINE_SINGLETON(CDvLogger)

namespace {
constexpr char kLogFileName[] = "varenMS.log";
}

CDvLogger::CDvLogger() {
  const std::string path = g_strLoggerPath + kLogFileName;
  // The log holds user ids: readable by its owner only.
  m_file = dvcommon::openOwnerOnly(path.c_str(), O_WRONLY | O_APPEND);
  if (m_file < 0) qWarning("Failed Open Log File : %s", path.c_str());
}

CDvLogger::~CDvLogger() {
  if (m_file >= 0 && ::close(m_file) != 0) qWarning("Failed Close Log File");
  m_file = -1;
}

void CDvLogger::write(const char* data, int len) {
  QMutexLocker lock(&m_mutex);
  if (m_file < 0) return;  // the file never opened; nothing to do harm to
  if (!data || len <= 0) {
    qWarning("Failed Write Log : %s", data ? "" : "(null)");
    return;
  }
  // With O_APPEND each write lands at the end of the file as one piece;
  // a short write (disk full, signal) is continued, an error reported.
  const char* next = data;
  std::size_t left = static_cast<std::size_t>(len);
  while (left > 0) {
    const ssize_t n = ::write(m_file, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      qWarning("Failed Write Log : %.*s", len, data);
      return;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
}
