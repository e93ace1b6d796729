// The code-page conversions of the data manager, in the process's local code
// page (UTF-8, or GBK when the binary runs with KELMORA_CODEPAGE=GBK).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datamgr/DvDataMgr.h"
#include "dvcommon/LocalCodePage.h"

namespace {

bool gbk() { return dvcommon::localCodePage() == dvcommon::CodePage::Gbk; }

struct FixedCase {
  const char* name;
  std::string utf8;
  int size;
};

// Seven Chinese characters: 14 bytes in GBK, 21 in UTF-8.
const std::string kSeven = u8"七个汉字在这里";

TEST(TextCodec, TheFixedFormTakesATextWithTwoBytesToSpareAndLeavesTheArrayOnRefusal) {
  const std::vector<FixedCase> cases = {
      {"empty into 2", "", 2},
      {"empty into 1", "", 1},
      {"14 bytes into 16", std::string(14, 'a'), 16},
      {"15 bytes into 16", std::string(15, 'b'), 16},
      {"seven characters into 16", kSeven, 16},
      {"seven characters into 23", kSeven, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = dvcommon::utf8ToLocal(c.utf8);
    const bool fits = static_cast<int>(local.size()) <= c.size - 2;
    std::vector<char> out(c.size + 1, '\x55');  // one guard byte behind the array
    EXPECT_EQ(convertToMultibyte(c.utf8, out.data(), c.size), fits);
    if (fits) {
      EXPECT_EQ(std::string(out.data(), local.size()), local);
      for (int i = static_cast<int>(local.size()); i < c.size; ++i) EXPECT_EQ(out[i], '\0') << i;
    } else {
      for (int i = 0; i < c.size; ++i) EXPECT_EQ(out[i], '\x55') << i;
    }
    EXPECT_EQ(out[c.size], '\x55') << "wrote behind the array";
  }
  // Seven characters fit 16 bytes only where they take two bytes each.
  char out[16];
  EXPECT_EQ(convertToMultibyte(kSeven, out, 16), gbk());
}

TEST(TextCodec, TwoChineseCharactersTakeFourBytesInGbkAndComeBackAsTheirSixUtf8Bytes) {
  const std::string utf8 = u8"中文";
  ASSERT_EQ(utf8.size(), 6u);
  const std::string local = convertToMultibyte(utf8);
  EXPECT_EQ(local, gbk() ? std::string("\xD6\xD0\xCE\xC4") : utf8);
  EXPECT_EQ(convertToUtf8(local), utf8);
}

TEST(TextCodec, AnEmbeddedZeroByteEndsTheInput) {
  const std::string text("ab\0cd", 5);
  EXPECT_EQ(convertToMultibyte(text), "ab");
  EXPECT_EQ(convertToUtf8(text), "ab");
  char out[8];
  std::memset(out, 'x', sizeof out);
  ASSERT_TRUE(convertToMultibyte(text, out, sizeof out));
  EXPECT_EQ(std::string(out, 3), std::string("ab\0", 3));
  EXPECT_EQ(convertToMultibyte(""), "");
}

}  // namespace
