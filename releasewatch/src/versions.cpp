// File versions read from the ".kmversion" section of an ELF file, and the
// comparison of dotted version texts.
#include "releasewatch/versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "releasewatch/local_files.h"

namespace release_watch {

namespace {

// ---- a bounded, read-only look at an ELF file --------------------------------

// Section tables and name tables larger than this are taken as damage.
constexpr std::uint64_t kMaxTableBytes = 16u << 20;

// Reads one named section of an ELF file without trusting its header: every offset and count is
// checked against the file's size before bytes are read, and the section table and its name table
// are each held below kMaxTableBytes.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO or device; only a regular file gets a size, so
    // for any other file size_ stays 0 and readHeader fails.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
      size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // The bytes of the named section; false when the file is no ELF file, is
  // cut short, or has no such section with at least `size` bytes of content.
  bool readSection(const char* name, unsigned char* out, std::uint64_t size) {
    if (!readHeader()) return false;
    std::string table;
    // readHeader has already capped shnum_ at kMaxTableBytes / shentsize_, so this product stays
    // within 16 MiB and cannot overflow.
    if (!readRange(shoff_, shnum_ * shentsize_, &table)) return false;
    Section names;
    // section() does no bounds check of its own, so the name-table index must be a real entry
    // first.
    if (shstrndx_ >= shnum_ || !section(table, shstrndx_, &names)) return false;
    std::string strings;
    if (names.size > kMaxTableBytes || !readRange(names.offset, names.size, &strings)) return false;
    const std::size_t nameLength = std::strlen(name);
    for (std::uint64_t i = 0; i < shnum_; ++i) {
      Section s;
      if (!section(table, i, &s) || s.name >= strings.size()) continue;
      // Comparing nameLength + 1 bytes takes in the terminating zero, so a longer name that starts
      // with `name` does not match; a name cut off by the end of the table compares unequal.
      if (strings.compare(s.name, nameLength + 1, std::string(name, nameLength + 1)) != 0) continue;
      // The first entry with the name decides: if it has no content in the file or is shorter than
      // size, later entries are not looked at.
      if (s.type == kNoBits || s.size < size) return false;
      std::string bytes;
      if (!readRange(s.offset, size, &bytes)) return false;
      // Only the first size bytes are copied, however long the section is.
      std::memcpy(out, bytes.data(), size);
      return true;
    }
    return false;
  }

 private:
  static constexpr std::uint32_t kNoBits = 8;              // SHT_NOBITS: no content in the file
  static constexpr std::uint32_t kExtendedIndex = 0xffff;  // SHN_XINDEX

  struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
  };

  // Reads size bytes at offset; false when they lie beyond the end of the file.
  bool readRange(std::uint64_t offset, std::uint64_t size, std::string* out) const {
    // Written as size > size_ - offset so that offset + size cannot wrap around 2^64.
    if (fd_ < 0 || offset > size_ || size > size_ - offset) return false;
    out->assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd_, &(*out)[done], size - done, static_cast<off_t>(offset + done));
      // An interrupted read is retried; a read of zero bytes (the file shrank) fails rather than
      // looping.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Unsigned value of width bytes at `at` in the file's byte order, e.g. bytes 01 02 read as width
  // 2 give 0x0201 little-endian and 0x0102 big-endian; callers keep `at + width` inside bytes.
  std::uint64_t number(const std::string& bytes, std::size_t at, int width) const {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      const auto b = static_cast<unsigned char>(bytes[at + i]);
      v |= static_cast<std::uint64_t>(b) << (8 * (bigEndian_ ? width - 1 - i : i));
    }
    return v;
  }

  // Entry i of the section header table.
  bool section(const std::string& table, std::uint64_t i, Section* s) const {
    // Field offsets follow the 64-bit entry layout (offset 24, size 32, link 40) or the 32-bit one
    // (16, 20, 24); since i < shnum_ and entries are at least 64 or 40 bytes, every field lies
    // inside the table.
    const std::size_t at = static_cast<std::size_t>(i * shentsize_);
    s->name = static_cast<std::uint32_t>(number(table, at, 4));
    s->type = static_cast<std::uint32_t>(number(table, at + 4, 4));
    if (wide_) {
      s->offset = number(table, at + 24, 8);
      s->size = number(table, at + 32, 8);
      s->link = static_cast<std::uint32_t>(number(table, at + 40, 4));
    } else {
      s->offset = number(table, at + 16, 4);
      s->size = number(table, at + 20, 4);
      s->link = static_cast<std::uint32_t>(number(table, at + 24, 4));
    }
    return true;
  }

  bool readHeader() {
    std::string h;
    if (!readRange(0, 16, &h) || std::memcmp(h.data(),
                                             "\x7f"
                                             "ELF",
                                             4) != 0)
      return false;
    // Identification byte 4 is the class (1 = 32-bit, 2 = 64-bit) and byte 5 the byte order (1 =
    // little, 2 = big).
    const int elfClass = h[4], data = h[5];
    if ((elfClass != 1 && elfClass != 2) || (data != 1 && data != 2)) return false;
    wide_ = elfClass == 2;
    bigEndian_ = data == 2;
    if (!readRange(0, wide_ ? 64 : 52, &h)) return false;
    shoff_ = wide_ ? number(h, 40, 8) : number(h, 32, 4);
    shentsize_ = number(h, wide_ ? 58 : 46, 2);
    shnum_ = number(h, wide_ ? 60 : 48, 2);
    shstrndx_ = number(h, wide_ ? 62 : 50, 2);
    // An entry must be large enough to hold every field that section() reads.
    if (shoff_ == 0 || shentsize_ < (wide_ ? 64u : 40u)) return false;
    if (shnum_ == 0 || shstrndx_ == kExtendedIndex) {
      // More sections than the header's fields hold: the real numbers are
      // in section 0.
      std::string first;
      Section zero;
      if (!readRange(shoff_, shentsize_, &first) || !section(first, 0, &zero)) return false;
      if (shnum_ == 0) shnum_ = zero.size;
      if (shstrndx_ == kExtendedIndex) shstrndx_ = zero.link;
    }
    // For example, with 64-byte entries this allows at most 262144 sections.
    return shnum_ > 0 && shnum_ <= kMaxTableBytes / shentsize_;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool wide_ = false;
  bool bigEndian_ = false;
  std::uint64_t shoff_ = 0, shentsize_ = 0, shnum_ = 0, shstrndx_ = 0;
};

// ---- version texts ----------------------------------------------------------

// The largest index at which the first '.' may stand.
constexpr std::size_t kMaxFirstDot = 20;

// A component as a 32-bit signed number: an optional sign and at least one
// decimal digit, nothing else.
bool componentValue(const std::string& text, std::int32_t* value) {
  // "+5" gives 5, while "", "-" and "+" fail because no digit follows.
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  long long v = 0;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    v = v * 10 + (text[k] - '0');
    // Allowing one more than INT32_MAX lets "-2147483648" through and stops the sum long before
    // long long could overflow.
    if (v > static_cast<long long>(INT32_MAX) + 1) return false;
  }
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

bool componentValues(const std::vector<std::string>& parts, std::vector<std::int32_t>* values) {
  // If a component fails, values is left partly filled; callers only check the result.
  values->resize(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!componentValue(parts[i], &(*values)[i])) return false;
  }
  return true;
}

}  // namespace

std::string getFileVersion(const std::string& path) {
  unsigned char words[8];
  if (!ElfFile(path).readSection(kFileVersionSection, words, sizeof(words))) return std::string();
  auto word = [&](int at) {
    return static_cast<std::uint32_t>(words[at]) | static_cast<std::uint32_t>(words[at + 1]) << 8 |
           static_cast<std::uint32_t>(words[at + 2]) << 16 |
           static_cast<std::uint32_t>(words[at + 3]) << 24;
  };
  const std::uint32_t high = word(0), low = word(4);
  // The longest possible text, "65535.65535.65535.65535", is 23 characters.
  char text[48];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", high >> 16, high & 0xffffu, low >> 16,
                low & 0xffffu);
  return text;
}

std::string hostFileVersion() { return getFileVersion(hostProgramPath()); }

// Returns an empty list when there is no '.' or the first '.' lies past index 20. Empty parts are
// kept, but a trailing dot adds none: "1..2." gives {"1", "", "2"}.
std::vector<std::string> splitVersion(const std::string& version) {
  const std::size_t first = version.find('.');
  if (first == std::string::npos || first > kMaxFirstDot) return {};
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (std::size_t dot = first; dot != std::string::npos; dot = version.find('.', begin)) {
    parts.push_back(version.substr(begin, dot - begin));
    begin = dot + 1;
  }
  if (begin < version.size()) parts.push_back(version.substr(begin));
  return parts;
}

// The result describes a relative to b. Components missing from b count as 0, so "1.2.0" equals
// "1.2". Texts with no dot or with an empty or non-numeric part are not comparable.
int compareVersion(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return kVersionNotComparable;
  std::vector<std::int32_t> av, bv;
  if (!componentValues(splitVersion(a), &av) || !componentValues(splitVersion(b), &bv) ||
      av.empty() || bv.empty())
    return kVersionNotComparable;
  for (std::size_t i = 0; i < av.size(); ++i) {
    const std::int32_t other = i < bv.size() ? bv[i] : 0;
    if (av[i] > other) return kVersionNewer;
    if (av[i] < other) return kVersionOlder;
  }
  return kVersionEqual;
}

}  // namespace release_watch
