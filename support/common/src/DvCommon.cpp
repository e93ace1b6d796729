// CDvCommon: code pages, paths, directories, processes and map-sheet geometry.
#include "dvcommon/DvCommon.h"

#include "dvcommon/DvPaths.h"
#include "dvcommon/DvProcess.h"
#include "dvcommon/LocalCodePage.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <strings.h>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

DV_DEFINE_SINGLETON(CDvCommon)

namespace {

// Largest converted text that convertToMB(char*) and the original's fixed
// buffers take: 511 bytes and the terminating zero.
constexpr std::size_t kConvertLimit = 512;

// Converts `length` bytes (or, for -1, the text with its terminating zero)
// from one code page to the other.
bool convertBytes(std::vector<char>& out, const char* text, int length, dvcommon::CodePage from,
                  dvcommon::CodePage to) {
  // Clearing first means every failure below leaves out empty rather than holding an earlier
  // result.
  out.clear();
  // A null text, zero length or any length below -1 fails; -1 is the only negative length allowed.
  if (!text || length == 0 || length < -1) return false;
  // With -1 the count includes the terminating zero, so that zero goes through decode and encode
  // along with the text.
  const std::size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
  const std::string converted =
      dvcommon::encode(to, dvcommon::decode(from, std::string_view(text, n)));
  // A conversion that yields nothing counts as failure, even though the input was not empty.
  if (converted.empty()) return false;
  out.assign(converted.begin(), converted.end());
  return true;
}

// Both '/' and '\\' count as separators in these helpers.
std::size_t firstSeparator(const std::string& path) { return path.find_first_of("/\\"); }
std::size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// Deleter for FilePtr, so compareFile closes both files on every return; a null handle is skipped.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Appends the full path of every entry that is not a directory, recursing into subdirectories;
// chain holds the device and inode of each directory on the current descent.
void walkDirectory(const std::string& prefix, QStringList& files,
                   std::vector<std::pair<dev_t, ino_t>>& chain) {
  DIR* dir = ::opendir(prefix.c_str());
  if (!dir) return;
  struct stat self {};
  // The identity comes from the open handle, so it belongs to the directory actually being read,
  // even when prefix passes through a link.
  if (::fstat(::dirfd(dir), &self) != 0) {
    ::closedir(dir);
    return;
  }
  for (const auto& seen : chain) {
    if (seen.first == self.st_dev && seen.second == self.st_ino) {  // a link back up the tree
      ::closedir(dir);
      return;
    }
  }
  // Pushed here and popped at the end, so chain holds only ancestors; a directory reached by two
  // separate branches is walked twice, but a link to an ancestor is not followed.
  chain.emplace_back(self.st_dev, self.st_ino);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // prefix always ends with '/', so the name can be appended directly.
    const std::string path = prefix + name;
    struct stat info {};
    // A link counts as what it points to; a broken link as a file.
    const bool isDir = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!isDir) {
      files.append(dvcommon::fromLocal(path));
    } else if (name[0] != '.') {
      walkDirectory(path + "/", files, chain);
    }
  }
  ::closedir(dir);
  chain.pop_back();
}

// Makes `folder` and the missing levels above it; returns silently on failure.
void makeFolders(const std::string& folder) {
  if (folder.empty()) return;
  struct stat info {};
  // Any existing entry at this path, whether folder or file, ends the climb.
  if (::stat(folder.c_str(), &info) == 0) return;
  const std::size_t cut = folder.rfind('/');
  // Parents are made first so mkdir below finds its parent; for "/a/b/c" this makes /a, then /a/b,
  // then /a/b/c, and cut > 0 stops the climb at "/a".
  if (cut != std::string::npos && cut > 0) makeFolders(folder.substr(0, cut));
  ::mkdir(folder.c_str(), 0777);
}

}  // namespace

CDvCommon::CDvCommon() : QObject(nullptr) {}

CDvCommon::~CDvCommon() = default;

// ---- code pages ------------------------------------------------------------

bool CDvCommon::MBToUTF8(std::vector<char>& out, const char* text, int length) {
  // Length rules are those of convertBytes: -1 includes the terminating zero.
  return convertBytes(out, text, length, dvcommon::localCodePage(), dvcommon::CodePage::Utf8);
}

bool CDvCommon::UTF8ToMB(std::vector<char>& out, const char* text, int length) {
  return convertBytes(out, text, length, dvcommon::CodePage::Utf8, dvcommon::localCodePage());
}

std::string CDvCommon::convertToMB(std::string utf8) { return dvcommon::utf8ToLocal(utf8); }

// Converts in place and returns the caller's buffer, or null with the buffer left unchanged when
// the result would not fit.
char* CDvCommon::convertToMB(char* utf8) {
  if (!utf8) return nullptr;
  const std::size_t length = std::strlen(utf8);
  if (length > static_cast<std::size_t>(INT_MAX)) return nullptr;
  std::vector<char> converted;
  // The length excludes the zero, so converted holds no terminator and one is written after the
  // copy.
  if (!UTF8ToMB(converted, utf8, static_cast<int>(length))) return nullptr;
  // The result is written over the caller's text, so it must fit there.
  if (converted.empty() || converted.size() >= kConvertLimit || converted.size() > length)
    return nullptr;
  std::memcpy(utf8, converted.data(), converted.size());
  // converted.size() <= length, so this index is at most the position of the original zero and
  // stays inside the caller's buffer.
  utf8[converted.size()] = '\0';
  return utf8;
}

std::string CDvCommon::convertToU8(std::string local) { return dvcommon::localToUtf8(local); }

std::string CDvCommon::fromUtf8(std::string utf8) {
  std::string local = dvcommon::utf8ToLocal(utf8);
  const std::size_t zero = local.find('\0');
  // Everything from the first zero byte onward is dropped.
  if (zero != std::string::npos) local.resize(zero);
  return local;
}

bool CDvCommon::vtrcToChar(char* target, std::vector<char>& source, int targetSize) {
  if (!target || source.empty() || targetSize <= 0) return false;
  // One byte must remain for the terminator: a 5-byte source needs targetSize of at least 6.
  if (static_cast<std::size_t>(targetSize) <= source.size()) return false;
  std::memcpy(target, source.data(), source.size());
  target[source.size()] = '\0';
  return true;
}

// ---- paths and texts --------------------------------------------------------

std::string CDvCommon::getRootPath(std::string path) {
  const std::size_t sep = firstSeparator(path);
  // "a/b" gives "a"; a path with no separator, or one that starts with a separator, gives empty.
  if (sep == std::string::npos || sep == 0) return std::string();
  return path.substr(0, sep);
}

std::string CDvCommon::getParentPath(std::string path) {
  const std::size_t sep = lastSeparator(path);
  // "a/b/c" gives "a/b"; "/a" and "a" both give empty.
  if (sep == std::string::npos || sep == 0) return std::string();
  return path.substr(0, sep);
}

std::string CDvCommon::getFileNameFormPath(const char* path) {
  if (!path) return std::string();
  std::string text(path);
  // One trailing separator is dropped so "dir/" yields "dir".
  if (!text.empty() && dvcommon::isSeparator(text.back())) text.pop_back();
  std::size_t sep = text.rfind('\\');
  if (sep == std::string::npos) sep = text.rfind('/');
  return sep == std::string::npos ? text : text.substr(sep + 1);
}

std::string CDvCommon::getFileNameWithOutSuffix(std::string fileName) {
  // Cuts at the first dot, so "a.tar.gz" gives "a".
  const std::size_t dot = fileName.find('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

std::string CDvCommon::getSuffixByFileName(std::string fileName) {
  const std::size_t dot = fileName.find('.');
  // Keeps the dot and everything after the first one: "a.tar.gz" gives ".tar.gz"; a name starting
  // with a dot has no suffix.
  if (dot == std::string::npos || dot == 0) return std::string();
  return fileName.substr(dot);
}

int CDvCommon::findIndex(std::string text, char ch, bool fromFront) {
  const std::size_t at = fromFront ? text.find(ch) : text.rfind(ch);
  // Positions that do not fit in an int are reported as not found.
  if (at == std::string::npos || at > static_cast<std::size_t>(INT_MAX)) return -1;
  return static_cast<int>(at);
}

void CDvCommon::serialStr(std::string& text) {
  // Without a backslash the text is returned untouched, including any embedded zero.
  if (text.find('\\') == std::string::npos) return;
  text = dvcommon::toSlashes(std::move(text));
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
}

void CDvCommon::insertLineBreak(std::string& text, unsigned int step) {
  if (step == 0 || text.size() <= step) return;
  const std::size_t count = text.size() / step;
  // The count comes from the original size while each insert shifts later text by one; for
  // "abcdefg" with step 3, breaks go in at 2 and then 5, giving "ab\ncd\nefg".
  for (std::size_t t = 1; t <= count; ++t) {
    const std::size_t product = t * step;
    text.insert(product < 2 ? product : product - 1, "\n");
  }
}

void CDvCommon::insertLineBreak(QString& text, int step) {
  if (step < 2 || text.size() <= step) return;
  // The bound is re-read as the text grows: "abcdefg" with step 3 takes breaks at 2, 5 and 8,
  // giving "ab\ncd\nef\ng".
  for (int t = 1; t <= text.size() / step; ++t) text.insert(t * step - 1, QLatin1Char('\n'));
}

// ---- directories, files and processes ----------------------------------------

void CDvCommon::createDir(const QString& path) {
  // The last component is treated as a file name and is not created: for "/data/a/b.txt" only
  // /data/a is made.
  const std::string local = dvcommon::toSlashes(dvcommon::toLocalString(path));
  const std::size_t cut = local.rfind('/');
  if (cut == std::string::npos || cut == 0) return;
  makeFolders(local.substr(0, cut));
}

QStringList CDvCommon::RecureDir(const QString& dir) {
  QStringList files;
  std::string prefix = dvcommon::toLocalString(dir);
  if (prefix.empty()) return files;
  // walkDirectory joins names onto the prefix, so it must end with a separator.
  if (!dvcommon::isSeparator(prefix.back())) prefix.push_back('/');
  std::vector<std::pair<dev_t, ino_t>> chain;
  walkDirectory(prefix, files, chain);
  return files;
}

bool CDvCommon::compareFile(const char* path1, const char* path2) {
  if (!path1 || !path2) return false;
  FilePtr a(std::fopen(path1, "rb"));
  FilePtr b(std::fopen(path2, "rb"));
  if (!a || !b) return false;
  if (std::fseek(a.get(), 0, SEEK_END) != 0 || std::fseek(b.get(), 0, SEEK_END) != 0) return false;
  // A size mismatch settles the answer before any bytes are read.
  if (std::ftell(a.get()) != std::ftell(b.get())) return false;
  std::rewind(a.get());
  std::rewind(b.get());
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> bufA(kChunk), bufB(kChunk);
  for (;;) {
    const std::size_t na = std::fread(bufA.data(), 1, kChunk, a.get());
    const std::size_t nb = std::fread(bufB.data(), 1, kChunk, b.get());
    if (na != nb || std::memcmp(bufA.data(), bufB.data(), na) != 0) return false;
    // A short read marks the end of both files, since their sizes are equal; the error check keeps
    // a failed read from counting as a match.
    if (na < kChunk) return std::ferror(a.get()) == 0 && std::ferror(b.get()) == 0;
  }
}

bool CDvCommon::killProcessFromName(const char* exeName) {
  if (!exeName || !*exeName) return false;
  for (const dvcommon::ProcessEntry& process : dvcommon::processSnapshot()) {
    // The name match ignores case, and only the first matching process is killed; the result of
    // kill is not checked.
    if (strcasecmp(process.exeName.c_str(), exeName) == 0) {
      ::kill(process.pid, SIGKILL);
      return true;
    }
  }
  return false;
}

// ---- map-sheet geometry --------------------------------------------------------

void CDvCommon::ptTransfer(QList<double>& xs, QList<double>& ys, QString text) {
  // Expects "x1;x2|y1;y2"; any text after a second '|' is ignored, and an empty text appends a
  // single 0 to xs.
  const QStringList halves = text.split(QLatin1Char('|'));
  const auto append = [](QList<double>& list, const QString& half) {
    for (const QString& part : half.split(QLatin1Char(';')))
      list.append(part.toDouble());  // 0 when no number
  };
  append(xs, halves.at(0));
  if (halves.size() > 1) append(ys, halves.at(1));
}

void CDvCommon::calBlock(std::vector<std::vector<float>>& rows, float x, float y, float width,
                         float height, float blockWidth, float blockHeight) {
  if (!(blockWidth > 0) || !(blockHeight > 0)) return;  // also rejects NaN
  // Snaps the origin to the grid toward zero: x=250 with blockWidth 100 gives x0=200.
  const float x0 = std::trunc(x / blockWidth) * blockWidth;
  const float y0 = std::trunc(y / blockHeight) * blockHeight;
  const float columns = std::ceil(width / blockWidth);
  const float lines = std::ceil(height / blockHeight);
  // Counts beyond what a grid in memory can hold (or not numbers) give nothing.
  constexpr float kMaxCount = 1e8f;
  if (!(std::fabs(columns) < kMaxCount) || !(std::fabs(lines) < kMaxCount)) return;
  long long nx = static_cast<long long>(columns);
  long long ny = static_cast<long long>(lines);
  // An origin off the grid means the area reaches one more block: x=250, width 300 gives 3 columns
  // plus 1, so a row holds x values 200, 300, 400 and 500.
  if (x - x0 >= 0.000001f) ++nx;
  if (y - y0 >= 0.000001f) ++ny;
  for (long long j = 0; j < ny; ++j) {
    std::vector<float> row;
    if (nx > 0) row.reserve(static_cast<std::size_t>(2 * nx));
    for (long long i = 0; i < nx; ++i) {
      row.push_back(x0 + static_cast<float>(i) * blockWidth);
      row.push_back(y0 + static_cast<float>(j) * blockHeight);
    }
    rows.push_back(std::move(row));
  }
}

void CDvCommon::blockUserRelation(const std::vector<SheetScope>& sheets,
                                  std::vector<Block>& blocks) {
  const auto inside = [](const SheetScope& s, float px, float py) {
    // The comparisons are strict, so a corner lying on a sheet's edge does not link the block to
    // that sheet.
    return s.minX < px && px < s.maxX && s.minY < py && py < s.maxY;
  };
  // Ids already held by a block are kept, and a sheet that lies wholly inside a block without
  // containing any of its corners is not linked.
  for (Block& block : blocks) {
    const float corners[4][2] = {
        {block.x1, block.y1}, {block.x1, block.y2}, {block.x2, block.y1}, {block.x2, block.y2}};
    for (const SheetScope& sheet : sheets)
      for (const auto& corner : corners)
        if (inside(sheet, corner[0], corner[1])) block.sheetIds.insert(sheet.sheetId);
  }
}
