// The local code page and CDvCommon's conversions, in UTF-8 and in GBK.
#include <gtest/gtest.h>

#include "dvcommon/DvCommon.h"
#include "dvcommon/LocalCodePage.h"

#include <QTextCodec>

#include <cstring>
#include <string>
#include <vector>

namespace {

using dvcommon::CodePage;

// "天绘一号" in UTF-8 and in GBK.
const std::string kTianHuiUtf8 = "\xE5\xA4\xA9\xE7\xBB\x98\xE4\xB8\x80\xE5\x8F\xB7";
const std::string kTianHuiGbk = "\xCC\xEC\xBB\xE6\xD2\xBB\xBA\xC5";

class CodePageTest : public ::testing::TestWithParam<CodePage> {
 protected:
  void SetUp() override { dvcommon::setLocalCodePage(GetParam()); }
  void TearDown() override { dvcommon::setLocalCodePage(CodePage::Utf8); }
  bool gbk() const { return GetParam() == CodePage::Gbk; }
  CDvCommon& common = CDvCommon::GetSingleTon();
};

TEST(LocalCodePage, SettingSelectsGbkOnlyByName) {
  EXPECT_EQ(dvcommon::codePageFromSetting("GBK"), CodePage::Gbk);
  EXPECT_EQ(dvcommon::codePageFromSetting("gbk"), CodePage::Gbk);
  EXPECT_EQ(dvcommon::codePageFromSetting(nullptr), CodePage::Utf8);
  EXPECT_EQ(dvcommon::codePageFromSetting(""), CodePage::Utf8);
  EXPECT_EQ(dvcommon::codePageFromSetting("latin1"), CodePage::Utf8);
  EXPECT_STREQ(dvcommon::codePageName(CodePage::Gbk), "GBK");
}

TEST(LocalCodePage, GbkIsRealGbkBothWays) {
  struct Case {
    std::string utf8, gbk;
  };
  const Case cases[] = {
      {kTianHuiUtf8, kTianHuiGbk},
      {"abc/\xE8\xB5\x84\xE6\xBA\x90\xE4\xB8\x89\xE5\x8F\xB7.tif",
       "abc/\xD7\xCA\xD4\xB4\xC8\xFD\xBA\xC5.tif"},  // 资源三号
      {"\xE2\x82\xAC", "\x80"},                      // euro sign: code page 936's single byte
      {"", ""},
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.utf8.c_str());
    EXPECT_EQ(dvcommon::encode(CodePage::Gbk, text), c.gbk);
    EXPECT_EQ(dvcommon::decode(CodePage::Gbk, c.gbk), text);
  }
}

TEST(LocalCodePage, EveryCharacterThatGbkLacksBecomesOneQuestionMark) {
  struct Case {
    QString text;
    std::string gbk;
  };
  const QString tian = QString::fromUtf8(kTianHuiUtf8.c_str()).left(1);
  const Case cases[] = {
      {QString::fromUtf8("x\xF0\x9F\x98\x80y") + QChar(0xD800),
       "x?y?"},                                     // emoji, lone surrogate at the end
      {QString("a") + QChar(0xDC00) + "b", "a?b"},  // lone surrogate inside
      // Characters that are invisible in most texts are characters too:
      // zero-width space, byte-order mark, soft hyphen, variation selector,
      // a tag character beyond the first plane.
      {QString("a") + QChar(0x200B) + "b", "a?b"},
      {QString(QChar(0xFEFF)) + "name", "?name"},
      {QString("x") + QChar(0x00AD) + "y", "x?y"},
      {tian + QChar(0xFE0F), "\xCC\xEC?"},
      {QString::fromUtf8("\xF3\xA0\x80\x81") + "z", "?z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(dvcommon::encode(CodePage::Gbk, c.text), c.gbk);
    // The same through the codec that Qt's own conversions use once it is
    // installed as the locale codec.
    EXPECT_EQ(dvcommon::codecFor(CodePage::Gbk)->fromUnicode(c.text), QByteArray(c.gbk.c_str()));
  }
  // Two names that differ only in such a character stay two local names.
  EXPECT_NE(dvcommon::encode(CodePage::Gbk, QString("ab")),
            dvcommon::encode(CodePage::Gbk, QString("a") + QChar(0x200B) + "b"));

  // An encoder fed in pieces: a pair split between two pieces is one
  // character, and the failures are counted.
  QTextEncoder encoder(dvcommon::codecFor(CodePage::Gbk));
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
  QByteArray streamed = encoder.fromUnicode(tian + emoji.left(1));
  streamed += encoder.fromUnicode(emoji.mid(1) + QChar(0x200B) + "z");
  EXPECT_EQ(streamed, QByteArray("\xCC\xEC??z"));
  EXPECT_TRUE(encoder.hasFailure());
  EXPECT_FALSE(dvcommon::codecFor(CodePage::Gbk)->canEncode(QChar(0x200B)));
  EXPECT_TRUE(dvcommon::codecFor(CodePage::Gbk)->canEncode(tian));
}

TEST(LocalCodePage, UnmappableAndInvalidInputIsReplaced) {
  // Invalid UTF-8, truncated sequences and a GBK lead byte without its trail
  // byte become U+FFFD.
  const QChar fffd(QChar::ReplacementCharacter);
  EXPECT_EQ(dvcommon::decode(CodePage::Utf8,
                             "a\xFF"
                             "b"),
            QString("a") + fffd + "b");
  EXPECT_TRUE(dvcommon::decode(CodePage::Utf8, "a\xE4\xB8").endsWith(fffd));
  EXPECT_EQ(dvcommon::decode(CodePage::Gbk, "A\xCC"), QString("A") + fffd);
  EXPECT_EQ(dvcommon::decode(CodePage::Gbk, "\xCC\xEC\xCC"),
            QString::fromUtf8("\xE5\xA4\xA9") + fffd);
  EXPECT_EQ(dvcommon::decode(CodePage::Gbk, "\x81\x20"), QString(fffd) + " ");
  // A byte-order mark is a character like any other, the second one too.
  const std::string marks[] = {"\xEF\xBB\xBFhi", "\xEF\xBB\xBF\xEF\xBB\xBFhi", "h\xEF\xBB\xBFi"};
  for (const std::string& text : marks) {
    EXPECT_EQ(dvcommon::localToUtf8(text), text);
    EXPECT_EQ(dvcommon::decode(CodePage::Utf8, text).toUtf8().toStdString(), text);
  }
  EXPECT_EQ(dvcommon::decode(CodePage::Utf8, "\xEF\xBB\xBF\xEF\xBB\xBFhi"),
            QString(2, QChar(0xFEFF)) + "hi");
}

TEST_P(CodePageTest, ConvertToMBGivesLocalBytes) {
  const std::string local = gbk() ? kTianHuiGbk : kTianHuiUtf8;
  EXPECT_EQ(common.convertToMB(kTianHuiUtf8), local);
  EXPECT_EQ(common.convertToU8(local), kTianHuiUtf8);
  EXPECT_EQ(common.fromUtf8(kTianHuiUtf8), local);
  EXPECT_EQ(common.convertToMB(std::string("plain ascii")), "plain ascii");
  EXPECT_EQ(common.convertToMB(std::string("\xF0\x9F\x98\x80")), gbk() ? "?" : "\xF0\x9F\x98\x80");

  // In place, within the caller's buffer.
  char buffer[64];
  std::strcpy(buffer, kTianHuiUtf8.c_str());
  EXPECT_EQ(common.convertToMB(buffer), buffer);
  EXPECT_EQ(std::string(buffer), local);
}

TEST_P(CodePageTest, ConvertToMBInPlaceNeverOverflows) {
  EXPECT_EQ(common.convertToMB(static_cast<char*>(nullptr)), nullptr);

  char empty[8] = "";
  empty[1] = 'z';
  EXPECT_EQ(common.convertToMB(empty), nullptr);
  EXPECT_EQ(empty[1], 'z');  // buffer unchanged

  // 512 converted bytes or more: null, text unchanged.
  std::string longText(600, 'a');
  std::vector<char> buffer(longText.begin(), longText.end());
  buffer.push_back('\0');
  EXPECT_EQ(common.convertToMB(buffer.data()), nullptr);
  EXPECT_EQ(std::string(buffer.data()), longText);

  // 511 bytes still fit.
  std::string fits(511, 'b');
  std::vector<char> fitsBuffer(fits.begin(), fits.end());
  fitsBuffer.push_back('\0');
  EXPECT_EQ(common.convertToMB(fitsBuffer.data()), fitsBuffer.data());

  // Invalid UTF-8 would grow in UTF-8 (each bad byte becomes a 3-byte U+FFFD):
  // it does not fit the caller's buffer and is left alone.
  char invalid[] = "\xFF\xFF\xFF";
  char* result = common.convertToMB(invalid);
  if (gbk()) {
    EXPECT_STREQ(result, "???");
  } else {
    EXPECT_EQ(result, nullptr);
    EXPECT_STREQ(invalid, "\xFF\xFF\xFF");
  }
}

TEST_P(CodePageTest, ByteVectorConversions) {
  const std::string local = gbk() ? kTianHuiGbk : kTianHuiUtf8;
  std::vector<char> out{'o', 'l', 'd'};

  // Length -1 converts the terminating zero as well.
  ASSERT_TRUE(common.UTF8ToMB(out, kTianHuiUtf8.c_str(), -1));
  EXPECT_EQ(std::string(out.begin(), out.end()), local + '\0');
  ASSERT_TRUE(common.MBToUTF8(out, local.c_str(), static_cast<int>(local.size())));
  EXPECT_EQ(std::string(out.begin(), out.end()), kTianHuiUtf8);

  // Failures leave the output empty.
  EXPECT_FALSE(common.UTF8ToMB(out, "abc", 0));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(common.MBToUTF8(out, nullptr, 3));
  EXPECT_FALSE(common.MBToUTF8(out, "abc", -2));

  // vtrcToChar needs room for the bytes and the zero.
  char target[4] = {'x', 'x', 'x', 'x'};
  std::vector<char> four{'a', 'b', 'c', 'd'};
  std::vector<char> three{'a', 'b', 'c'};
  std::vector<char> none;
  EXPECT_FALSE(common.vtrcToChar(target, four, 4));
  EXPECT_EQ(target[0], 'x');
  EXPECT_FALSE(common.vtrcToChar(target, none, 4));
  EXPECT_FALSE(common.vtrcToChar(nullptr, three, 4));
  EXPECT_TRUE(common.vtrcToChar(target, three, 4));
  EXPECT_STREQ(target, "abc");
}

TEST_P(CodePageTest, QStringRoundTripsLocalBytes) {
  const std::string local = gbk() ? kTianHuiGbk : kTianHuiUtf8;
  const QString text = dvcommon::fromLocal(local);
  EXPECT_EQ(text, QString::fromUtf8(kTianHuiUtf8.c_str()));
  EXPECT_EQ(dvcommon::toLocalString(text), local);
  EXPECT_EQ(dvcommon::toLocal(text), QByteArray(local.c_str()));
  EXPECT_EQ(dvcommon::fromLocal(local.c_str()), text);
  EXPECT_TRUE(dvcommon::fromLocal(static_cast<const char*>(nullptr)).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Pages, CodePageTest, ::testing::Values(CodePage::Utf8, CodePage::Gbk),
                         [](const ::testing::TestParamInfo<CodePage>& info) {
                           return std::string(dvcommon::codePageName(info.param)) == "GBK" ? "Gbk"
                                                                                           : "Utf8";
                         });

}  // namespace
