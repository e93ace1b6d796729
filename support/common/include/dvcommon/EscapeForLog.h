// Texts from outside (names, paths, answers of servers) as a log line holds
// them. Header only, so that every library of the system (also those that do
// not link DvCommon) escapes them the same way; DvCommon's
// escapeLocalForLog() picks the pairing of the process's local code page.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace dvcommon {

// How the bytes of a text pair up into characters.
enum class LogTextBytes {
  kUtf8,  // UTF-8 or ASCII: no byte of a multi-byte character is below 0x80
  kGbk,   // GBK: a lead byte 0x81-0xFE takes a trail byte 0x40-0xFE (not
          // 0x7F), which may be an ASCII letter or a backslash
};

// Control characters (below 0x20, and 0x7F) and backslashes become \xNN
// escapes, so that an outside text can neither end the line and forge the
// next one (a line break, a NUL) nor pass for an escape. Every other byte
// stays; in GBK the trail byte of a character stays with it.
inline std::string escapeForLog(std::string_view text, LogTextBytes bytes = LogTextBytes::kUtf8) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (bytes == LogTextBytes::kGbk && c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
      const unsigned char trail = static_cast<unsigned char>(text[i + 1]);
      if (trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
        out += text[i];
        out += text[++i];
        continue;
      }
    }
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace dvcommon
