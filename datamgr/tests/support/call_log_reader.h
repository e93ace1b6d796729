// Reads back what the data manager wrote to its call log (varenMS.log in the
// current folder) since a point in time.
#pragma once

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace dvdm_test {

struct LogLine {
  std::string time;  // "Wed Jan 02 02:03:55 1980"
  std::string text;  // between "[INFO] " and " File:"
  std::string file;
  std::string func;
  int line = 0;
};

inline std::string readLogFile() {
  std::ifstream in("varenMS.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The time stamp at the start of a line.
inline const std::regex& timeStamp() {
  static const std::regex stamp(
      R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(\d\d \d\d:\d\d:\d\d \d{4})");
  return stamp;
}

// One line without its "\r\n": "<time>\n [INFO] <text> File:<f>, Func:<fn>, Line:<n>".
// False when it does not hold that frame.
inline bool parseLine(const std::string& raw, LogLine* out) {
  static const std::string kInfo = "\n [INFO] ";
  const size_t info = raw.find(kInfo);
  if (info != 24 || !std::regex_match(raw.substr(0, 24), timeStamp())) return false;
  const size_t file = raw.rfind(" File:");
  const size_t func = raw.rfind(", Func:");
  const size_t line = raw.rfind(", Line:");
  if (file == std::string::npos || func == std::string::npos || line == std::string::npos ||
      file < info + kInfo.size() || !(file < func && func < line)) {
    return false;
  }
  const std::string number = raw.substr(line + 7);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  out->time = raw.substr(0, 24);
  out->text = raw.substr(info + kInfo.size(), file - info - kInfo.size());
  out->file = raw.substr(file + 6, func - file - 6);
  out->func = raw.substr(func + 7, line - func - 7);
  out->line = std::stoi(number);
  return true;
}

// Splits log bytes into lines; a line that does not hold the frame gets an
// empty time and its whole bytes as text.
inline std::vector<LogLine> parseLog(const std::string& bytes) {
  std::vector<LogLine> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    std::string raw = bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? bytes.size() : end + 2;
    LogLine line;
    if (!parseLine(raw, &line)) line.text = raw;
    out.push_back(line);
  }
  return out;
}

// The lines written after construction.
class CallLogTail {
 public:
  CallLogTail() : start_(readLogFile().size()) {}

  std::vector<LogLine> lines() const { return parseLog(readLogFile().substr(start_)); }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text);
    return out;
  }

  std::string raw() const { return readLogFile().substr(start_); }

 private:
  size_t start_;
};

}  // namespace dvdm_test
