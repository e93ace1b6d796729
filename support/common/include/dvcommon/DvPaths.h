// Path helpers shared by every module.
//
// Separators are '/'. Texts that come from Windows-shaped sources may hold
// '\'; toSlashes() turns those into '/'. Paths keep their case: where a
// comparison must ignore case, samePathIgnoringCase() compares, and the path
// itself is kept as given. "Absolute" means a leading '/'.
//
// std::string paths are bytes in the local code page (LocalCodePage.h), as
// the file system takes them; QString overloads convert through it.
// All functions are thread safe.
#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "DvCommon_export.h"

namespace dvcommon {

// The program's own executable file (the target of /proc/self/exe);
// empty when it cannot be read.
DVCOMMON_EXPORT std::string programFilePath();

// The folder of the program's executable, with a trailing '/'
// ("/opt/kelmora/bin/"); the folder where a program finds the programs,
// libraries and data installed beside it. Empty when /proc/self/exe cannot
// be read. Read once and kept.
DVCOMMON_EXPORT std::string programFolder();
DVCOMMON_EXPORT QString programFolderQ();

// The text with every '\' turned into '/' (in GBK, not the second byte of a
// two-byte character).
DVCOMMON_EXPORT std::string toSlashes(std::string path);
DVCOMMON_EXPORT QString toSlashes(QString path);
inline std::string toSlashes(const char* path) { return toSlashes(std::string(path ? path : "")); }

// True for '/' and '\', the separators that Windows-shaped paths may hold.
constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }

// True when the path starts with '/'.
DVCOMMON_EXPORT bool isAbsolutePath(std::string_view path);

// The path with exactly one trailing '/' added when it has none ("" stays "").
DVCOMMON_EXPORT std::string withTrailingSlash(std::string path);

// folder + '/' + name, with one '/' between them whatever the folder ends
// in; the name alone when the folder is empty.
DVCOMMON_EXPORT std::string joinPath(std::string_view folder, std::string_view name);

// Compares two paths without regard to letter case and with '\' and '/'
// taken as the same separator, for the places where a path is matched
// case-blind. std::string paths are compared as local-code-page texts.
DVCOMMON_EXPORT bool samePathIgnoringCase(std::string_view a, std::string_view b);
DVCOMMON_EXPORT bool samePathIgnoringCase(const QString& a, const QString& b);
inline bool samePathIgnoringCase(const char* a, const char* b) {
  return samePathIgnoringCase(std::string_view(a ? a : ""), std::string_view(b ? b : ""));
}

}  // namespace dvcommon
