// The frame of the call log's lines, their cutting and their atomicity.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CallLog.h"
#include "dvcommon/LocalCodePage.h"
#include "support/call_log_reader.h"

namespace {

const dvdm::LogSite kSite{"DvDataMgr.cpp", "CDvDataMgr::getCompanyID", 0};

// Sends the variadic arguments through formatLine, with kSite and line number 77, the way a
// logging call would, so each test can check the exact bytes a line gets without writing it
// anywhere.
int format(char (&buf)[dvdm::kLineBufferSize], const std::tm& t, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int len = dvdm::formatLine(buf, t, kSite, 77, fmt, args);
  va_end(args);
  return len;
}

// Builds a fixed local time so the time header comes out the same on every run: tm_year counts
// from 1900 and tm_mon from 0, so 2 is March; tm_wday 6 is the Saturday that the expected text
// names.
std::tm secondOfMarch() {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 2;
  t.tm_wday = 6;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

// The expected text has a 24-character time followed by its own newline, which makes the 25
// checked below, then one space, the level, the formatted text and the File/Func/Line frame ending
// in CRLF.
TEST(CallLog, ALineIsTheTimeOnItsOwnLineThenTheInfoTextAndWhereItCameFrom) {
  char buf[dvdm::kLineBufferSize];
  int len = format(buf, secondOfMarch(), "Enter Function : %s", "getCompanyID");
  EXPECT_EQ(std::string(buf, len),
            "Sat Mar 02 07:05:09 2024\n [INFO] Enter Function : getCompanyID "
            "File:DvDataMgr.cpp, Func:CDvDataMgr::getCompanyID, Line:77\r\n");
  EXPECT_EQ(dvdm::timeText(secondOfMarch()).size(), 25u);
}

// A 6000-byte argument overflows the line buffer, so formatLine must return kLineBufferSize - 1
// and still end with its NUL terminator.
TEST(CallLog, AnOverLongLineIsCutAndKeepsTheEndOfItsFrame) {
  char buf[dvdm::kLineBufferSize];
  const std::string text(6000, 'x');
  int len = format(buf, secondOfMarch(), "%s Error : %s", "queryDataSrc", text.c_str());
  ASSERT_EQ(len, dvdm::kLineBufferSize - 1);
  EXPECT_EQ(buf[len], '\0');
  // The last x right before " File:" shows that the cut fell inside the caller's text and not
  // inside the frame after it.
  EXPECT_TRUE(std::string(buf, len).find("x File:DvDataMgr.cpp, Func:CDvDataMgr::getCompanyID, "
                                         "Line:77\r\n") != std::string::npos);
}

// The percent signs inside the argument, including %n, must come out as literal text, because only
// fmt is read as a format.
TEST(CallLog, OutsideTextsAreArgumentsAndNeverFormatTheLine) {
  char buf[dvdm::kLineBufferSize];
  int len = format(buf, secondOfMarch(), "%s Error : %s", "queryDataSrc", "%s%n%x 100%");
  EXPECT_NE(std::string(buf, len).find("queryDataSrc Error : %s%n%x 100% File:"),
            std::string::npos);
}

// A name or path from outside cannot end its line and forge the next one
// with a time and a level of its own.
TEST(CallLog, ControlCharactersAndBackslashesOfATextAreEscapedOnItsOneLine) {
  char buf[dvdm::kLineBufferSize];
  // The C escapes yield CR, LF, ESC, a real backslash, the letters x7f and then a DEL byte. The
  // expected output turns each control byte into \xNN and the backslash into \x5c, while the
  // letters x7f stay as they are.
  const std::string name = "a\r\nSat Mar 02 07:05:09 2024\n [INFO] forged\x1b\\x7f\x7f";
  int len =
      format(buf, secondOfMarch(), "Dist Dir doesn't exist and mkdir Failed : %s", name.c_str());
  EXPECT_EQ(std::string(buf, len),
            "Sat Mar 02 07:05:09 2024\n [INFO] Dist Dir doesn't exist and mkdir Failed : "
            "a\\x0d\\x0aSat Mar 02 07:05:09 2024\\x0a [INFO] forged\\x1b\\x5cx7f\\x7f "
            "File:DvDataMgr.cpp, Func:CDvDataMgr::getCompanyID, Line:77\r\n");
  // In GBK the trail byte of a character may be a backslash (0x5C): it
  // stays with its character. In UTF-8 no byte of a character is ASCII.
  const std::string local = dvcommon::utf8ToLocal(u8"誠实/测绘");
  len = format(buf, secondOfMarch(), "Copy File Failed : %s!", local.c_str());
  // The local text must appear unchanged: no byte of it is escaped, even a trail byte that equals
  // a backslash.
  EXPECT_NE(std::string(buf, len).find("Copy File Failed : " + local + "! File:"),
            std::string::npos);
  if (dvcommon::localCodePage() == dvcommon::CodePage::Gbk) {
    // Under GBK, this makes sure that the second byte of the first character really is a
    // backslash, so the find above tested that case.
    EXPECT_EQ(local.substr(0, 2), "\xD5\\");
  }
}

// Each of the eight threads writes 300 lines whose filler has its own length (200 + 37·t) and
// letter, so any mix of two writers shows up as a wrong filler or a line without its own time.
TEST(CallLog, LinesOfEightThreadsLandWholeAndNeverInterleave) {
  dvdm_test::CallLogTail tail;
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string filler(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        DV_LOG(kSite, "thread %d line %d %s", t, i, filler.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto lines = tail.lines();
  // 8 × 300 = 2400 lines must be read back. A lost or split line changes the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    ASSERT_FALSE(l.time.empty()) << "not a whole line: " << l.text;
    int t = -1, i = -1, used = 0;
    // %n stores how far the scan got, so the rest of the text after "thread t line i " can be
    // compared with that thread's filler.
    ASSERT_EQ(std::sscanf(l.text.c_str(), "thread %d line %d %n", &t, &i, &used), 2) << l.text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l.text;
    EXPECT_EQ(l.text.substr(used), std::string(200 + t * 37, static_cast<char>('a' + t)));
    seen.insert({t, i});
    EXPECT_EQ(l.func, "CDvDataMgr::getCompanyID");
  }
  // Each (thread, line) pair is put into the set once, so 2400 distinct pairs prove that no line
  // is missing or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
