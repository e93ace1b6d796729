// CDvLogger: one logger per process appending exact blocks to varenMS.log,
// from many threads and from two processes at once.
#include <gtest/gtest.h>

#include "dvlogger/DvLogger.h"

#include <QTemporaryDir>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child_process.h"

namespace {

// Reads the whole file in binary mode, so embedded zero bytes and a missing final line break come
// back exactly; a file that does not open gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits on '\n' and drops the breaks; a last piece without a break still counts as a line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The writer helper in `cwd` with its arguments, its standard error into
// `errFile`.
testsupport::ChildOptions writer(const std::string& cwd, const std::vector<std::string>& args,
                                 const std::string& errFile) {
  // The helper binary comes first in argv, then `args`; standard error goes to `errFile` so a test
  // can search it for the logger's warnings.
  testsupport::ChildOptions options;
  options.argv = {testsupport::BinPath("dvlogger_writer")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.workingDir = cwd;
  options.stdoutTo = testsupport::Output::kInherit;
  options.stderrTo = testsupport::Output::kFile;
  options.stderrFile = errFile;
  return options;
}

// This process's logger writes into a fresh folder of its own, named
// through g_strLoggerPath before the first GetSinglePton().
class LoggerFolder : public ::testing::Environment {
 public:
  // Runs before any test, so the prefix is in place before the first GetSinglePton(); it ends in
  // '/' because the file name is appended without a separator.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    g_strLoggerPath = dir.path().toStdString() + "/";
    ::umask(022);  // a common umask: the log's mode must not come from it
  }
  static std::string logFile() { return g_strLoggerPath + "varenMS.log"; }
  QTemporaryDir dir;
};

::testing::Environment* const g_folder = ::testing::AddGlobalTestEnvironment(new LoggerFolder);

// Both singleton accessors must yield the same object.
TEST(DvLogger, OneLoggerAppendingExactBytesAndLaterPathChangesDoNothing) {
  const std::string file = LoggerFolder::logFile();
  CDvLogger* logger = CDvLogger::GetSinglePton();
  EXPECT_EQ(&CDvLogger::GetSingleTon(), logger);
  const std::string first = "line one\n";
  // The length is given, so the zero byte and the rest survive: 11 bytes before the zero, 1 zero
  // byte, 10 after, 22 in all.
  const std::string binary("no newline \0 with zero", 22);
  logger->write(first.data(), static_cast<int>(first.size()));
  logger->write(binary.data(), static_cast<int>(binary.size()));
  logger->write("ignored tail", 0);  // no bytes: reported, nothing written
  logger->write(nullptr, 5);
  // The zero-length write and the null write each leave the file unchanged.
  EXPECT_EQ(readFile(file), first + binary);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Under umask 022 a default 0666 create would give 0644, so 0600 shows the mode is set
  // explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log holds user ids: for its owner only";

  g_strLoggerPath = "/nowhere/";  // too late: the file is open already
  logger->write("x", 1);
  EXPECT_EQ(readFile(file), first + binary + "x");
  // Restores the prefix, so later tests' logFile() again names the file that is open.
  g_strLoggerPath = file.substr(0, file.size() - std::string("varenMS.log").size());
}

TEST(DvLogger, BlocksOfManyThreadsNeverInterleave) {
  const std::string file = LoggerFolder::logFile();
  // Only bytes appended after this point are checked; earlier tests may have left content.
  const std::size_t before = readFile(file).size();
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // Lines longer than stdio's buffer, to catch writes split in two.
        std::string line = "T" + std::to_string(t) + " " + std::to_string(i) + " " +
                           std::string(6000, 'a' + t) + "\n";
        CDvLogger::GetSinglePton()->write(line.data(), static_cast<int>(line.size()));
      }
    });
  }
  // Releases all threads at once, so their writes contend.
  go.store(true);
  for (std::thread& th : threads) th.join();

  const std::vector<std::string> written = lines(readFile(file).substr(before));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLines));
  // A missing key starts at 0, so each thread's first line must carry 0 and every later line the
  // next number.
  std::map<int, int> next;  // per thread, lines arrive in call order
  for (const std::string& line : written) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "T%d %d ", &t, &i), 2) << line.substr(0, 40);
    EXPECT_EQ(i, next[t]++);
    // The text after the last space must be 6000 copies of the thread's letter; a mixed or split
    // block would change its length or letters.
    const std::string body = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(body, std::string(6000, static_cast<char>('a' + t)));
  }
}

TEST(DvLogger, TwoProcessesAppendToOneFileWithoutLosingOrMixingLines) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string cwd = dir.path().toStdString();
  constexpr int kLines = 2000;
  // Both in the same current directory, with the default (empty) prefix.
  testsupport::ChildProcess a, b;
  // "-" leaves the prefix empty, so both children append to varenMS.log in `cwd`.
  ASSERT_TRUE(a.Start(writer(cwd, {"-", "A", std::to_string(kLines), "5000"}, cwd + "/a.err")))
      << a.error();
  ASSERT_TRUE(b.Start(writer(cwd, {"-", "B", std::to_string(kLines), "5000"}, cwd + "/b.err")))
      << b.error();
  EXPECT_EQ(a.Finish(60000).code, 0);
  EXPECT_EQ(b.Finish(60000).code, 0);

  const std::vector<std::string> written = lines(readFile(cwd + "/varenMS.log"));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(2 * kLines));
  std::map<std::string, int> next;
  for (const std::string& line : written) {
    // Each block is 5000 bytes; the reader drops the '\n', leaving 4999.
    ASSERT_EQ(line.size(), 4999u);
    const std::string tag = line.substr(0, 1);
    // The head is the tag, a space, six digits and a space ("A 000000 ", 9 bytes), so the digits
    // sit at offset 2.
    const int i = std::atoi(line.substr(2, 6).c_str());
    EXPECT_EQ(i, next[tag]++) << tag;
    EXPECT_EQ(line.substr(line.rfind(' ') + 1),
              std::string(4999 - 9, static_cast<char>('a' + i % 26)));
  }
  // Each tag's count reaching kLines shows that no line was lost.
  EXPECT_EQ(next["A"], kLines);
  EXPECT_EQ(next["B"], kLines);
}

TEST(DvLogger, AFileThatDoesNotOpenIsReportedOnceAndWritesDoNoHarm) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string cwd = dir.path().toStdString();
  testsupport::ChildProcess c;
  // The open fails, and the child still writes 10 lines of 50 bytes.
  ASSERT_TRUE(c.Start(writer(cwd, {"/no/such/folder/", "C", "10", "50"}, cwd + "/c.err")))
      << c.error();
  EXPECT_EQ(c.Finish(60000).code, 0);
  const std::string err = readFile(cwd + "/c.err");
  EXPECT_NE(err.find("Failed Open Log File : /no/such/folder/varenMS.log"), std::string::npos)
      << err;
  // Writes to a logger that never opened are dropped without a report.
  EXPECT_EQ(err.find("Failed Write Log"), std::string::npos) << err;
  // Nothing is created in the current directory in place of the missing folder.
  EXPECT_FALSE(std::ifstream(cwd + "/varenMS.log").good());
}

}  // namespace
