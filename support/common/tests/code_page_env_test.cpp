// The local code page follows KELMORA_CODEPAGE when nothing set it before.
// Registered twice: without the variable and with KELMORA_CODEPAGE=GBK.
#include <gtest/gtest.h>

#include "dvcommon/DvCommon.h"
#include "dvcommon/LocalCodePage.h"

#include <QFile>

#include <cstdlib>

TEST(LocalCodePageFromEnvironment, FollowsKelmoraCodepage) {
  const char* setting = std::getenv("KELMORA_CODEPAGE");
  const dvcommon::CodePage expected = dvcommon::codePageFromSetting(setting);
  ASSERT_EQ(dvcommon::localCodePage(), expected);
  // "天" in the local code page, as the member manager would hand it on.
  const std::string local = CDvCommon::GetSinglePton()->convertToMB(std::string("\xE5\xA4\xA9"));
  EXPECT_EQ(local, expected == dvcommon::CodePage::Gbk ? "\xCC\xEC" : "\xE5\xA4\xA9");

  // Qt's own file-name conversions follow once the page is installed, and
  // keep a zero-width space as a character of the name.
  dvcommon::installLocalCodePageInQt();
  const QString name = QString("a") + QChar(0x200B) + QString::fromUtf8("\xE5\xA4\xA9");
  EXPECT_EQ(QFile::encodeName(name).toStdString(),
            expected == dvcommon::CodePage::Gbk ? "a?\xCC\xEC" : "a\xE2\x80\x8B\xE5\xA4\xA9");
}
