// The link-safe walk below a folder: what it opens, makes and refuses, and
// that nothing appears outside the folder through a link inside it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dvcommon/LinkSafePath.h"

namespace {

using dvcommon::LinkSafeFolder;
using dvcommon::UniqueFd;

// root/ holds dir/file, dirlink -> outside and filelink -> outside/victim.
class LinkSafePath : public ::testing::Test {
 protected:
  // SetUp builds a fresh tree for every test. mkdtemp rewrites the XXXXXX in tmpl in place, so
  // base_ is a new, unique folder holding both root and outside.
  void SetUp() override {
    char tmpl[] = "/tmp/link-safe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root_ + "/dir").c_str(), 0755), 0);
    Touch(root_ + "/dir/file");
    Touch(outside_ + "/victim");
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/victim").c_str(), (root_ + "/filelink").c_str()), 0);
    // folder_ is opened only after the links exist, so every test starts from the same layout: one
    // real folder and two links that point out of root.
    ASSERT_EQ(folder_.open(root_), 0);
  }
  // Removes base_ as a whole, which also takes outside and any link a test added beside root, such
  // as chosen.
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static void Touch(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd.valid()) << path;
  }
  // lstat, not stat, so a link to a folder does not count as a folder.
  static bool IsDir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Names in outside_ other than . and ..; the tests expect only victim, so any file or folder
  // made through dirlink or filelink would show up here.
  std::vector<std::string> Outside() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(outside_.c_str());
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    ::closedir(d);
    return names;
  }

  std::string base_, root_, outside_;
  LinkSafeFolder folder_;
};

// Judged on the text alone: names that merely contain dots pass, while an absolute path, an
// embedded NUL and every case with a .. component are refused, even a/.., which would end at the
// start itself.
TEST(LinkSafePathText, ARelativePathStaysInsideByItsText) {
  const struct {
    std::string rel;
    bool contained;
  } cases[] = {
      {"a/b.txt", true},      {"", true},
      {"..a/b..", true},      {"a/./b", true},
      {"../a", false},        {"a/../../b", false},
      {"a/..", false},        {"..", false},
      {"/etc/passwd", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dvcommon::isContainedRelativePath(c.rel), c.contained) << c.rel;
  }
}

// ELOOP marks a link on the way, EXDEV a path that climbs out or is absolute, ENOENT a missing
// folder (openFile makes none), ENOTDIR a file used as a folder, and EISDIR a trailing slash.
TEST_F(LinkSafePath, FilesOpenBelowTheFolderAndNeverThroughALink) {
  const struct {
    const char* rel;
    int error;
  } cases[] = {
      {"new.txt", 0},       {"dir/new.txt", 0},    {"dir/./again.txt", 0},
      {"dir/file", 0},  // an existing file is opened (and truncated)
      {"dirlink/x", ELOOP}, {"filelink", ELOOP},   {"dir/../../x", EXDEV},
      {"/tmp/x", EXDEV},    {"missing/x", ENOENT}, {"dir/file/x", ENOTDIR},
      {"dir/", EISDIR},
  };
  LinkSafeFolder::DirCache cache;
  for (const auto& c : cases) {
    // Each case runs twice: once with no cache and once with one cache shared by all cases, so
    // folders kept from earlier cases must not change any result.
    LinkSafeFolder::DirCache* const ways[] = {nullptr, &cache};
    for (LinkSafeFolder::DirCache* with : ways) {
      UniqueFd fd;
      EXPECT_EQ(folder_.openFile(c.rel, O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd, with), c.error)
          << c.rel << (with ? " (cached folder)" : "");
      EXPECT_EQ(fd.valid(), c.error == 0) << c.rel;
      // Among these errors, leavesFolder is true just for ELOOP and EXDEV.
      EXPECT_EQ(dvcommon::leavesFolder(c.error), c.error == ELOOP || c.error == EXDEV);
    }
  }
  EXPECT_TRUE(IsDir(root_ + "/dir"));
  EXPECT_EQ(::access((root_ + "/dir/new.txt").c_str(), F_OK), 0);
  // Only victim remains outside, so neither dirlink/x nor filelink created or wrote anything
  // there.
  EXPECT_EQ(Outside(), std::vector<std::string>{"victim"}) << "written outside through a link";
}

TEST_F(LinkSafePath, OnlyARegularFileIsOpenedAndUsedAsUsual) {
  // A FIFO whose reader is there, so that even an open that waits for one
  // returns: what was opened is judged, not only whether the open waits.
  const std::string fifo = root_ + "/dir/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  UniqueFd fd;
  // ENXIO shows that a FIFO is refused even when the open itself would not block.
  EXPECT_EQ(folder_.openFile("dir/fifo", O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd), ENXIO);
  EXPECT_FALSE(fd.valid());

  // A regular file is truncated when asked, and its descriptor waits again.
  {
    // Seven bytes are written, so truncation shows up as a change of size.
    UniqueFd w(::open((root_ + "/dir/file").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::write(w.get(), "content", 7), 7);
  }
  ASSERT_EQ(folder_.openFile("dir/file", O_WRONLY, 0644, &fd), 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 7) << "truncated without O_TRUNC";
  ASSERT_EQ(folder_.openFile("dir/file", O_WRONLY | O_TRUNC, 0644, &fd), 0);
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The returned descriptor has O_NONBLOCK clear.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

// With create set, missing folders along the path are made. An empty path or an existing folder
// opens as is, a link anywhere in the path gives ELOOP, and a/../.. gives EXDEV even though a
// exists by then.
TEST_F(LinkSafePath, FoldersAreMadeBelowTheFolderAndNeverThroughALink) {
  const struct {
    const char* rel;
    int error;
  } cases[] = {
      {"a/b/c", 0},
      {"a/b/c/", 0},
      {"dir", 0},
      {"", 0},
      {"dirlink", ELOOP},
      {"dirlink/sub", ELOOP},
      {"filelink/x", ELOOP},
      {"dir/file", ENOTDIR},
      {"dir/file/x", ENOTDIR},
      {"a/../..", EXDEV},
  };
  for (const auto& c : cases) {
    UniqueFd fd;
    EXPECT_EQ(folder_.openDirectory(c.rel, true, nullptr, &fd), c.error) << c.rel;
    EXPECT_EQ(fd.valid(), c.error == 0) << c.rel;
  }
  EXPECT_TRUE(IsDir(root_ + "/a/b/c"));
  // Without create nothing is made.
  EXPECT_EQ(folder_.openDirectory("x/y", false), ENOENT);
  EXPECT_FALSE(IsDir(root_ + "/x"));
  EXPECT_EQ(Outside(), std::vector<std::string>{"victim"}) << "made outside through a link";

  // The status of a link is its own; a path through one is refused.
  struct stat st;
  // When the link is the last component, status reports the link itself; a link earlier in the
  // path gives ELOOP.
  ASSERT_EQ(folder_.status("filelink", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(folder_.status("dirlink/victim", &st), ELOOP);
  EXPECT_EQ(folder_.status("dir/nothing", &st), ENOENT);
}

// Only the path given to open may pass through a link: chosen resolves to root, so a file made
// through folder lands in root/dir.
TEST_F(LinkSafePath, TheFolderItselfMayBeALink) {
  const std::string chosen = base_ + "/chosen";
  ASSERT_EQ(::symlink(root_.c_str(), chosen.c_str()), 0);
  LinkSafeFolder folder;
  ASSERT_EQ(folder.open(chosen), 0);
  UniqueFd fd;
  EXPECT_EQ(folder.openFile("dir/through-chosen.txt", O_WRONLY | O_CREAT, 0644, &fd), 0);
  EXPECT_EQ(::access((root_ + "/dir/through-chosen.txt").c_str(), F_OK), 0);
  // A fresh LinkSafeFolder fails with ENOENT when its folder does not exist.
  EXPECT_EQ(LinkSafeFolder().open(base_ + "/none"), ENOENT);
}

}  // namespace
