// The five conversion rules and the spatial reference block, in the process's
// local code page (the binary also runs with GBK, where the bytes differ).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/RecordConvert.h"
#include "datamsg_service.pb.h"
#include "dvcommon/LocalCodePage.h"

namespace {

namespace dms = datamsgserver;
using dvdm::TextMisfit;

// A record with one field of every rule and the spatial reference block.
struct RuleRecord {
  // Read from bean field #1; when that field is absent the conversion writes all bits set,
  // 0xFFFFFFFF, rather than zero.
  unsigned int whole;
  char text16[16];
  char text256[256];
  // The flag word whose offset convert() hands to convertBean: bit 0 marks flaggedDouble and bit 1
  // marks flaggedInt, the last arguments of their DV_FLAGGED rules. The conversion leaves bits
  // above those two as they were.
  unsigned short valueFlags;
  double flaggedDouble;
  int flaggedInt;
  double number;
  // Set from the exact names listed in the first test, for example 北京54 gives 1. Any other text,
  // or no text, gives -1. projectionCode and hemisphereCode follow the same rule with their own
  // names.
  int datumCode;
  int projectionCode;
  // Entries 0..6 come from bean fields #10..#16, and entry 7 comes from #25, which also feeds
  // referenceValues[6].
  double referenceParams[8];
  int hemisphereCode;
  char referenceText[512];
  double referenceValues[7];
};

// Fed by a DEM bean: #1 whole, #3..#7 texts, #8.. the block (#25 feeds the
// eighth parameter and the seventh value).
const dvdm::FieldRule kRuleFields[] = {
    DV_WHOLE(RuleRecord, whole, 1),
    DV_TEXT(RuleRecord, text16, 3),
    DV_TEXT(RuleRecord, text256, 4),
    DV_FLAGGED_DOUBLE(RuleRecord, flaggedDouble, 5, 0),
    DV_FLAGGED_INT(RuleRecord, flaggedInt, 6, 1),
    DV_NUMBER(RuleRecord, number, 7),
    DV_SPATIAL_BLOCK(RuleRecord, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                     25),
};

// Fills every byte with fill before converting, so a test can tell a byte the rules left alone
// (0x55 by default) from one they wrote. The 2 passed to convertBean is the number of flag bits
// the rules use.
RuleRecord convert(const dms::DataSrcDemBean& bean, TextMisfit misfit = TextMisfit::kKeep,
                   unsigned char fill = 0x55) {
  RuleRecord r;
  std::memset(&r, fill, sizeof r);
  dvdm::convertBean(kRuleFields, offsetof(RuleRecord, valueFlags), 2, bean, r, misfit);
  return r;
}

// One name put into the datum, projection and hemisphere fields at once, with the code each lookup
// should give.
struct CodeCase {
  const char* text;  // UTF-8; null: the field is absent
  int datum, projection, hemisphere;
};

// Each name matches only in its own table and only as the whole, exact text. A different case
// (wgs84, utm投影), a blank before or after, or a prefix (北, 北半) gives -1 everywhere. Empty and
// absent texts also give -1.
TEST(ConversionRules, NamesGiveTheirCodesOnlyWholeAndInTheirExactForm) {
  const std::vector<CodeCase> cases = {
      {"WGS84", 0, -1, -1},          {u8"北京54", 1, -1, -1},
      {u8"西安80", 2, -1, -1},       {u8"中国2000", 3, -1, -1},
      {u8"自定义", 4, -1, -1},       {"wgs84", -1, -1, -1},
      {" WGS84", -1, -1, -1},        {"WGS84 ", -1, -1, -1},
      {u8"经纬度", -1, 0, -1},       {u8"TM投影", -1, 1, -1},
      {u8"高斯投影", -1, 2, -1},     {u8"UTM投影", -1, 3, -1},
      {u8"utm投影", -1, -1, -1},     {u8"兰波特等角投影", -1, 4, -1},
      {u8"地心直角坐标", -1, 5, -1}, {u8"南半球", -1, -1, 0},
      {u8"北半球", -1, -1, 1},       {u8"北", -1, -1, -1},
      {u8"北半", -1, -1, -1},        {"", -1, -1, -1},
      {nullptr, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(absent)");
    dms::DataSrcDemBean bean;
    if (c.text) {
      // The same text goes into all three fields, so each case also checks that the two other
      // lookups reject it. For example, 南半球 yields hemisphere 0 but datum and projection -1.
      bean.set_field8(c.text);
      bean.set_field9(c.text);
      bean.set_field17(c.text);
    }
    const RuleRecord r = convert(bean);
    EXPECT_EQ(r.datumCode, c.datum);
    EXPECT_EQ(r.projectionCode, c.projection);
    EXPECT_EQ(r.hemisphereCode, c.hemisphere);
  }
}

// A text field of size N takes a text of at most N-2 bytes. In the 256-byte field, 254 bytes fit
// and 255 do not. In the 16-byte field, 14 fit and 15 do not.
TEST(ConversionRules, ATextFieldTakesTwoBytesLessThanItsSizeAndAlwaysEndsAsAText) {
  struct Case {
    const char* name;
    std::function<void(dms::DataSrcDemBean&)> set;
    std::function<void(const RuleRecord&)> check;
  };
  // Local bytes of a UTF-8 text.
  auto local = [](const std::string& utf8) { return dvcommon::utf8ToLocal(utf8); };
  const std::vector<Case> cases = {
      {"254 bytes into 256 are taken", [](auto& b) { b.set_field4(std::string(254, 'a')); },
       [](const RuleRecord& r) {
         EXPECT_EQ(std::string(r.text256), std::string(254, 'a'));
         // The two bytes after a taken text are both zero.
         EXPECT_EQ(r.text256[254], 0);
         EXPECT_EQ(r.text256[255], 0);
       }},
      {"255 bytes into 256 leave the field", [](auto& b) { b.set_field4(std::string(255, 'a')); },
       [](const RuleRecord& r) {
         // With kKeep a refused text leaves the fill bytes in place, but the last byte of the
         // field is still set to 0, so reading it as a C string stays inside the field.
         EXPECT_EQ(r.text256[0], '\x55');
         EXPECT_EQ(r.text256[254], '\x55');
         EXPECT_EQ(r.text256[255], 0) << "the field must still end as a text";
       }},
      {"15 bytes into 16 leave the field", [](auto& b) { b.set_field3(std::string(15, 'b')); },
       [](const RuleRecord& r) {
         EXPECT_EQ(r.text16[0], '\x55');
         EXPECT_EQ(r.text16[15], 0);
       }},
      {"14 bytes into 16 are taken", [](auto& b) { b.set_field3(std::string(14, 'b')); },
       [](const RuleRecord& r) { EXPECT_EQ(std::string(r.text16), std::string(14, 'b')); }},
      {"Chinese text in the local code page", [](auto& b) { b.set_field3(u8"北半球"); },
       [&local](const RuleRecord& r) { EXPECT_EQ(std::string(r.text16), local(u8"北半球")); }},
      {"an absent text leaves zeros", [](auto&) {},
       [](const RuleRecord& r) {
         // An absent or empty text clears the whole field to zeros, unlike a refused text, which
         // keeps the earlier bytes.
         for (char c : r.text16) EXPECT_EQ(c, 0);
       }},
      {"an empty text leaves zeros", [](auto& b) { b.set_field3(""); },
       [](const RuleRecord& r) {
         for (char c : r.text16) EXPECT_EQ(c, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dms::DataSrcDemBean bean;
    c.set(bean);
    c.check(convert(bean));
  }
  // Seven Chinese characters: 14 bytes in GBK (taken), 21 in UTF-8 (refused).
  dms::DataSrcDemBean bean;
  bean.set_field3(u8"七个汉字在这里");
  const RuleRecord r = convert(bean);
  // In GBK the seven characters take 14 bytes, which is exactly 16-2, so they are taken. In UTF-8
  // they take 21 bytes and are refused. The first byte therefore differs from the fill only under
  // GBK.
  EXPECT_EQ(r.text16[0] != '\x55', dvcommon::localCodePage() == dvcommon::CodePage::Gbk);
}

TEST(ConversionRules, ARowOfAListEmptiesATextThatDoesNotFit) {
  dms::DataSrcDemBean bean;
  bean.set_field4(std::string(300, 'z'));
  // kEmpty zeros a text that does not fit instead of keeping the bytes that were there.
  const RuleRecord r = convert(bean, TextMisfit::kEmpty);
  for (char c : r.text256) EXPECT_EQ(c, 0);
}

// Numbers are read from their leading numeric part: 12.5abc gives 12.5, and letters or blanks
// alone give 0. A flagged field sets its bit whenever its text is non-empty, even when nothing
// parses. 42.9 becomes 42 in the int, and 99999999999 is clamped to 2147483647.
TEST(ConversionRules, NumbersParseInTheCLocaleAndFlaggedOnesMarkWhatTheyWrote) {
  struct Case {
    const char* name;
    const char* flaggedDouble;  // #5; null absent
    const char* flaggedInt;     // #6
    const char* number;         // #7
    bool doubleBit, intBit;
    double doubleValue;  // when its bit is set
    int intValue;
    double numberValue;
  };
  const std::vector<Case> cases = {
      {"a number and letters", "12.5abc", "7", "12.5abc", true, true, 12.5, 7, 12.5},
      {"letters only", "abc", "x", "abc", true, true, 0.0, 0, 0.0},
      {"two blanks", "  ", "  ", "  ", true, true, 0.0, 0, 0.0},
      {"a fraction into a whole number", "0.25", "42.9", "-3.5e2", true, true, 0.25, 42, -350.0},
      {"beyond the 32-bit range", "1e3", "99999999999", " 8", true, true, 1000.0, 2147483647, 8.0},
      {"empty texts", "", "", "", false, false, 0, 0, 0.0},
      {"absent fields", nullptr, nullptr, nullptr, false, false, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dms::DataSrcDemBean bean;
    if (c.flaggedDouble) bean.set_field5(c.flaggedDouble);
    if (c.flaggedInt) bean.set_field6(c.flaggedInt);
    if (c.number) bean.set_field7(c.number);
    RuleRecord r;
    std::memset(&r, 0x55, sizeof r);
    r.valueFlags = 0xF0F0;  // bits beyond the map's stay as they were
    dvdm::convertBean(kRuleFields, offsetof(RuleRecord, valueFlags), 2, bean, r, TextMisfit::kKeep);
    EXPECT_EQ((r.valueFlags & 1) != 0, c.doubleBit);
    EXPECT_EQ((r.valueFlags & 2) != 0, c.intBit);
    EXPECT_EQ(r.valueFlags & 0xFFFC, 0xF0F0);
    if (c.doubleBit) {
      EXPECT_EQ(r.flaggedDouble, c.doubleValue);
    } else {
      // With its bit clear, the flagged double must keep its fill bytes exactly. It is compared
      // byte by byte against a freshly filled record.
      RuleRecord untouched;
      std::memset(&untouched, 0x55, sizeof untouched);
      EXPECT_EQ(std::memcmp(&r.flaggedDouble, &untouched.flaggedDouble, sizeof(double)), 0);
    }
    if (c.intBit) {
      EXPECT_EQ(r.flaggedInt, c.intValue);
    }
    // The unflagged number is always written: an absent or empty field gives 0.0.
    EXPECT_EQ(r.number, c.numberValue);
  }
}

TEST(ConversionRules, AnAbsentWholeNumberIsAllBitsSetAndOneBeanFieldFeedsTwoReferenceNumbers) {
  dms::DataSrcDemBean bean;
  for (int k = 10; k <= 16; ++k) {
    // Sets a field of the bean through reflection by its descriptor index, k-1 for field #k, to
    // the text of k. This gives referenceParams[i] = 10+i and referenceValues[i] = 19+i.
    bean.GetReflection()->SetString(&bean, bean.GetDescriptor()->field(k - 1), std::to_string(k));
  }
  for (int k = 19; k <= 25; ++k) {
    bean.GetReflection()->SetString(&bean, bean.GetDescriptor()->field(k - 1), std::to_string(k));
  }
  RuleRecord r = convert(bean);
  EXPECT_EQ(r.whole, 0xFFFFFFFFu);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.referenceParams[i], 10.0 + i);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.referenceValues[i], 19.0 + i);
  // #25 feeds two places: the eighth parameter and the seventh value both read 25.
  EXPECT_EQ(r.referenceParams[7], r.referenceValues[6]);
  EXPECT_EQ(r.referenceParams[7], 25.0);

  // Without #25, both places it feeds become 0.0. With the id set to -1, whole still reads
  // 0xFFFFFFFF.
  bean.clear_field25();
  bean.set_id(-1);
  r = convert(bean);
  EXPECT_EQ(r.referenceParams[7], 0.0);
  EXPECT_EQ(r.referenceValues[6], 0.0);
  EXPECT_EQ(r.whole, 0xFFFFFFFFu);
}

}  // namespace
