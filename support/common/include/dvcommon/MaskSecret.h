// The masked form of tokens, passwords and verification codes for logs,
// traces and messages. Header only, so that every library of the system
// (also those that do not link DvCommon) masks secrets the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dvcommon {

// The secret's first four characters, "..." and its length in bytes in
// brackets: "3f9a...(32)". Fewer characters are shown for short secrets
// (never more than half of the secret), and only ASCII ones: the shown part
// stops before the first byte of a multi-byte character. An empty secret
// gives "...(0)".
inline std::string maskSecret(std::string_view secret) {
  std::size_t shown = secret.size() / 2;
  if (shown > 4) shown = 4;
  std::size_t ascii = 0;
  while (ascii < shown && static_cast<unsigned char>(secret[ascii]) < 0x80) ++ascii;
  std::string masked(secret.substr(0, ascii));
  masked += "...(";
  masked += std::to_string(secret.size());
  masked += ')';
  return masked;
}

}  // namespace dvcommon
