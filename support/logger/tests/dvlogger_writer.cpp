// A second process for the logger tests: appends numbered lines to
// varenMS.log through CDvLogger.
//   dvlogger_writer <path prefix or "-"> <tag> <line count> <line length>
// The prefix is set as g_strLoggerPath before the logger is created; "-"
// leaves it empty (the current directory).
#include "dvlogger/DvLogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <prefix|-> <tag> <count> <length>\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "-") != 0) g_strLoggerPath = argv[1];
  const std::string tag = argv[2];
  const int count = std::atoi(argv[3]);
  const std::size_t length = static_cast<std::size_t>(std::atoi(argv[4]));
  CDvLogger* logger = CDvLogger::GetSinglePton();
  for (int i = 0; i < count; ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "%s %06d ", tag.c_str(), i);
    std::string line = head;
    if (line.size() + 1 < length)
      line.append(length - line.size() - 1, static_cast<char>('a' + i % 26));
    line.push_back('\n');
    logger->write(line.data(), static_cast<int>(line.size()));
  }
  return 0;
}
