#include "releasewatch/logger.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/RollingFileAppender.hh>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <iostream>

#include "dvcommon/DvPaths.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Log4cppFileAppender.h"
#include "dvcommon/Log4cppHierarchy.h"
#include "dvcommon/OwnerOnlyFile.h"
#include "releasewatch/local_files.h"

namespace release_watch {

namespace {

// log4cpp's hierarchy exists before any thread of the process can log
// (dvcommon/Log4cppHierarchy.h).
[[maybe_unused]] const bool kLog4cppHierarchyMade = dvcommon::makeLog4cppHierarchy();

const char kCategory[] = "release_watch";
const char kLogFile[] = "releasewatch.log";
const char kUpdaterLogFile[] = "update.log";
const char kDebugMarker[] = "debug";
const char kPattern[] = "%d{%Y-%m-%d %H:%M:%S} [%p] - %m%n";
const size_t kMaxFileSize = 5242880;
const unsigned int kBackups = 5;

std::atomic<bool> g_updaterLog{false};
std::atomic<bool> g_created{false};

}  // namespace

Logger::Logger() {
  filePath_ = g_updaterLog.load() ? dvcommon::joinPath(currentFolder(), kUpdaterLogFile)
                                  : dvcommon::joinPath(hostDir(), kLogFile);
  auto* console = new log4cpp::OstreamAppender("osAppender", &std::cout);
  // The log holds app ids, addresses and masked tokens: readable by its owner
  // only, also when an older version left it readable by others.
  const int fd = dvcommon::openOwnerOnly(filePath_.c_str(), O_WRONLY | O_APPEND);
  if (fd >= 0) ::close(fd);
  // Close-on-exec: the programs the host and the updater start (the updater,
  // an installer, a browser) get no handle to it.
  fileAppender_ = new dvcommon::CloseOnExecRollingFileAppender(
      "default", filePath_, kMaxFileSize, kBackups, true, dvcommon::kOwnerOnlyFileMode);
  auto* fileLayout = new log4cpp::PatternLayout();
  fileLayout->setConversionPattern(kPattern);
  auto* consoleLayout = new log4cpp::PatternLayout();
  consoleLayout->setConversionPattern(kPattern);
  console->setLayout(consoleLayout);  // the appenders own their layouts
  fileAppender_->setLayout(fileLayout);

  category_ = &log4cpp::Category::getInstance(kCategory);
  category_->setAdditivity(false);  // never into the root category's appenders
  category_->addAppender(console);  // the category owns its appenders
  category_->addAppender(fileAppender_);
  std::ifstream marker(kDebugMarker);
  category_->setPriority(marker.is_open() ? log4cpp::Priority::DEBUG : log4cpp::Priority::INFO);
}

// Never runs: the logger lives until the process ends.
Logger::~Logger() = default;

Logger* Logger::Instance() {
  static Logger* const instance = [] {
    g_created = true;
    return new Logger;
  }();
  return instance;
}

bool Logger::useUpdaterLogFile() {
  if (g_created.load()) return false;
  g_updaterLog = true;
  return true;
}

// Texts carry names, paths, command lines and the answers of services: they
// are escaped here, once for every caller, so that none ends its line and
// forges the next.
void Logger::error(const std::string& text) { category_->error(dvcommon::escapeLocalForLog(text)); }
void Logger::info(const std::string& text) { category_->info(dvcommon::escapeLocalForLog(text)); }

int Logger::threshold() const { return category_->getPriority(); }

void Logger::setMaxFileSize(std::size_t bytes) { fileAppender_->setMaximumFileSize(bytes); }

}  // namespace release_watch
