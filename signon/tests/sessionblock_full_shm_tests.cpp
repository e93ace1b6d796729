// The SessionBlock on a full /dev/shm: a host of the sign-on manager
// (sessionblock_owner) starts on a /dev/shm with no room or with room for
// the block, the test's own small disk mounted over /dev/shm in its own
// mount namespace, which the host inherits. Without room the host goes on
// without a block: one trace record that says why, no crash, nothing left
// in /dev/shm. Root only (the small disk is a mount).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sessionblock/SessionBlock.h"
#include "testsupport/child_process.h"
#include "testsupport/mounts.h"
#include "testsupport/wait.h"

namespace {

// Before any thread starts: the small disk is mounted in a namespace of
// this process's own, which the hosts it starts share.
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

const char kShm[] = "/dev/shm";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How many times text stands in the file.
int count(const std::string& file, const std::string& text) {
  const std::string all = readFile(file);
  int n = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// The SessionBlocks in /dev/shm, by name.
std::vector<std::string> blocksInShm() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kShm);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, sessionblock::kNamePrefix,
                     std::strlen(sessionblock::kNamePrefix)) == 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

TEST(SessionBlockOnAFullShm, TheHostGoesOnWithoutABlockAndSaysWhyOnce) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  testsupport::SmallDisk shm(kShm, 64 * 1024);
  if (!shm.ok()) GTEST_SKIP() << shm.why();
  struct Row {
    const char* what;
    std::size_t room;  // bytes left on /dev/shm when the host starts
    bool block;        // the host has its block while it runs
  } rows[] = {
      {"no room", 0, false},
      {"room for the block's page", 4096, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(shm.LeaveRoom(row.room));
    char folder[] = "full_shm_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr) << std::strerror(errno);
    const std::string trace = std::string(folder) + "/QtLog.txt";

    testsupport::ChildOptions options;
    options.argv = {testsupport::BinPath("sessionblock_owner"), "r", "host:12324", "1", "c"};
    options.workingDir = folder;
    options.input = true;
    testsupport::ChildProcess owner;
    ASSERT_TRUE(owner.Start(options)) << owner.error();
    const std::string ready =
        owner.ReadLine(testsupport::Stream::kStdout, testsupport::kEventWaitMs).value_or("");
    ASSERT_EQ(ready, "READY " + std::to_string(owner.pid())) << "the host did not come up";
    const std::string name = sessionblock::blockName(owner.pid());

    sessionblock::SessionData data;
    EXPECT_EQ(sessionblock::readSessionBlock(owner.pid(), &data), row.block);
    EXPECT_EQ(data.updateAddress, row.block ? "host:12324" : "");
    EXPECT_EQ(blocksInShm(),
              row.block ? std::vector<std::string>{name} : std::vector<std::string>{});
    const dvcommon::ExitStatus status = owner.Finish(testsupport::kEventWaitMs);
    EXPECT_TRUE(status.exited && status.code == 0) << (status.exited ? "exit code " : "signal ")
                                                   << (status.exited ? status.code : status.signal);
    EXPECT_TRUE(blocksInShm().empty()) << "a block left behind";
    // One record, with the cause; none where the block was made.
    EXPECT_EQ(count(trace, "initSessionBlock: cannot size /" + name + ": " + std::strerror(ENOSPC)),
              row.block ? 0 : 1)
        << readFile(trace);
    EXPECT_EQ(count(trace, "initSessionBlock: "), row.block ? 0 : 1) << readFile(trace);
  }
}

}  // namespace
