// What the block-sharing tests and their seeder host program share: the
// bytes of a test block and a hex form for messages passed on a command line.
#pragma once

#include <cstddef>
#include <string>

namespace p2ptest {

// The block served under url with size bytes: every byte value occurs, NULs
// included, and blocks of different urls differ.
inline std::string BlockBytes(const std::string& url, size_t size) {
  std::string bytes(size, '\0');
  size_t salt = 0;
  for (char c : url) salt = salt * 131 + static_cast<unsigned char>(c);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + salt + i / 256) & 0xff);
  return bytes;
}

inline std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string FromHex(const std::string& hex) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  }
  return out;
}

}  // namespace p2ptest
