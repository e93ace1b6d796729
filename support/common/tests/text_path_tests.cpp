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

CDvCommon& common() { return *CDvCommon::GetSinglePton(); }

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(common().getRootPath(c.path), c.root);
    EXPECT_EQ(common().getParentPath(c.path), c.parent);
    EXPECT_EQ(common().getFileNameFormPath(c.path.c_str()), c.fileName);
  }
  EXPECT_EQ(common().getFileNameFormPath(nullptr), "");
  // Paths longer than any fixed buffer are handled whole.
  const std::string longName(3000, 'n');
  EXPECT_EQ(
      common().getFileNameFormPath(("C:\\" + std::string(2000, 'd') + "\\" + longName).c_str()),
      longName);
}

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
  EXPECT_EQ(common().findIndex("a/b/c", '/', true), 1);
  EXPECT_EQ(common().findIndex("a/b/c", '/', false), 3);
  EXPECT_EQ(common().findIndex("abc", '/', true), -1);
  EXPECT_EQ(common().findIndex("", '/', false), -1);
}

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
    common().insertLineBreak(q, static_cast<int>(c.step));
    EXPECT_EQ(q.toStdString(), c.asQString);
  }
  QString negative = "abcdef";
  common().insertLineBreak(negative, -3);
  EXPECT_EQ(negative, "abcdef");
}

TEST(DvPaths, ProgramFolderIsTheExecutablesFolder) {
  const std::string folder = dvcommon::programFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_TRUE(dvcommon::isAbsolutePath(folder));
  EXPECT_EQ(dvcommon::programFilePath().rfind(folder, 0), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(dvcommon::programFilePath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(dvcommon::programFolderQ(), QString::fromStdString(folder));
  // The test binary lives in the build's bin folder.
  if (const char* bin = std::getenv("KELMORA_BIN_DIR")) {
    char real[4096];
    ASSERT_NE(::realpath(bin, real), nullptr);
    EXPECT_EQ(folder, std::string(real) + "/");
  }
}

TEST(DvPaths, SeparatorsJoinAndCompare) {
  EXPECT_EQ(dvcommon::toSlashes(std::string("C:\\a\\b/c")), "C:/a/b/c");
  EXPECT_EQ(dvcommon::toSlashes(QString("\\\\srv\\x")), QString("//srv/x"));
  EXPECT_FALSE(dvcommon::isAbsolutePath("C:/x"));
  EXPECT_FALSE(dvcommon::isAbsolutePath(""));
  EXPECT_EQ(dvcommon::withTrailingSlash("/opt"), "/opt/");
  EXPECT_EQ(dvcommon::withTrailingSlash("/opt/"), "/opt/");
  EXPECT_EQ(dvcommon::withTrailingSlash(""), "");
  EXPECT_EQ(dvcommon::joinPath("/opt/", "/bin"), "/opt/bin");
  EXPECT_EQ(dvcommon::joinPath("/opt", "bin"), "/opt/bin");
  EXPECT_EQ(dvcommon::joinPath("", "bin"), "bin");
  EXPECT_TRUE(dvcommon::samePathIgnoringCase("/Data/IMG.tif", "/data/img.TIF"));
  EXPECT_TRUE(dvcommon::samePathIgnoringCase("C:\\Data\\x", "c:/data/X"));
  EXPECT_FALSE(dvcommon::samePathIgnoringCase("/data/a", "/data/b"));
  EXPECT_TRUE(
      dvcommon::samePathIgnoringCase(QString::fromUtf8("/数据/A"), QString::fromUtf8("\\数据\\a")));
}

TEST(DvPaths, GbkBackslashInsideACharacterIsNoSeparator) {
  dvcommon::setLocalCodePage(dvcommon::CodePage::Gbk);
  // "\x95\x5C" is one GBK character whose second byte is 0x5C.
  EXPECT_EQ(dvcommon::toSlashes(std::string("a\\\x95\x5C\\b")), "a/\x95\x5C/b");
  dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
}

// An outside text in a log line: what could end the line or pass for an
// escape is escaped, the bytes of a character stay whole.
TEST(EscapeForLog, ControlCharactersAndBackslashesGoEscapedAndCharactersStayWhole) {
  using dvcommon::LogTextBytes;
  const std::string forging("a\r\n[ERROR] - b\0c\x7f\\d", 19);
  EXPECT_EQ(dvcommon::escapeForLog(forging), "a\\x0d\\x0a[ERROR] - b\\x00c\\x7f\\x5cd");
  // "\x95\x5C" is one GBK character whose second byte is 0x5C; a lead byte
  // before a byte that cannot trail it stands alone.
  EXPECT_EQ(dvcommon::escapeForLog("\x95\x5C\\", LogTextBytes::kGbk), "\x95\x5C\\x5c");
  EXPECT_EQ(dvcommon::escapeForLog("\x95\x5C", LogTextBytes::kUtf8), "\x95\\x5c");
  EXPECT_EQ(dvcommon::escapeForLog("\x95\n", LogTextBytes::kGbk), "\x95\\x0a");
  EXPECT_EQ(dvcommon::escapeForLog(u8"测绘/Ω"), u8"测绘/Ω");
  dvcommon::setLocalCodePage(dvcommon::CodePage::Gbk);
  EXPECT_EQ(dvcommon::escapeLocalForLog("\x95\x5C\n"), "\x95\x5C\\x0a");
  dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
  EXPECT_EQ(dvcommon::escapeLocalForLog("\x95\x5C\n"), "\x95\\x5c\\x0a");
}

}  // namespace
