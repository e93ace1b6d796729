// Which code page the process's local texts use, without Qt: for code that
// handles local bytes itself (file names cut to a length). The conversions
// through the local code page are in LocalCodePage.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DvCommon_export.h"
#include "dvcommon/EscapeForLog.h"

namespace dvcommon {

enum class CodePage {
  Utf8,  // UTF-8 (code page 65001)
  Gbk,   // GBK (Windows code page 936; its extra 0x80 is the euro sign)
};

// The local code page of the process. Read from KELMORA_CODEPAGE on the
// first call of any function of this header or of LocalCodePage.h, then
// fixed unless setLocalCodePage() changes it.
DVCOMMON_EXPORT CodePage localCodePage();

// Sets the local code page for the whole process. For program start-up (and
// tests); call it before other threads convert texts.
DVCOMMON_EXPORT void setLocalCodePage(CodePage page);

// The code page that a value of KELMORA_CODEPAGE selects: Gbk for "GBK" in
// any letter case, Utf8 for anything else and for null.
DVCOMMON_EXPORT CodePage codePageFromSetting(const char* value);

// "UTF-8" or "GBK".
DVCOMMON_EXPORT const char* codePageName(CodePage page);

// The length of the longest start of text, at most maxBytes long, that ends
// between two characters of page: a cut there splits no character. Bytes
// that are no character of page (text that is not valid in it) count as
// characters of one byte each. In UTF-8 a character is a well-formed
// sequence of one to four bytes; in GBK a lead byte 0x81-0xFE with its trail
// byte 0x40-0xFE (not 0x7F), which may be an ASCII letter, so GBK text is
// walked from its start.
inline std::size_t cutBetweenCharacters(std::string_view text, std::size_t maxBytes,
                                        CodePage page) {
  if (text.size() <= maxBytes) return text.size();
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (c >= 0x80 && page == CodePage::Gbk) {
      const unsigned char trail =
          at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
      if (c >= 0x81 && c <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F) length = 2;
    } else if (c >= 0x80) {
      std::uint32_t codePoint = 0;
      length = escape_for_log_detail::utf8Character(text, at, &codePoint);
      if (length == 0) length = 1;
    }
    if (at + length > maxBytes) break;
    at += length;
  }
  return at;
}

}  // namespace dvcommon
