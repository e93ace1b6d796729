// The trace record of QtLog.txt and the masking of secrets.
#include <gtest/gtest.h>

#include "dvcommon/DvTrace.h"

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the test body in a fresh current directory.
class TraceTest : public ::testing::Test {
 protected:
  // The trace file is read by its bare name kTraceFileName, relative to the current directory.
  // Moving into the fresh temporary directory gives each test an empty trace of its own.
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    saved_ = cwd;
    ASSERT_EQ(::chdir(tmp_.path().toLocal8Bit().constData()), 0);
  }
  // Returns to the saved directory before tmp_ is destroyed after TearDown, so the temporary
  // folder is not the current one when it is removed.
  void TearDown() override { ASSERT_EQ(::chdir(saved_.c_str()), 0); }
  std::string traceFile() const { return readFile(dvcommon::kTraceFileName); }

  QTemporaryDir tmp_;
  std::string saved_;
};

// Each field after the year is padded with spaces to two characters, and the fields are joined by
// '-', ' ' and ':' into 19 characters. std::tm counts years from 1900 and months from 0, hence the
// offsets.
TEST(TraceTime, BlankPaddedNeverZeroPadded) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* text;
  };
  const Case cases[] = {
      {2019, 7, 5, 8, 4, 9, "2019- 7- 5  8: 4: 9"},
      {2020, 12, 31, 23, 59, 58, "2020-12-31 23:59:58"},
      {2021, 1, 10, 0, 0, 0, "2021- 1-10  0: 0: 0"},
  };
  for (const Case& c : cases) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(dvcommon::formatLogTime(t), c.text);
  }
  // With no argument the current time is formatted, so only its width can be checked.
  EXPECT_EQ(dvcommon::formatLogTime().size(), 19u);
}

// The first record is written with every field given. The second comes from DV_TRACE, which fills
// in the time, the source file's base name, the enclosing function and the line of the call.
TEST_F(TraceTest, RecordsAreAppendedWithTagFileFunctionAndLine) {
  dvcommon::writeTraceRecord("[%s-%s] Request Url is %s\n File : %s, FUNC : %s, Line: %d \n",
                             "2019- 7- 5  8: 4: 9", "[ BaseWidgetKit ] =======>>", "http://h/x",
                             "CDvWebView.cpp", "CDvWebView::loadUrl", 42);
  // __LINE__ + 1 is the line of the DV_TRACE call below, which the record must name.
  const int line = __LINE__ + 1;
  DV_TRACE("[MemberMgr===>>]", "Search user %s failed: %d\n", "zhang", 5);

  const std::string text = traceFile();
  const std::string first =
      "[2019- 7- 5  8: 4: 9-[ BaseWidgetKit ] =======>>] Request Url is http://h/x\n"
      " File : CDvWebView.cpp, FUNC : CDvWebView::loadUrl, Line: 42 \n";
  ASSERT_EQ(text.compare(0, first.size(), first), 0) << text;
  const std::string second = text.substr(first.size());
  // "[<19-character time>-[MemberMgr===>>]] ..."
  ASSERT_GT(second.size(), 21u);
  EXPECT_EQ(second.substr(0, 1), "[");
  EXPECT_EQ(
      second.substr(20),
      "-[MemberMgr===>>]] Search user zhang failed: 5\n File : trace_tests.cpp, FUNC : "
      "{anonymous}::TraceTest_RecordsAreAppendedWithTagFileFunctionAndLine_Test::TestBody, Line: " +
          std::to_string(line) + " \n");
}

// The 5000-byte message reaches the 4096-byte limit before the File/FUNC/Line tail, so the record
// ends in message bytes and holds no tail at all.
TEST_F(TraceTest, ALongRecordIsCutAt4096BytesWithoutItsTail) {
  const std::string message(5000, 'm');
  DV_TRACE("[SignonMgr===>>]", "%s\n", message.c_str());
  const std::string text = traceFile();
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_EQ(text.find("File : "), std::string::npos);
  EXPECT_EQ(text.back(), 'm');

  // Exactly 4096 bytes fit whole.
  EXPECT_EQ(dvcommon::formatTraceRecord("%s", std::string(4096, 'x').c_str()).size(), 4096u);
  EXPECT_EQ(dvcommon::formatTraceRecord("%s", std::string(4097, 'x').c_str()).size(), 4096u);
}

TEST_F(TraceTest, TheTraceIsCreatedReadableByItsOwnerOnly) {
  // Under umask 022 a file opened with 0666 would get 0644; expecting 0600 shows the trace is made
  // owner-only whatever the umask allows. The umask is process-wide, so it is restored right after
  // the write.
  const mode_t savedMask = ::umask(022);
  DV_TRACE("[SignonMgr===>>]", "user %s logged in\n", "13900000001");
  ::umask(savedMask);
  struct stat st;
  ASSERT_EQ(::stat(dvcommon::kTraceFileName, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, AFileThatDoesNotOpenDropsTheRecordQuietly) {
  // The current directory is removed under us: nothing can be created in it.
  ASSERT_EQ(::rmdir(tmp_.path().toLocal8Bit().constData()), 0);
  DV_TRACE("[KmPortavo]", "lost!\n");
  // The macro only has to return; appendTraceRecord reports the lost record as false.
  EXPECT_FALSE(dvcommon::appendTraceRecord("lost too\n"));
  ASSERT_EQ(::mkdir(tmp_.path().toLocal8Bit().constData(), 0700),
            0);  // for QTemporaryDir's clean-up
}

// traceFunctionName drops the return type, static, virtual, the parameters, a trailing const and a
// "[with ...]" note, and keeps the qualified name. operator() keeps its parentheses, and a
// conversion operator keeps its type.
TEST(TraceFunctionName, QualifiedNameFromPrettyFunction) {
  struct Case {
    const char* pretty;
    const char* name;
  };
  const Case cases[] = {
      {"int CSignonMgr::userLogin(QString, QString, QString&)", "CSignonMgr::userLogin"},
      {"virtual void ns::Widget::paintEvent(QPaintEvent*)", "ns::Widget::paintEvent"},
      {"CMemberMgr::CMemberMgr()", "CMemberMgr::CMemberMgr"},
      {"static CDvCommon* CDvCommon::GetSinglePton()", "CDvCommon::GetSinglePton"},
      {"const DvCommonName& CSignonMgr::getCurUser() const", "CSignonMgr::getCurUser"},
      {"std::map<int, std::pair<int, int> > Grid::cells(int) const", "Grid::cells"},
      {"static T* CDvSingleTon<T>::GetInstance() [with T = CComDlgControl]",
       "CDvSingleTon<T>::GetInstance"},
      {"bool Parser::operator()(const char*)", "Parser::operator()"},
      {"Foo::operator bool() const", "Foo::operator bool"},
      {"main", "main"},
  };
  for (const Case& c : cases) EXPECT_EQ(dvcommon::traceFunctionName(c.pretty), c.name) << c.pretty;
  // traceFileName keeps what follows the last separator, whether '/' or '\'.
  EXPECT_STREQ(dvcommon::traceFileName("/src/signon/CSignonMgr.cpp"), "CSignonMgr.cpp");
  EXPECT_STREQ(dvcommon::traceFileName("C:\\src\\x.cpp"), "x.cpp");
}

// The prefix is at most 4 bytes and at most half the length, rounded down: 32 bytes show 4, 6 show
// 3, 2 show 1 and 1 shows none. The count is in bytes, and the prefix ends before any character it
// would split.
TEST(MaskSecret, ShowsAShortPrefixAndTheLength) {
  struct Case {
    std::string secret, masked;
  };
  const Case cases[] = {
      {"3f9a27c1d0e84b7f9a27c1d0e84b7f00", "3f9a...(32)"},
      {"123456", "123...(6)"},  // never more than half
      {"ab", "a...(2)"},
      {"x", "...(1)"},
      {"", "...(0)"},
      {"\xE5\xAF\x86\xE7\xA0\x81pass", "...(10)"},  // no part of a multi-byte character
      {"pa\xE5\xAF\x86\xE7\xA0\x81", "pa...(8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(dvcommon::maskSecret(c.secret), c.masked) << c.secret;
}

}  // namespace
