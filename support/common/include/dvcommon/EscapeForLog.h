// Texts from outside (names, paths, answers of servers) as a log line holds
// them. Header only, so that every library of the system (also those that do
// not link DvCommon) escapes them the same way; DvCommon's
// escapeLocalForLog() picks the pairing of the process's local code page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace dvcommon {

// How the bytes of a text pair up into characters.
enum class LogTextBytes {
  kUtf8,  // UTF-8 or ASCII: no byte of a multi-byte character is below 0x80
  kGbk,   // GBK: a lead byte 0x81-0xFE takes a trail byte 0x40-0xFE (not
          // 0x7F), which may be an ASCII letter or a backslash; 0x80 stands
          // alone (the euro sign of code page 936)
};

// Bytes of escaped text that one text keeps in a log line. What follows is
// cut and replaced by "...[cut <n> bytes]", n counting the bytes of the text
// that were left out, so that a huge text (megabytes of line feeds that
// escaping makes four times as long) cannot flood the log.
constexpr std::size_t kLogTextMaxBytes = 8192;

namespace escape_for_log_detail {

// The length of the well-formed UTF-8 character at text[i] (1 to 4), or 0
// when the bytes there are not one: a stray trail byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a character cut short. Its code
// point goes to *cp.
inline std::size_t utf8Character(std::string_view text, std::size_t i, std::uint32_t* cp) {
  const auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // below: overlong
    if (c == 0xED) hi = 0x9F;  // above: surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // below: overlong
    if (c == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  std::uint32_t value = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char trail = at(i + k);
    if ((trail & 0xC0) != 0x80) return 0;
    value = (value << 6) | (trail & 0x3F);
  }
  *cp = value;
  return len;
}

// Characters that a log viewer takes as a line end or a control, or that
// reorder what is shown around them: the C1 controls (U+0085, the next
// line, and U+009B, the one-character CSI, among them), the line and
// paragraph separators, and the bidirectional marks, embeddings, overrides
// and isolates.
inline bool escapedCharacter(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace escape_for_log_detail

// The text for one log line. Control characters (below 0x20, and 0x7F),
// backslashes and bytes that are no character of the pairing become \xNN
// escapes; in UTF-8 the characters of escapedCharacter() above become \uNNNN
// escapes. So an outside text can neither end the line and forge the next
// one (a line break, a NUL, U+2028), nor steer the viewer that shows it, nor
// pass for an escape. Every other character stays whole; in GBK the trail
// byte of a character stays with it. At most kLogTextMaxBytes of escaped
// text are kept, cut between characters.
inline std::string escapeForLog(std::string_view text, LogTextBytes bytes = LogTextBytes::kUtf8) {
  namespace detail = escape_for_log_detail;
  std::string out;
  out.reserve(text.size() < kLogTextMaxBytes ? text.size() : kLogTextMaxBytes);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char piece[16];
    std::size_t pieceLen = 0;  // escaped form; 0 when the text's own bytes stay
    std::size_t taken = 1;     // bytes of the text that the piece stands for
    if (c < 0x20 || c == 0x7F || c == '\\') {
      pieceLen = static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\x%02x", c));
    } else if (c >= 0x80 && bytes == LogTextBytes::kGbk) {
      const unsigned char trail = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (c >= 0x81 && c <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F) {
        taken = 2;
      } else if (c != 0x80) {  // a lead byte without its trail, or 0xFF
        pieceLen = static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\x%02x", c));
      }
    } else if (c >= 0x80) {
      std::uint32_t cp = 0;
      taken = detail::utf8Character(text, i, &cp);
      if (taken == 0) {
        taken = 1;
        pieceLen = static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\x%02x", c));
      } else if (detail::escapedCharacter(cp)) {
        pieceLen = static_cast<std::size_t>(
            std::snprintf(piece, sizeof piece, "\\u%04x", static_cast<unsigned>(cp)));
      }
    }
    const std::size_t grows = pieceLen ? pieceLen : taken;
    if (out.size() + grows > kLogTextMaxBytes) {
      out += "...[cut " + std::to_string(text.size() - i) + " bytes]";
      break;
    }
    if (pieceLen) {
      out.append(piece, pieceLen);
    } else {
      out.append(text.data() + i, taken);
    }
    i += taken;
  }
  return out;
}

}  // namespace dvcommon
