// What the transfer benchmarks share: their peak memory, test
// files of pseudo-random bytes and byte-for-byte comparisons of files and
// trees. Header only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dvcommon/ProcStat.h"

namespace bench {

// VmHWM of this process in KiB; -1 when it cannot be read.
inline int64_t PeakMemoryKib() { return dvcommon::readProcStatusKib(::getpid(), "VmHWM:"); }

// Fills a file with n pseudo-random bytes (xorshift, fast enough for 1 GiB),
// creating its folder.
inline void MakeFile(const std::string& path, uint64_t n, uint64_t seed) {
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (n > 0) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    size_t bytes = static_cast<size_t>(std::min<uint64_t>(n, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
    n -= bytes;
  }
}

inline bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    if (fa.gcount() == 0) return true;
  }
}

// The same files with the same bytes below both folders.
inline bool SameTree(const std::string& a, const std::string& b) {
  namespace fs = boost::filesystem;
  int n = 0;
  for (fs::recursive_directory_iterator it(a), end; it != end; ++it) {
    if (!fs::is_regular_file(it->status())) continue;
    if (!SameFile(it->path().string(), b + "/" + fs::relative(it->path(), a).string())) {
      return false;
    }
    ++n;
  }
  int m = 0;
  for (fs::recursive_directory_iterator it(b), end; it != end; ++it) {
    if (fs::is_regular_file(it->status())) ++m;
  }
  return n == m;
}

// The folder that holds a benchmark's data, removed again however the run
// ends (in /dev/shm it holds memory). given, when not empty, is used as it
// is; otherwise /dev/shm/<name>-<pid> when /dev/shm has shm_bytes and 1 GiB
// more free, else <name>-work in the current folder.
class WorkFolder {
 public:
  WorkFolder(const std::string& given, const std::string& name, uint64_t shm_bytes) : path_(given) {
    namespace fs = boost::filesystem;
    if (path_.empty()) {
      boost::system::error_code ec;
      const fs::space_info shm = fs::space("/dev/shm", ec);
      if (!ec && shm.available > shm_bytes + (1ull << 30)) {
        path_ = "/dev/shm/" + name + "-" + std::to_string(::getpid());
      } else {
        path_ = (fs::current_path() / (name + "-work")).string();
      }
    }
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~WorkFolder() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench
