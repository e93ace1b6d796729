// Conversions between the local code page (dvcommon/LocalCodePage.h), wide
// text and UTF-8, where texts cross into config.db and the app-store
// protocol. Each writes its output into its first argument and returns
// true on success; an empty input gives an empty output and true.
// Thread safe.
#pragma once

#include <string>

namespace desk {

bool ansiToWide(std::wstring& out, const std::string& in);
// False when a character had no form in the local code page; out then holds
// the text with the code page's default character ('?') in its place.
bool wideToAnsi(std::string& out, const std::wstring& in);
bool utf8ToWide(std::wstring& out, const std::string& in);
bool wideToUtf8(std::string& out, const std::wstring& in);
// utf8ToWide, then wideToAnsi.
bool utf8ToAnsi(std::string& out, const std::string& in);

// The same without the result flag, for the many places that ignore it.
std::string utf8ToAnsi(const std::string& in);
std::string ansiToUtf8(const std::string& in);

}  // namespace desk
