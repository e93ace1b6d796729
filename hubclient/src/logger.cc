#include "hubclient/logger.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "dvcommon/EscapeForLog.h"
#include "dvcommon/Log4cppFileAppender.h"
#include "dvcommon/Log4cppHierarchy.h"
#include "dvcommon/OwnerOnlyFile.h"
#include "internal.h"

namespace hubclient {

namespace {

// log4cpp's hierarchy exists before any thread of the process can log
// (dvcommon/Log4cppHierarchy.h).
[[maybe_unused]] const bool kLog4cppHierarchyMade = dvcommon::makeLog4cppHierarchy();

const char kLogFile[] = "hubclient.log";
const char kDebugMarker[] = "showmedebug";
const char kPattern[] = "%d{%Y-%m-%d %H:%M:%S} [%p] - %m%n";
const size_t kMaxFileSize = 5242880;
const unsigned int kDefaultBackups = 5;
const int kMinBackups = 5;
const int kMaxBackups = 200;

// Set once the process has begun to end: log4cpp's own static objects are
// destroyed then, and an object torn down at exit (a library's singleton
// ending its threads) may still log. Its lines are dropped instead of
// reaching a destroyed category.
std::atomic<bool> g_processEnding{false};

void markProcessEnding() { g_processEnding.store(true, std::memory_order_release); }

}  // namespace

Logger::Logger(bool attach) {
  osAppender_ = new log4cpp::OstreamAppender("osAppender", &std::cout);
  // Readable by its owner only, also when an older version left it readable
  // by others: the log holds user ids and phone numbers. The files it rolls
  // over into keep the mode.
  const int fd = dvcommon::openOwnerOnly(kLogFile, O_WRONLY | O_APPEND);
  if (fd >= 0) ::close(fd);
  // Close-on-exec: no program the process starts gets a handle to it.
  fileAppender_ = new dvcommon::CloseOnExecRollingFileAppender(
      "fileAppender", kLogFile, kMaxFileSize, kDefaultBackups, true, dvcommon::kOwnerOnlyFileMode);
  osLayout_ = new log4cpp::PatternLayout();
  osLayout_->setConversionPattern(kPattern);
  fileLayout_ = new log4cpp::PatternLayout();
  fileLayout_->setConversionPattern(kPattern);
  osAppender_->setLayout(osLayout_);  // the appenders own their layouts
  fileAppender_->setLayout(fileLayout_);

  root_ = &log4cpp::Category::getRoot();
  // Registered after log4cpp built its hierarchy (getRoot above), so it runs
  // before that hierarchy is destroyed at exit.
  std::atexit(markProcessEnding);
  if (attach) {
    root_->addAppender(osAppender_);  // the category owns its appenders
    root_->addAppender(fileAppender_);
  }
  std::ifstream marker(kDebugMarker);
  root_->setPriority(marker.is_open() ? log4cpp::Priority::DEBUG : log4cpp::Priority::INFO);
}

// Never runs: the logger lives until the process ends.
Logger::~Logger() = default;

Logger& Logger::Instance(bool attach) {
  static Logger* const instance = new Logger(attach);
  return *instance;
}

// Texts carry what hub servers, peers and callers sent (failure texts,
// message-type names, addresses, pbrpc's lines about its peers): they are
// escaped here, once for every caller, so that none ends its line and forges
// the next, and a huge one is cut. Lines below the threshold are not escaped.
void Logger::log(int priority, const std::string& text) {
  if (g_processEnding.load(std::memory_order_acquire)) return;
  if (!root_->isPriorityEnabled(priority)) return;
  root_->log(priority, dvcommon::escapeForLog(text));
}
void Logger::debug(const std::string& text) { log(log4cpp::Priority::DEBUG, text); }
void Logger::info(const std::string& text) { log(log4cpp::Priority::INFO, text); }
void Logger::warn(const std::string& text) { log(log4cpp::Priority::WARN, text); }
void Logger::error(const std::string& text) { log(log4cpp::Priority::ERROR, text); }

// The file appender is reached through the logger's own pointer, so the
// backup count also answers for a logger created without attach.
void Logger::setLogOptions(bool is_debug, int max_index) {
  root_->setPriority(is_debug ? log4cpp::Priority::DEBUG : log4cpp::Priority::INFO);
  if (max_index >= kMinBackups && max_index <= kMaxBackups) {
    fileAppender_->setMaxBackupIndex(static_cast<unsigned int>(max_index));
  }
}

void Logger::getLogOptions(bool& is_debug, int& max_index) {
  is_debug = root_->getPriority() == log4cpp::Priority::DEBUG;
  max_index = static_cast<int>(fileAppender_->getMaxBackupIndex());
}

namespace internal {

void LogError(const std::string& text) { Logger::Instance(true).error(text); }
void LogWarn(const std::string& text) { Logger::Instance(true).warn(text); }
void LogInfo(const std::string& text) { Logger::Instance(true).info(text); }
void LogDebug(const std::string& text) { Logger::Instance(true).debug(text); }

}  // namespace internal
}  // namespace hubclient
