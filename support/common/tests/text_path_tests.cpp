// Path and text helpers of CDvCommon and of DvPaths.h.
#include <gtest/gtest.h>

#include "dvcommon/DvCommon.h"
#include "dvcommon/DvPaths.h"
#include "dvcommon/EscapeForLog.h"
#include "dvcommon/LocalCodePage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Dereferences GetSinglePton() with no null check, so every test below works on the one shared
// CDvCommon that the first call creates.
CDvCommon& common() { return *CDvCommon::GetSinglePton(); }

// Root is the text before the first separator of either kind, and parent is the text before the
// last one. For "data/sub/x.tif" that gives "data" (before index 4), "data/sub" (before index 8)
// and the file name "x.tif". A trailing separator still counts as the last one for the parent, yet
// the file name skips it, so "C:\data\sub\" gives "sub".
TEST(CommonPaths, SplitOnEitherSeparator) {
  struct Case {
    std::string path, root, parent, fileName;
  };
  const Case cases[] = {
      {"C:\\data\\x.tif", "C:", "C:\\data", "x.tif"},
      {"/data/x", "", "/data", "x"},
      {"data/sub/x.tif", "data", "data/sub", "x.tif"},
      {"C:\\data\\sub\\", "C:", "C:\\data\\sub", "sub"},
      {"a\\b/c", "a", "a\\b", "b/c"},  // the last '\' wins over a later '/'
      {"x.tif", "", "", "x.tif"},
      {"/x", "", "", "x"},
      {"", "", "", ""},
  };
  // SCOPED_TRACE tags any failure inside the loop with the row's path, since the three checks
  // serve all eight rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(common().getRootPath(c.path), c.root);
    EXPECT_EQ(common().getParentPath(c.path), c.parent);
    EXPECT_EQ(common().getFileNameFormPath(c.path.c_str()), c.fileName);
  }
  // A null pointer gives an empty name rather than a failure.
  EXPECT_EQ(common().getFileNameFormPath(nullptr), "");
  // Paths longer than any fixed buffer are handled whole.
  const std::string longName(3000, 'n');
  EXPECT_EQ(
      common().getFileNameFormPath(("C:\\" + std::string(2000, 'd') + "\\" + longName).c_str()),
      longName);
}

// The stem stops at the first dot and the suffix runs from that dot to the end, so "img.tar.gz"
// splits into "img" and ".tar.gz". A name whose only dot is its first character gets neither a
// stem nor a suffix.
TEST(CommonPaths, NamesAndSuffixes) {
  struct Case {
    std::string name, stem, suffix;
  };
  const Case cases[] = {
      {"img.tar.gz", "img", ".tar.gz"},
      {"img", "img", ""},
      {".hidden", "", ""},
      {"dir.v2/img.tif", "dir", ".v2/img.tif"},  // a dot in a folder name cuts there
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common().getFileNameWithOutSuffix(c.name), c.stem) << c.name;
    EXPECT_EQ(common().getSuffixByFileName(c.name), c.suffix) << c.name;
  }
  // findIndex gives the first position of the character when its flag is true and the last when it
  // is false; in "a/b/c" the slashes sit at 1 and 3. It gives -1 when there is no match, also for
  // an empty string.
  EXPECT_EQ(common().findIndex("a/b/c", '/', true), 1);
  EXPECT_EQ(common().findIndex("a/b/c", '/', false), 3);
  EXPECT_EQ(common().findIndex("abc", '/', true), -1);
  EXPECT_EQ(common().findIndex("", '/', false), -1);
}

// serialStr works in place. A string it has to change comes back cut at its first NUL, so the
// eight bytes become "a/b", while a string without a backslash keeps all eight bytes, NUL and tail
// included.
TEST(CommonPaths, SerialStrNormalisesToSlashes) {
  std::string text = "C:\\data\\x.tif";
  common().serialStr(text);
  EXPECT_EQ(text, "C:/data/x.tif");
  std::string zero("a\\b\0tail", 8);
  common().serialStr(zero);
  EXPECT_EQ(zero, "a/b");
  std::string untouched("a/b\0tail", 8);
  common().serialStr(untouched);
  EXPECT_EQ(untouched.size(), 8u);
}

// Both overloads get the same text and step, and the rows show where they part. For "abcdefghij"
// with step 3 the std::string form stops after three breaks while the QString form adds a fourth
// before "ij". For "abcd" with step 2 the QString form splits every letter.
TEST(CommonText, InsertLineBreak) {
  struct Case {
    std::string text;
    unsigned step;
    std::string asStdString;  // the count is fixed at the start
    std::string asQString;    // the breaks go on to the end
  };
  const Case cases[] = {
      {"abcdefghij", 3, "ab\ncd\nef\nghij", "ab\ncd\nef\ngh\nij"},
      {"abcdef", 3, "ab\ncd\nef", "ab\ncd\nef"},
      {"abc", 3, "abc", "abc"},
      {"abcd", 2, "a\nb\ncd", "a\nb\nc\nd"},
      {"abcdef", 0, "abcdef", "abcdef"},  // step 0 changes nothing
      {"abc", 1, "a\n\n\nbc", "abc"},     // the QString form would never end with step 1
      {"", 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.step));
    std::string s = c.text;
    common().insertLineBreak(s, c.step);
    EXPECT_EQ(s, c.asStdString);
    QString q = QString::fromStdString(c.text);
    // The QString overload takes an int, hence the cast; only that overload can be given the
    // negative step checked below.
    common().insertLineBreak(q, static_cast<int>(c.step));
    EXPECT_EQ(q.toStdString(), c.asQString);
  }
  // A negative step leaves the text as it was, like step 0 in the table.
  QString negative = "abcdef";
  common().insertLineBreak(negative, -3);
  EXPECT_EQ(negative, "abcdef");
}

TEST(DvPaths, ProgramFolderIsTheExecutablesFolder) {
  const std::string folder = dvcommon::programFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_TRUE(dvcommon::isAbsolutePath(folder));
  // rfind(folder, 0) == 0 is a starts-with test: the executable's path must begin with the folder,
  // trailing slash included.
  EXPECT_EQ(dvcommon::programFilePath().rfind(folder, 0), 0u);
  struct stat info {};
  // stat follows the path and must find a regular file there, not a folder.
  ASSERT_EQ(::stat(dvcommon::programFilePath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(dvcommon::programFolderQ(), QString::fromStdString(folder));
  // The test binary lives in the build's bin folder.
  if (const char* bin = std::getenv("KELMORA_BIN_DIR")) {
    // realpath resolves links and relative parts before the comparison and may write up to
    // PATH_MAX bytes, 4096 on Linux, hence the buffer size.
    char real[4096];
    ASSERT_NE(::realpath(bin, real), nullptr);
    EXPECT_EQ(folder, std::string(real) + "/");
  }
}

TEST(DvPaths, SeparatorsJoinAndCompare) {
  // toSlashes turns every backslash into '/' in both string types, so "\\srv\x" keeps its doubled
  // leading slash. A drive-letter path does not count as absolute here.
  EXPECT_EQ(dvcommon::toSlashes(std::string("C:\\a\\b/c")), "C:/a/b/c");
  EXPECT_EQ(dvcommon::toSlashes(QString("\\\\srv\\x")), QString("//srv/x"));
  EXPECT_FALSE(dvcommon::isAbsolutePath("C:/x"));
  EXPECT_FALSE(dvcommon::isAbsolutePath(""));
  EXPECT_EQ(dvcommon::withTrailingSlash("/opt"), "/opt/");
  EXPECT_EQ(dvcommon::withTrailingSlash("/opt/"), "/opt/");
  EXPECT_EQ(dvcommon::withTrailingSlash(""), "");
  // joinPath puts exactly one '/' between the parts whether both bring one or neither does, and an
  // empty first part gives the second part as it is.
  EXPECT_EQ(dvcommon::joinPath("/opt/", "/bin"), "/opt/bin");
  EXPECT_EQ(dvcommon::joinPath("/opt", "bin"), "/opt/bin");
  EXPECT_EQ(dvcommon::joinPath("", "bin"), "bin");
  // samePathIgnoringCase treats '\' and '/' as the same and ignores letter case; the QString
  // overload is also checked with a path that holds non-ASCII folder names.
  EXPECT_TRUE(dvcommon::samePathIgnoringCase("/Data/IMG.tif", "/data/img.TIF"));
  EXPECT_TRUE(dvcommon::samePathIgnoringCase("C:\\Data\\x", "c:/data/X"));
  EXPECT_FALSE(dvcommon::samePathIgnoringCase("/data/a", "/data/b"));
  EXPECT_TRUE(
      dvcommon::samePathIgnoringCase(QString::fromUtf8("/数据/A"), QString::fromUtf8("\\数据\\a")));
}

// Under GBK the two-byte character stays whole, so only the backslashes that stand alone become
// '/'.
TEST(DvPaths, GbkBackslashInsideACharacterIsNoSeparator) {
  dvcommon::setLocalCodePage(dvcommon::CodePage::Gbk);
  // "\x95\x5C" is one GBK character whose second byte is 0x5C.
  EXPECT_EQ(dvcommon::toSlashes(std::string("a\\\x95\x5C\\b")), "a/\x95\x5C/b");
  // Set back to Utf8 so that later tests do not run under GBK; the check above is EXPECT_EQ, not
  // ASSERT_EQ, so this line runs even when it fails.
  dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
}

// An outside text in a log line: what could end the line, steer the viewer
// or pass for an escape is escaped, the bytes of a character stay whole.
TEST(EscapeForLog, WhatCouldEndOrSteerTheLineGoesEscapedAndCharactersStayWhole) {
  using dvcommon::LogTextBytes;
  constexpr LogTextBytes kUtf8 = LogTextBytes::kUtf8, kGbk = LogTextBytes::kGbk;
  struct Case {
    const char* name;
    std::string text;
    LogTextBytes bytes;
    std::string escaped;
  };
  const Case cases[] = {
      {"C0, DEL, backslash", std::string("a\r\n[ERROR] - b\0c\x7f\\d", 19), kUtf8,
       "a\\x0d\\x0a[ERROR] - b\\x00c\\x7f\\x5cd"},
      {"characters", u8"测绘/Ω \U0001F600", kUtf8, u8"测绘/Ω \U0001F600"},
      {"next line U+0085", "a\xC2\x85z", kUtf8, "a\\u0085z"},
      {"line separator U+2028", "a\xE2\x80\xA8z", kUtf8, "a\\u2028z"},
      {"paragraph separator U+2029", "a\xE2\x80\xA9z", kUtf8, "a\\u2029z"},
      {"C1 CSI U+009B", "\xC2\x9BH", kUtf8, "\\u009bH"},
      {"first and last C1", "\xC2\x80\xC2\x9F", kUtf8, "\\u0080\\u009f"},
      {"beside C1: no-break space", "\xC2\xA0", kUtf8, "\xC2\xA0"},
      {"bidi override U+202E", "photo\xE2\x80\xAEgpj.exe", kUtf8, "photo\\u202egpj.exe"},
      {"bidi embeddings U+202A..U+202D", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", kUtf8,
       "\\u202a\\u202b\\u202c\\u202d"},
      {"bidi isolates U+2066..U+2069", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", kUtf8,
       "\\u2066\\u2067\\u2068\\u2069"},
      {"bidi marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", kUtf8, "\\u200e\\u200f\\u061c"},
      {"beside them: U+2027, U+202F, U+2065, U+206A",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", kUtf8,
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"stray trail bytes", "\x95\x5C", kUtf8, "\\x95\\x5c"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", kUtf8, "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"surrogate", "\xED\xA0\x80", kUtf8, "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kUtf8, "\\xf4\\x90\\x80\\x80"},
      {"cut short before a line feed", "\xE2\x80\n", kUtf8, "\\xe2\\x80\\x0a"},
      {"0xFE, 0xFF", "\xFE\xFF", kUtf8, "\\xfe\\xff"},
      // "\x95\x5C" is one GBK character whose second byte is 0x5C.
      {"GBK: a backslash as trail byte", "\x95\x5C\\", kGbk, "\x95\x5C\\x5c"},
      {"GBK: characters", "\xB2\xE2\xBB\xE6", kGbk, "\xB2\xE2\xBB\xE6"},
      {"GBK: the euro sign", "\x80", kGbk, "\x80"},
      // A lead byte without its trail would take the backslash of the escape
      // behind it into a character.
      {"GBK: a lead byte before a line feed", "\x95\n", kGbk, "\\x95\\x0a"},
      {"GBK: a lead byte at the end, 0xFF", "\xFF\x95", kGbk, "\\xff\\x95"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dvcommon::escapeForLog(c.text, c.bytes), c.escaped);
  }
  // escapeLocalForLog reads the bytes by the current code page: under GBK the pair stays one
  // character and only the line feed is escaped, while under Utf8 all three bytes are escaped.
  dvcommon::setLocalCodePage(dvcommon::CodePage::Gbk);
  EXPECT_EQ(dvcommon::escapeLocalForLog("\x95\x5C\n"), "\x95\x5C\\x0a");
  dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
  EXPECT_EQ(dvcommon::escapeLocalForLog("\x95\x5C\n"), "\\x95\\x5c\\x0a");
}

// Builds piece repeated `times` times, for the long inputs and their expected outputs below.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A megabyte of line feeds would be four of log: one text keeps what a line
// holds, cut between characters, and says how much of it was left out.
TEST(EscapeForLog, AHugeTextIsCutBetweenCharactersSayingHowMuchWasCut) {
  using dvcommon::LogTextBytes;
  // kMax bounds the escaped output before the marker: kMax plain bytes come back whole, and one
  // more byte is cut. The marker counts input bytes left out, not escaped bytes. Each line feed
  // takes four bytes as \x0a, so only kMax/4 of them fit and the other mib - kMax/4 are counted.
  constexpr std::size_t kMax = dvcommon::kLogTextMaxBytes;
  const auto cut = [](std::size_t n) { return "...[cut " + std::to_string(n) + " bytes]"; };
  struct Case {
    const char* name;
    std::string text;
    LogTextBytes bytes;
    std::string escaped;
  };
  const std::size_t mib = 1 << 20;
  // Of kMax/3 + 2 three-byte characters, kMax/3 fit, and the two left out count as 6 bytes. The
  // leading 'a' shifts the two-byte pairs by one byte, so the last pair would cross kMax; it is
  // dropped whole and counted as 2 bytes.
  const Case cases[] = {
      {"a line's worth stays whole", std::string(kMax, 'a'), LogTextBytes::kUtf8,
       std::string(kMax, 'a')},
      {"one byte more", std::string(kMax + 1, 'a'), LogTextBytes::kUtf8,
       std::string(kMax, 'a') + cut(1)},
      {"line feeds", std::string(mib, '\n'), LogTextBytes::kUtf8,
       repeated("\\x0a", kMax / 4) + cut(mib - kMax / 4)},
      {"three-byte characters", repeated(u8"测", kMax / 3 + 2), LogTextBytes::kUtf8,
       repeated(u8"测", kMax / 3) + cut(6)},
      {"GBK characters after one letter", "a" + repeated("\x95\x5C", kMax / 2), LogTextBytes::kGbk,
       "a" + repeated("\x95\x5C", kMax / 2 - 1) + cut(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dvcommon::escapeForLog(c.text, c.bytes), c.escaped);
  }
}

}  // namespace
