// File versions and dotted version texts.
//
// Every program and library of the project carries its file version in an
// ELF section ".kmversion" (written by the build from the project version):
// two little-endian 32-bit words, (major << 16 | minor) and
// (build << 16 | revision). getFileVersion reads it from the file without
// running or loading it.
//
// Threads: every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "releasewatch_export.h"

namespace release_watch {

constexpr char kFileVersionSection[] = ".kmversion";

// The file version of the file at path as "major.minor.build.revision"
// (each 0..65535); empty when the file is not an ELF file, is cut short, or
// has no such section.
RELEASEWATCH_EXPORT std::string getFileVersion(const std::string& path);
// getFileVersion of the host program.
RELEASEWATCH_EXPORT std::string hostFileVersion();

// Results of compareVersion.
constexpr int kVersionOlder = -1;
constexpr int kVersionEqual = 0;
constexpr int kVersionNewer = 1;
constexpr int kVersionNotComparable = 2;

// Compares dotted versions component by component as numbers, for as many
// components as a has; a component that b lacks counts as 0 (1.2 against
// 1.2.9 is equal, 1.2.3.4 against 1.2 newer). Not comparable: an empty
// text, a text without '.' or whose first '.' lies after its first 21
// characters, a component that is not a decimal number (an optional sign and
// digits) or does not fit 32 bits.
RELEASEWATCH_EXPORT int compareVersion(const std::string& a, const std::string& b);

// The components of a version text: the texts between the dots (empty where
// two dots meet or before a leading dot), then the text after the last dot
// when it is not empty. Empty for a text without '.' or whose first '.'
// stands at index 21 or later.
RELEASEWATCH_EXPORT std::vector<std::string> splitVersion(const std::string& version);

}  // namespace release_watch
