// testsupport::UsePrivateTmp: the /tmp of this process is a fresh tmpfs of
// its own, which the programs it starts share and the process that started
// it does not see (its mounts do not reach the machine's namespace).
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "testsupport/mounts.h"

namespace {

// Before main() starts a thread (see testsupport/mounts.h).
const bool kOwnTmp = testsupport::UsePrivateTmp().own;

// The exit status of `sh -c script path`, started from this process.
int RunShell(const char* script, const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, "sh", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PrivateTmp, IsAFreshTmpfsThatThisProcessAndItsProgramsShareAndItsStarterDoesNotSee) {
  if (!kOwnTmp) GTEST_SKIP() << "no /tmp of its own here: " << testsupport::UsePrivateTmp().why;
  struct statfs fs {};
  ASSERT_EQ(::statfs("/tmp", &fs), 0);
  EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));
  struct stat own {};
  ASSERT_EQ(::stat("/tmp", &own), 0);
  EXPECT_EQ(own.st_mode & 07777, 01777u);

  const std::string name = "/tmp/mounts-test-" + std::to_string(::getpid());
  ASSERT_TRUE(std::ofstream(name).good());
  EXPECT_EQ(RunShell("test -f \"$1\"", name), 0);

  // The /tmp of the process that started this one (CTest), through its
  // root: another filesystem, without the file. A process in a user
  // namespace of its own may not look there, but its mounts cannot reach
  // the starter's namespace either (they are copied as slaves).
  const std::string starter = "/proc/" + std::to_string(::getppid()) + "/root";
  struct stat theirs {};
  const bool closed = ::stat((starter + "/tmp").c_str(), &theirs) != 0 && errno == EACCES;
  if (!closed) {
    ASSERT_EQ(::stat((starter + "/tmp").c_str(), &theirs), 0) << starter;
    EXPECT_NE(theirs.st_dev, own.st_dev);
    EXPECT_EQ(RunShell("test -e \"$1\"", starter + name), 1);
  }
  EXPECT_EQ(::unlink(name.c_str()), 0);
  if (closed) GTEST_SKIP() << "the starter's /tmp is closed to this process: " << starter;
}

// A later call reports the first call's outcome and changes nothing.
TEST(PrivateTmp, ALaterCallKeepsTheFirstOutcome) {
  struct stat before {};
  ASSERT_EQ(::stat("/tmp", &before), 0);
  const testsupport::PrivateTmp& again = testsupport::UsePrivateTmp();
  EXPECT_EQ(again.own, kOwnTmp);
  EXPECT_EQ(again.own, again.why.empty());
  EXPECT_EQ(&again, &testsupport::UsePrivateTmp());
  struct stat after {};
  ASSERT_EQ(::stat("/tmp", &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
}

}  // namespace

namespace small_disk {

const bool kOwnMounts = testsupport::UsePrivateMounts().own;

// The bytes a file of path takes until a write fails; the error it failed
// with in `error`.
std::size_t FillWith(const std::string& path, int* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    *error = errno;
    return 0;
  }
  std::setvbuf(file, nullptr, _IONBF, 0);
  static const char block[1024] = {};
  std::size_t total = 0;
  for (std::size_t n; (n = std::fwrite(block, 1, sizeof block, file)) > 0 && total < (1u << 24);) {
    total += n;
    if (n < sizeof block) break;
  }
  *error = errno;
  std::fclose(file);
  return total;
}

// A small disk holds its size and no more; its room can be taken and given
// back; the folder's own files are hidden while it is mounted and back after.
TEST(SmallDisk, HoldsItsSizeLeavesTheRoomAskedAndGoesWithTheObject) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  char pattern[] = "/tmp/small-disk-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string own = folder + "/own";
  ASSERT_TRUE(std::ofstream(own).good());
  {
    testsupport::SmallDisk disk(folder, 16 * 1024);
    ASSERT_TRUE(disk.ok()) << disk.why();
    struct stat st {};
    EXPECT_NE(::stat(own.c_str(), &st), 0) << "the folder's own file shows through";
    int error = 0;
    EXPECT_EQ(FillWith(folder + "/a", &error), 16u * 1024);
    EXPECT_EQ(error, ENOSPC);

    ASSERT_TRUE(disk.Resize(64 * 1024));
    ASSERT_TRUE(disk.LeaveRoom(8 * 1024));
    EXPECT_EQ(FillWith(folder + "/b", &error), 8u * 1024);
    EXPECT_EQ(error, ENOSPC);
    ASSERT_EQ(::unlink((folder + "/a").c_str()), 0);
    ASSERT_EQ(::unlink((folder + "/b").c_str()), 0);

    // Empty and full: a file can be made, but no byte written.
    ASSERT_TRUE(disk.LeaveRoom(0));
    EXPECT_EQ(FillWith(folder + "/c", &error), 0u);
    EXPECT_EQ(error, ENOSPC);
  }
  struct stat st {};
  EXPECT_EQ(::stat(own.c_str(), &st), 0) << "the folder's own file is not back";
  std::remove(own.c_str());
  EXPECT_EQ(::rmdir(folder.c_str()), 0);
}

}  // namespace small_disk
