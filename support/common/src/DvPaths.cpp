// Path helpers: program folder from /proc/self/exe, separators and comparison.
#include "dvcommon/DvPaths.h"

#include "dvcommon/LocalCodePage.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace dvcommon {
namespace {

std::string readProgramFile() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);  // the target may have been cut; read again with room
  }
}

}  // namespace

std::string programFilePath() {
  static const std::string path = readProgramFile();
  return path;
}

std::string programFolder() {
  static const std::string folder = [] {
    const std::string file = programFilePath();
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  }();
  return folder;
}

QString programFolderQ() { return fromLocal(programFolder()); }

std::string toSlashes(std::string path) {
  if (localCodePage() == CodePage::Gbk) {
    // The second byte of a GBK character may be 0x5C; only a backslash that
    // stands alone is a separator.
    for (std::size_t i = 0; i < path.size(); ++i) {
      const auto c = static_cast<unsigned char>(path[i]);
      if (c >= 0x81 && c <= 0xFE && i + 1 < path.size()) {
        const auto t = static_cast<unsigned char>(path[i + 1]);
        if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)) ++i;
      } else if (c == '\\') {
        path[i] = '/';
      }
    }
    return path;
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

QString toSlashes(QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); }

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string withTrailingSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool samePathIgnoringCase(std::string_view a, std::string_view b) {
  // Compared as characters: a GBK trail byte may look like an ASCII letter.
  return samePathIgnoringCase(fromLocal(a), fromLocal(b));
}

bool samePathIgnoringCase(const QString& a, const QString& b) {
  return QString::compare(toSlashes(a), toSlashes(b), Qt::CaseInsensitive) == 0;
}

}  // namespace dvcommon
