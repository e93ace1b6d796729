// The product-folder rule, the search for the updater, the flag file of
// openApp, the text files on a full disk and the SessionBlock as this
// process reads its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "releasewatch/local_files.h"
#include "releasewatch/logger.h"
#include "releasewatch/releasewatch.h"
#include "rw_test_support.h"
#include "sessionblock/SessionBlock.h"
#include "testsupport/mounts.h"

namespace {

namespace rw = release_watch;
using rwtest::TempTree;

// Before any thread starts: the small disks of the text files' rows stay in
// a mount namespace of this process's own (root only).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

TEST(ProductFolder, FilesGoBesideTheLastWholeProductFolderElseIntoTheHostFolder) {
  struct Case {
    const char* hostFolder;
    const char* expected;
  } cases[] = {
      {"/opt/Apps/KelmoraNet/bin", "/opt/Apps/"},
      {"/opt/Soft/KelmoraNet/KelmoraNet", "/opt/Soft/KelmoraNet/"},  // the last one counts
      {"/opt/soft/kelmoranet/bin", "/opt/soft/"},
      {"/opt/Tools", "/opt/Tools/"},
      // Only whole folder names: cutting inside a name would place the
      // files where no reader looks.
      {"/opt/MyKelmoraNetApps/bin", "/opt/MyKelmoraNetApps/bin/"},
      {"/opt/KelmoraNetX/kelmoranet/bin", "/opt/KelmoraNetX/"},
      {"/opt/KELMORANET/bin", "/opt/KELMORANET/bin/"},  // exact letter case only
  };
  for (const Case& c : cases)
    EXPECT_EQ(rw::productParentFolder(c.hostFolder), c.expected) << c.hostFolder;

  EXPECT_EQ(rw::parentPath("/a/b/c"), "/a/b");
  EXPECT_EQ(rw::parentPath("name"), "name");
  EXPECT_EQ(rw::folderWithSeparator("/a/b/c"), "/a/b/");
  EXPECT_EQ(rw::folderWithSeparator("name"), "name/");
}

// ---- the search for the updater --------------------------------------------

class UpdaterSearch : public ::testing::Test {
 protected:
  std::string file(const std::string& relative) {
    const std::string p = tree_.path(relative);
    rwtest::writeFile(p, "#!/bin/sh\n");
    return p;
  }
  void link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(::symlink(target.c_str(), tree_.path(relative).c_str()), 0) << relative;
  }
  // The search from a host program at relative.
  std::string findFrom(const std::string& relative) {
    const std::string found = rw::findUpdateExe(file(relative));
    return found.empty() ? found : found.substr(tree_.root().size() + 1);
  }

  TempTree tree_;
};

TEST_F(UpdaterSearch, ThirdPassFindsTheUpdaterInASiblingOfTheParent) {
  file("A/X/update");
  file("A/B/C/notes.txt");
  EXPECT_EQ(findFrom("A/B/C/host"), "A/X/update");
  // Nothing in the three folders searched.
  EXPECT_EQ(findFrom("Q/A/B/C/host"), "");
}

TEST_F(UpdaterSearch, AFolderIsListedInNameOrderAndOnAfterEachSubFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;   // below the searched folder
    std::vector<std::string> before;  // in the list before the search
    std::vector<std::string> expected;
  } cases[] = {
      {"on after a sub-folder's find, up to the folder's own file",
       {"a/update", "update", "z/update"},
       {},
       {"a/update", "update"}},
      {"every sub-folder before the file",
       {"a/b/update", "a/c/update", "a/update"},
       {},
       {"a/b/update", "a/c/update", "a/update"}},
      {"a list with entries is searched too", {"a/update"}, {"earlier"}, {"earlier", "a/update"}},
      {"nothing", {"a/Update", "b/update.exe"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = tree_.folder(std::string("search-") + std::to_string(&c - cases));
    for (const std::string& f : c.files) file(folder.substr(tree_.root().size() + 1) + "/" + f);
    std::vector<std::string> found = c.before;
    EXPECT_EQ(rw::searchUpdateExe(folder, found), !c.expected.empty());
    for (std::string& f : found)
      if (f.compare(0, folder.size() + 1, folder + "/") == 0) f.erase(0, folder.size() + 1);
    EXPECT_EQ(found, c.expected);
  }
}

TEST_F(UpdaterSearch, EachPassTakesTheFolderOwnUpdaterBeforeItsSubFolders) {
  // A store app installed into the program folder that holds a file of the
  // updater's name, in a folder that sorts before "update".
  file("P/KelmoraNet/app-001/update");
  file("P/KelmoraNet/Tools/update");
  file("P/KelmoraNet/update");
  EXPECT_EQ(findFrom("P/KelmoraNet/host"), "P/KelmoraNet/update");
  EXPECT_EQ(findFrom("P/KelmoraNet/bin/host"), "P/KelmoraNet/update");
  // Without a file of its own, the folder's walk decides (name order).
  file("Q/KelmoraNet/Tools/update");
  file("Q/KelmoraNet/zz/update");
  tree_.folder("Q/KelmoraNet/update");  // a folder of that name is walked, not taken
  EXPECT_EQ(findFrom("Q/KelmoraNet/bin/host"), "Q/KelmoraNet/Tools/update");
  // The host's own folder is the first pass.
  file("P/KelmoraNet/bin/update");
  EXPECT_EQ(findFrom("P/KelmoraNet/bin/host"), "P/KelmoraNet/bin/update");
}

TEST_F(UpdaterSearch, OnlyAFileNamedExactlyUpdateCounts) {
  file("R/bin/Update");
  file("R/bin/update.exe");
  tree_.folder("R/bin/a/update");  // a folder of that name is walked, not taken
  file("R/bin/a/update/update");
  EXPECT_EQ(findFrom("R/bin/host"), "R/bin/a/update/update");
}

TEST_F(UpdaterSearch, LinksToFoldersAreNotFollowedAndLoopsEnd) {
  file("S/elsewhere/update");
  link(tree_.root() + "/S/elsewhere", "S/app/bin/away");  // not followed
  link(tree_.root() + "/S/app", "S/app/bin/loop");        // a loop
  link(tree_.root() + "/S/app/bin", "S/app/bin/self");
  EXPECT_EQ(findFrom("S/app/bin/host"), "S/elsewhere/update");  // in pass 3, from S
  // A link to a file is taken.
  file("T/real/upd");
  link(tree_.root() + "/T/real/upd", "T/bin/update");
  EXPECT_EQ(findFrom("T/bin/host"), "T/bin/update");
}

// ---- the flag file of openApp ----------------------------------------------

TEST(OpenApp, AnAppMayStartUnlessItsFlagFileExists) {
  const std::string appId = "rw-openapp-" + std::to_string(::getpid());
  const std::string flag = rw::flagFilePath(appId);
  const std::string record = rw::updaterRecordPath(flag);
  ::unlink(flag.c_str());
  EXPECT_EQ(rw::openApp(appId.c_str()), rw::kAppMayStart);
  ASSERT_TRUE(rw::writeFlagStatus(appId));
  EXPECT_EQ(rwtest::readFile(flag), "flag:0");
  EXPECT_EQ(rw::openApp(appId.c_str()), rw::kAppUpdatePending);

  // The side record of the flag's updater: a flag whose updater no longer
  // runs is stale. This process stands in for a running updater.
  ASSERT_TRUE(rw::writeUpdaterRecord(flag, ::getpid()));
  const std::string mine = rwtest::readFile(record);
  std::istringstream fields(mine);
  long pid = 0;
  std::string ticks;
  fields >> pid >> ticks;
  EXPECT_EQ(pid, ::getpid()) << mine;
  struct Case {
    const char* name;
    std::string record;  // empty: none
    int result;
  } cases[] = {
      {"no record (the updater is being started)", "", rw::kAppUpdatePending},
      {"its updater runs", mine, rw::kAppUpdatePending},
      {"its id taken by a later process", std::to_string(::getpid()) + " 1\n", rw::kAppMayStart},
      {"no such process", "2147483646 " + ticks + "\n", rw::kAppMayStart},
      {"a record cut short", std::to_string(::getpid() + 1000000), rw::kAppUpdatePending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record.c_str());
    if (!c.record.empty()) rwtest::writeFile(record, c.record);
    EXPECT_EQ(rw::openApp(appId.c_str()), c.result);
    EXPECT_EQ(rwtest::readFile(flag), "flag:0") << "the flag keeps its bytes";
  }
  ::unlink(record.c_str());
  ::unlink(flag.c_str());
  // The test program's folder holds no product folder: the flag lies in it.
  EXPECT_EQ(flag, rw::hostDir() + "/tmp_" + appId);
  EXPECT_EQ(record, flag + ".updater");
}

// ---- text files on a full disk ---------------------------------------------

// The entries of a folder but the small disk's filler.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != ".small-disk-filler") names.push_back(name);
  }
  if (dir) ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Release notes that take 6,090 bytes with their CR LF line ends, written
// where the disk has less room: reported as failed, and the name holds the
// earlier file whole or nothing, never a cut one (the updater shows what the
// name holds); nothing is left beside it. With room the notes go in whole.
TEST(TextFile, NotesThatDoNotFitAreReportedAndTheNameKeepsTheEarlierFileWhole) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  TempTree tree;
  const std::string folder = tree.folder("Apps");
  testsupport::SmallDisk disk(folder, 64 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.why();
  const std::string path = folder + "/updateinfo";
  std::string notes;
  while (notes.size() < 4060) notes += "a\n";
  std::string notesOnDisk;
  for (char c : notes) notesOnDisk += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_EQ(notesOnDisk.size(), 6090u);
  const std::string earlier = "earlier notes\r\n";
  const std::string none = "<none>";
  struct Row {
    const char* what;
    std::size_t room;  // bytes left when the notes are written
    bool earlierFile;
    bool reported;  // what writeTextFile returns
    std::string held;
  } rows[] = {
      {"no room", 0, false, false, none},
      {"room for 4 KiB", 4096, false, false, none},
      {"room for 4 KiB, an earlier file", 4096, true, false, earlier},
      {"no room, an earlier file", 0, true, false, earlier},
      {"room", 64 * 1024, true, true, notesOnDisk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(disk.Resize(64 * 1024));
    ::unlink(path.c_str());
    if (row.earlierFile) rwtest::writeFile(path, earlier);
    ASSERT_TRUE(disk.LeaveRoom(row.room));
    EXPECT_EQ(rw::writeTextFile(path, notes), row.reported);
    const std::string held = rwtest::exists(path) ? rwtest::readFile(path) : none;
    EXPECT_TRUE(held == row.held) << "the name holds " << held.size() << " bytes, not "
                                  << row.held.size();
    EXPECT_EQ(entries(folder), row.held == none ? std::vector<std::string>{}
                                                : std::vector<std::string>{"updateinfo"});
  }
}

// ---- this process's own SessionBlock ----------------------------------------

// A block of this process with the given bytes (the first kWrittenBytes),
// held open while it lives, as the desktop holds its own.
class OwnBlock {
 public:
  explicit OwnBlock(const unsigned char* bytes) : name_(sessionblock::shmName(::getpid())) {
    fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::ftruncate(fd_, sessionblock::kBlockSize), 0);
    EXPECT_EQ(::pwrite(fd_, bytes, sessionblock::kWrittenBytes, 0),
              ssize_t(sessionblock::kWrittenBytes));
  }
  ~OwnBlock() {
    if (fd_ >= 0) ::close(fd_);
    ::shm_unlink(name_.c_str());
  }
  OwnBlock(const OwnBlock&) = delete;
  OwnBlock& operator=(const OwnBlock&) = delete;

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(SessionBlockReader, SlotsAreReadUpToTheirZeroByteOrTheirLastByte) {
  const std::string text127(127, 'a');
  sessionblock::SessionData data;
  data.updateAddress = "10.1.2.3:12324";
  data.userId = text127;
  data.token = std::string(127, 't');
  data.autoUpdate = 0;
  unsigned char bytes[sessionblock::kBlockSize] = {};
  sessionblock::encodeSessionData(bytes, data);
  // Slot 0 written by another writer: 128 bytes and no zero byte.
  std::memset(bytes, 'r', sessionblock::kSlotSize);
  OwnBlock block(bytes);

  const std::vector<std::string> texts = rw::readSessionBlock();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], std::string(128, 'r'));
  EXPECT_EQ(texts[1], "10.1.2.3:12324");
  EXPECT_EQ(texts[2], text127);
  EXPECT_EQ(texts[3], std::string(127, 't'));
  // Switch 0: no update checks, but the server and token are there.
  EXPECT_FALSE(rw::readUpdateFlag());
  std::string server, token;
  EXPECT_EQ(rw::getUpdateServer(server, token), 1);
  EXPECT_EQ(server, "10.1.2.3:12324");
  EXPECT_EQ(token, std::string(127, 't'));
}

TEST(SessionBlockReader, WithoutABlockNothingIsFoundAndTheOutputsStay) {
  EXPECT_TRUE(rw::readSessionBlock().empty());
  EXPECT_FALSE(rw::readUpdateFlag());
  std::string server = "kept", token = "kept too";
  EXPECT_EQ(rw::getUpdateServer(server, token), 0);
  EXPECT_EQ(server, "kept");
  EXPECT_EQ(token, "kept too");
}

TEST(ReleaseWatchLogger, ConcurrentFirstCallsGetOneLogger) {
  std::vector<rw::Logger*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = rw::Logger::Instance(); });
  for (auto& t : threads) t.join();
  for (rw::Logger* l : seen) EXPECT_EQ(l, seen[0]);
  EXPECT_FALSE(rw::Logger::useUpdaterLogFile());  // too late once created
  EXPECT_EQ(seen[0]->filePath(), rw::hostDir() + "/releasewatch.log");
}

}  // namespace
