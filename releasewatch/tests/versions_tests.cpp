// Dotted version texts and the file-version stamp read back from ELF files.
#include <gtest/gtest.h>

#include <string>

#include "releasewatch/versions.h"
#include "rw_test_support.h"

namespace {

using release_watch::compareVersion;
using release_watch::getFileVersion;
using release_watch::splitVersion;
using rwtest::TempTree;

TEST(VersionTexts, CompareVersionDecidesEveryCase) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.0.0.9", "1.0.0.10", -1},  // numbers, not texts
      {"2.0.0.0", "1.9.9.9", 1},
      {"1.2.3.4", "1.2.3.4", 0},
      {"5", "6", 2},  // no '.': no components
      {"", "1.0.0.0", 2},
      {"1.0.0.0", "", 2},
      {"1.2", "1.2.9", 0},    // only a's components are compared
      {"1.2.3.4", "1.2", 1},  // a component b lacks counts as 0
      {"1.2.0.0", "1.2", 0},
      {"1.x.0.0", "1.0.0.0", 2},
      {"1.0.0.0", "1.0.x.0", 2},
      {"1..0.0", "1.0.0.0", 2},            // an empty component is no number
      {"1.0.0.4294967296", "1.0.0.0", 2},  // does not fit 32 bits
      {"1.0.0.2147483647", "1.0.0.2147483646", 1},
      {"123456789012345678901.1", "1.1", 2},  // first '.' at index 21
      {"12345678901234567890.1", "12345678901234567890.1",
       2},                          // index 20 splits, but 20 digits do not fit
      {"1.2.", "1.2", 0},           // a trailing '.' adds no component
      {"1.0.0.-1", "1.0.0.0", -1},  // the optional sign of the conversion
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersion(c.a, c.b), c.expected) << c.a << " against " << c.b;
  }
}

TEST(VersionTexts, SplitVersionKeepsEmptyComponentsButNoTrailingOne) {
  EXPECT_EQ(splitVersion("1.2.3.4"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(splitVersion(".1..2."), (std::vector<std::string>{"", "1", "", "2"}));
  EXPECT_TRUE(splitVersion("1234").empty());
  EXPECT_EQ(splitVersion("12345678901234567890.1").size(), 2u);  // first '.' at index 20
  EXPECT_TRUE(splitVersion("123456789012345678901.1").empty());  // at index 21
}

// ---- the stamp -----------------------------------------------------------

class FileVersionTest : public ::testing::Test {
 protected:
  // A copy of a built program without a stamp.
  std::string unstamped(const std::string& name) {
    const std::string path = tree_.copy(KELMORA_TEST_HOST, name);
    EXPECT_TRUE(rwtest::runProgram({KELMORA_OBJCOPY, "--remove-section=.kmversion", path}));
    return path;
  }
  // A copy with the stamp added by objcopy.
  std::string stamped(const std::string& name, const std::string& stamp) {
    const std::string path = unstamped(name);
    const std::string data = tree_.path(name + ".stamp");
    rwtest::writeFile(data, stamp);
    EXPECT_TRUE(rwtest::runProgram({KELMORA_OBJCOPY, "--add-section", ".kmversion=" + data, path}));
    return path;
  }

  TempTree tree_;
};

TEST_F(FileVersionTest, StampedFilesGiveTheirVersionAndOthersTheEmptyText) {
  EXPECT_EQ(getFileVersion(stamped("plain", rwtest::stampOf("1.2.3.4"))), "1.2.3.4");
  // Halves above 32767 print unsigned.
  EXPECT_EQ(getFileVersion(stamped("high", rwtest::stampOf("40000.65535.32768.65534"))),
            "40000.65535.32768.65534");

  EXPECT_EQ(getFileVersion(unstamped("none")), "");
  const std::string text = tree_.path("text.txt");
  rwtest::writeFile(text, "1.2.3.4\n");
  EXPECT_EQ(getFileVersion(text), "");
  EXPECT_EQ(getFileVersion(tree_.root() + "/missing"), "");
  EXPECT_EQ(getFileVersion(tree_.root()), "");  // a folder

  // An ELF file cut short: in its header, and before its section table.
  const std::string whole = rwtest::readFile(stamped("cut", rwtest::stampOf("1.2.3.4")));
  for (size_t size : {size_t(20), size_t(64), whole.size() - 200, whole.size() - 1}) {
    const std::string cut = tree_.path("cut-" + std::to_string(size));
    rwtest::writeFile(cut, whole.substr(0, size));
    EXPECT_EQ(getFileVersion(cut), "") << size << " of " << whole.size() << " bytes";
  }
  // A stamp section shorter than its two words.
  EXPECT_EQ(getFileVersion(stamped("short", rwtest::stampOf("1.2.3.4").substr(0, 6))), "");
}

TEST_F(FileVersionTest, BuiltProgramsAndLibrariesCarryTheProjectVersion) {
  for (const char* file : {KELMORA_TEST_HOST, KELMORA_RECORDING_UPDATER,
                           KELMORA_RELEASEWATCH_LIBRARY, KELMORA_STANDIN_PROGRAM}) {
    EXPECT_EQ(getFileVersion(file), KELMORA_PROJECT_FILE_VERSION) << file;
  }
}

}  // namespace
