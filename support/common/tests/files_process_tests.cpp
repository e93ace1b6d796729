// Directories, file comparison and processes: createDir, RecureDir,
// compareFile, the names of the parts written beside files,
// killProcessFromName and the /proc snapshot.
#include <gtest/gtest.h>

#include "dvcommon/DvCommon.h"
#include "dvcommon/DvProcess.h"
#include "dvcommon/FileBeside.h"
#include "dvcommon/LocalCodePage.h"
#include "dvcommon/Spawn.h"
#include "testsupport/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

CDvCommon& common() { return *CDvCommon::GetSinglePton(); }

void writeFile(const QString& path, const std::string& bytes) {
  std::ofstream out(dvcommon::toLocalString(path), std::ios::binary);
  out << bytes;
}

TEST(CommonFiles, CreateDirMakesTheFolderPartWithEveryLevel) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString root = tmp.path();

  common().createDir(root + "/a/b/c/file.txt");  // a file path gives its folder
  EXPECT_TRUE(QFileInfo(root + "/a/b/c").isDir());
  EXPECT_FALSE(QFileInfo(root + "/a/b/c/file.txt").exists());

  common().createDir(root + "\\w\\x\\");  // '\' separators; a trailing one names the folder
  EXPECT_TRUE(QFileInfo(root + "/w/x").isDir());

  common().createDir(root + "/a/b/c/");  // existing: harmless
  EXPECT_TRUE(QFileInfo(root + "/a/b/c").isDir());

  common().createDir("no-separator");
  EXPECT_FALSE(QFileInfo("no-separator").exists());

  // Deeper than Windows' 260-byte paths.
  QString deep = root;
  for (int i = 0; i < 30; ++i) deep += "/level_" + QString::number(i) + "_xxxxxxxxxx";
  common().createDir(deep + "/");
  EXPECT_TRUE(QFileInfo(deep).isDir());

  // Chinese names in the local code page.
  common().createDir(root + QString::fromUtf8("/数据/影像/"));
  EXPECT_TRUE(QFileInfo(root + QString::fromUtf8("/数据/影像")).isDir());
}

TEST(CommonFiles, RecureDirListsFilesDepthFirstAndSkipsDotFolders) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString root = tmp.path() + "/";
  QDir().mkpath(root + "sub/deeper");
  QDir().mkpath(root + ".git/objects");
  QDir().mkpath(root + "empty");
  writeFile(root + "top.txt", "1");
  writeFile(root + "sub/a.tif", "2");
  writeFile(root + "sub/deeper/b.tif", "3");
  writeFile(root + ".git/objects/x", "4");
  writeFile(root + ".hidden-file", "5");  // files are listed whatever their name
  writeFile(root + QString::fromUtf8("中文.txt"), "6");
  // A link back up the tree must not make the walk endless.
  ASSERT_EQ(::symlink("..", dvcommon::toLocalString(root + "sub/deeper/up").c_str()), 0);

  QStringList files = common().RecureDir(root);
  // Depth first: each folder's files come together with its sub-folders'.
  const int subA = files.indexOf(root + "sub/a.tif");
  const int deepB = files.indexOf(root + "sub/deeper/b.tif");
  ASSERT_GE(subA, 0);
  ASSERT_GE(deepB, 0);
  files.sort();
  QStringList expected = {root + ".hidden-file", root + "sub/a.tif", root + "sub/deeper/b.tif",
                          root + "top.txt", root + QString::fromUtf8("中文.txt")};
  expected.sort();
  EXPECT_EQ(files, expected);

  // Without the trailing separator the same files come back.
  QStringList again = common().RecureDir(tmp.path());
  again.sort();
  EXPECT_EQ(again, expected);
  EXPECT_TRUE(common().RecureDir(root + "missing/").isEmpty());
}

// The part that a writer makes beside a file's name: ".", the name, ".part-"
// and six letters or digits, the name cut between two characters of the
// local code page where the whole would pass 255 bytes. Each row: the code
// page, the name and the bytes of it that the part's name keeps; the part
// is made for real, and its name is text of the code page.
TEST(CommonFiles, APartsNameIsTextOfTheLocalCodePage) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  using dvcommon::CodePage;
  auto times = [](int n, const std::string& piece) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Row {
    const char* name;
    CodePage page;
    std::string file;
    size_t kept;  // bytes of the name in the part's name
  };
  const std::vector<Row> rows = {
      {"a short name", CodePage::Utf8, "view.txt", 8},
      {"255 letters", CodePage::Utf8, times(255, "a"), 242},
      {"85 CJK characters (255 bytes)", CodePage::Utf8, times(85, u8"数"), 240},
      {"a letter less, a character less", CodePage::Utf8, "ab" + times(84, u8"数"), 242},
      {"a letter and 127 GBK characters (255 bytes)", CodePage::Gbk, "a" + times(127, "\xCA\xFD"),
       241},
      {"127 GBK characters and a letter", CodePage::Gbk, times(127, "\xCA\xFD") + "a", 242},
      // Trail bytes that are ASCII ('@' and '\'): still halves of characters.
      {"GBK characters whose trail bytes are ASCII", CodePage::Gbk,
       "a" + times(63, "\x81\x40") + times(64, "\x95\x5C"), 241},
  };
  struct Utf8Again {
    ~Utf8Again() { dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8); }
  } utf8Again;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dvcommon::setLocalCodePage(row.page);
    const std::string prefix = "." + row.file.substr(0, row.kept) + ".part-";
    EXPECT_EQ(dvcommon::FileBeside::partPrefix(row.file), prefix);
    const int folder = ::open(tmp.path().toUtf8().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    dvcommon::FileBeside part;
    ASSERT_EQ(part.create(folder, row.file), 0);
    const std::string made = part.temporary();
    EXPECT_EQ(made.substr(0, prefix.size()), prefix);
    EXPECT_EQ(made.size(), prefix.size() + 6);
    EXPECT_LE(made.size(), 255u);
    EXPECT_EQ(dvcommon::encode(row.page, dvcommon::decode(row.page, made)), made)
        << "no text of " << dvcommon::codePageName(row.page);
    EXPECT_TRUE(dvcommon::FileBeside::isPartName(made));
    part.discard();
    ::close(folder);
  }

  // What a walk that sends files passes over as a part: exactly this form.
  const std::vector<std::pair<std::string, bool>> names = {
      {".view.txt.part-Ab12Cd", true},
      {".a.part-000000", true},
      {".view.txt.part-Ab12C", false},
      {".view.txt.part-Ab12Cde", false},
      {".view.txt.part-Ab12C_", false},
      {"view.txt.part-Ab12Cd", false},
      {"..part-Ab12Cd", false},
      {".view.txt.Part-Ab12Cd", false},
      {".hidden", false},
  };
  for (const auto& name : names)
    EXPECT_EQ(dvcommon::FileBeside::isPartName(name.first), name.second) << name.first;
}

TEST(CommonFiles, CompareFile) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string dir = dvcommon::toLocalString(tmp.path()) + "/";
  std::string big(200000, 'x');
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {{"a", "same\r\ncontent\x1A tail"},
               {"b", "same\r\ncontent\x1A tail"},
               {"c", "same\r\ncontent\x1A tali"},
               {"d", "short"},
               {"big1", big},
               {"big2", big + ""}};
  for (const auto& f : files) writeFile(QString::fromStdString(dir + f.name), f.bytes);
  big[150000] = 'y';
  writeFile(QString::fromStdString(dir + "big3"), big);

  EXPECT_TRUE(common().compareFile((dir + "a").c_str(), (dir + "b").c_str()));
  EXPECT_FALSE(common().compareFile((dir + "a").c_str(),
                                    (dir + "c").c_str()));  // same size, one byte differs
  EXPECT_FALSE(common().compareFile((dir + "a").c_str(), (dir + "d").c_str()));
  EXPECT_TRUE(common().compareFile((dir + "big1").c_str(), (dir + "big2").c_str()));
  EXPECT_FALSE(common().compareFile((dir + "big1").c_str(), (dir + "big3").c_str()));
  EXPECT_FALSE(common().compareFile((dir + "a").c_str(), (dir + "missing").c_str()));
  EXPECT_FALSE(common().compareFile(nullptr, (dir + "a").c_str()));
}

// Starts a copy of /bin/sleep under a name of its own, without a shell.
pid_t spawnSleeper(const std::string& exePath) {
  dvcommon::SpawnOptions options;
  options.argv = {exePath, "60"};
  return dvcommon::spawnProcess(options);
}

TEST(CommonProcesses, KillProcessFromNameEndsASpawnedChild) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  // A name no other process has, also when other builds run these tests.
  const std::string name = "KmSleeper" + std::to_string(::getpid());
  const std::string exe = dvcommon::toLocalString(tmp.path()) + "/" + name;
  ASSERT_TRUE(QFile::copy("/bin/sleep", QString::fromStdString(exe)));
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);

  const pid_t child = spawnSleeper(exe);
  ASSERT_GT(child, 0);
  // The child is in the snapshot under its executable's name, with us as parent.
  ASSERT_TRUE(testsupport::WaitFor([&] { return dvcommon::processExeName(child) == name; },
                                   testsupport::kEventWaitMs, 10));
  EXPECT_EQ(dvcommon::parentProcessId(child), ::getpid());
  bool inSnapshot = false;
  for (const dvcommon::ProcessEntry& p : dvcommon::processSnapshot())
    if (p.pid == child) inSnapshot = p.exeName == name && p.parentPid == ::getpid();
  EXPECT_TRUE(inSnapshot);

  // The name is compared without regard to case.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(common().killProcessFromName(upper.c_str()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Gone (and reaped): no match any more.
  EXPECT_FALSE(common().killProcessFromName(name.c_str()));
  EXPECT_FALSE(common().killProcessFromName(""));
  EXPECT_FALSE(common().killProcessFromName(nullptr));
  EXPECT_EQ(dvcommon::parentProcessId(child), -1);
  EXPECT_EQ(dvcommon::processExeName(child), "");
}

}  // namespace
