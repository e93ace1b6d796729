// The SessionBlock reader takes only a block of its own user that no one
// else may write. Each case plants shared-memory objects under the names of
// a reader process and of its parent (this test), with the owner and mode
// that the case gives, and lets the reader walk its chain. When the test
// runs as root the reader drops to an ordinary user first, so that objects
// of another owner are real ones; otherwise those cases are left out.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sessionblock/SessionBlock.h"

namespace {

constexpr uid_t kReaderWhenRoot = 4242;
constexpr uid_t kOtherUser = 4343;
constexpr uid_t kReader = static_cast<uid_t>(-1);  // stands for the reader's user in a case

struct Planted {
  uid_t owner = kReader;
  mode_t mode = 0600;
  const char* token = nullptr;  // null: nothing planted
  bool fifo = false;
};

struct Case {
  const char* what;
  Planted self;               // under the reader's own process id
  Planted parent;             // under the test's process id
  const char* expectedToken;  // null: no block is taken
  const char* expectedLog;    // a part of the one log line, or null for none
};

struct Outcome {
  bool reported = false;
  std::string token;  // "" when no block was taken
  pid_t owner = 0;
  std::vector<std::string> log;
};

bool runningAsRoot() { return ::geteuid() == 0; }

uid_t readerUid() { return runningAsRoot() ? kReaderWhenRoot : ::geteuid(); }

std::string shmPath(pid_t pid) { return "/dev/shm/" + sessionblock::blockName(pid); }

// Creates the object of pid as the case says, whatever the owner.
void plant(pid_t pid, const Planted& p) {
  if (!p.token) return;
  const uid_t owner = p.owner == kReader ? readerUid() : p.owner;
  const std::string path = shmPath(pid);
  if (p.fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), p.mode), 0);
    return;
  }
  const int fd = ::shm_open(sessionblock::shmName(pid).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  unsigned char block[sessionblock::kBlockSize] = {};
  sessionblock::SessionData data;
  data.updateAddress = "10.0.0.9:12324";
  data.token = p.token;
  sessionblock::encodeSessionData(block, data);
  EXPECT_EQ(::pwrite(fd, block, sizeof block, 0), static_cast<ssize_t>(sizeof block));
  EXPECT_EQ(::fchown(fd, owner, owner), 0);
  EXPECT_EQ(::fchmod(fd, p.mode), 0);
  ::close(fd);
}

// Reads what the reader wrote to fd, for at most ten seconds.
std::string readReport(int fd) {
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// In the forked reader: becomes the reader's user, waits for the go, walks
// its chain and writes "TAKEN <pid> <token>" or "NONE", then "LOG <line>"
// for each line of its log.
[[noreturn]] void readerMain(int go, int report) {
  if (readerUid() != ::geteuid()) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(readerUid()) != 0 || ::setuid(readerUid()) != 0)
      _exit(3);
  }
  char byte;
  if (::read(go, &byte, 1) != 1) _exit(4);
  std::string text;
  sessionblock::SessionData data;
  if (sessionblock::findSessionBlock(
          &data, 0, [&](const std::string& line) { text += "LOG " + line + "\n"; })) {
    text = "TAKEN " + std::to_string(data.ownerPid) + " " + data.token + "\n" + text;
  } else {
    text = "NONE\n" + text;
  }
  const ssize_t written = ::write(report, text.data(), text.size());
  _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 5);
}

Outcome runReader(const Case& c, pid_t* readerPid) {
  Outcome outcome;
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return outcome;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(report[0]);
    readerMain(go[0], report[1]);
  }
  ::close(go[0]);
  ::close(report[1]);
  *readerPid = pid;
  plant(pid, c.self);
  plant(::getpid(), c.parent);
  const char byte = 'g';
  const bool started = ::write(go[1], &byte, 1) == 1;
  ::close(go[1]);
  const std::string text = started ? readReport(report[0]) : std::string();
  ::close(report[0]);
  ::kill(pid, SIGKILL);  // a reader that hung is not waited for
  ::waitpid(pid, nullptr, 0);

  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line == "NONE") {
      outcome.reported = true;
    } else if (line.rfind("TAKEN ", 0) == 0) {
      outcome.reported = true;
      const std::size_t space = line.find(' ', 6);
      outcome.owner = static_cast<pid_t>(std::stol(line.substr(6, space - 6)));
      outcome.token = line.substr(space + 1);
    } else if (line.rfind("LOG ", 0) == 0) {
      outcome.log.push_back(line.substr(4));
    }
  }
  return outcome;
}

TEST(SessionBlockReader, TakesOnlyABlockOfItsOwnUserThatNoOneElseMayWrite) {
  const Case cases[] = {
      {"own block, owner only", {}, {kReader, 0600, "good"}, "good", nullptr},
      {"another user's block readable by all",
       {},
       {kOtherUser, 0644, "evil"},
       nullptr,
       "owned by uid 4343"},
      {"another user's block readable by all, own block above it",
       {kOtherUser, 0644, "evil"},
       {kReader, 0600, "good"},
       "good",
       "owned by uid 4343"},
      {"another user's private block, own block above it",
       {kOtherUser, 0600, "evil"},
       {kReader, 0600, "good"},
       "good",
       "Permission denied"},
      {"own block that the group may write", {}, {kReader, 0620, "evil"}, nullptr, "mode 0620"},
      {"own block that anyone may write", {}, {kReader, 0606, "evil"}, nullptr, "mode 0606"},
      {"own block that anyone may write, own good block above it",
       {kReader, 0666, "evil"},
       {kReader, 0600, "good"},
       "good",
       "mode 0666"},
      {"a FIFO in the block's place", {kReader, 0600, "fifo", true}, {}, nullptr, "not a plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool needsRoot = c.self.owner == kOtherUser || c.parent.owner == kOtherUser;
    if (needsRoot && !runningAsRoot()) {
      std::printf("left out without root: %s\n", c.what);
      continue;
    }
    pid_t reader = 0;
    const Outcome outcome = runReader(c, &reader);
    ::unlink(shmPath(reader).c_str());
    ::unlink(shmPath(::getpid()).c_str());
    ASSERT_TRUE(outcome.reported) << "the reader did not finish";
    if (c.expectedToken) {
      EXPECT_EQ(outcome.token, c.expectedToken);
      EXPECT_EQ(outcome.owner, ::getpid());
    } else {
      EXPECT_EQ(outcome.token, "") << "a block was taken";
    }
    if (c.expectedLog) {
      EXPECT_EQ(outcome.log.size(), 1u);
      const std::string line = outcome.log.empty() ? std::string() : outcome.log[0];
      EXPECT_NE(line.find(c.expectedLog), std::string::npos) << line;
      EXPECT_NE(line.find(sessionblock::kNamePrefix), std::string::npos) << line;
    } else {
      EXPECT_TRUE(outcome.log.empty()) << outcome.log[0];
    }
  }
}

}  // namespace
