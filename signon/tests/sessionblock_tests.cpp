// The SessionBlock reader takes only a block of its own user that no one
// else may write and that the process of its id holds open.
//
// Trust: each case plants shared-memory objects under the names of a reader
// process and of its parent, a host that holds its block open as the desktop
// does, with the owner and mode that the case gives, and lets the reader walk
// its chain. When the test runs as root the host and the reader drop to an
// ordinary user first, so that objects of another owner are real ones;
// otherwise those cases are left out.
//
// Life: in a pid namespace of its own (with its own /proc and /dev/shm) a
// process makes its block, holds it and is killed, and the next process is
// given its id; the block it left must not be taken as the later process's.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sessionblock/SessionBlock.h"
#include "testsupport/mounts.h"
#include "testsupport/wait.h"

namespace {

constexpr uid_t kReaderWhenRoot = 4242;
constexpr uid_t kOtherUser = 4343;
constexpr uid_t kReader = static_cast<uid_t>(-1);  // stands for the reader's user in a case

struct Planted {
  uid_t owner = kReader;
  mode_t mode = 0600;
  const char* token = nullptr;  // null: nothing planted
  bool fifo = false;
  bool unheld = false;  // the host closes its block at once
};

struct Case {
  const char* what;
  Planted self;               // under the reader's own process id, held by no one
  Planted parent;             // under the host's process id, held open by the host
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

// Creates (flags O_EXCL) or takes over (O_TRUNC) the block of pid with the
// given token, mode 0600, and returns its descriptor, or -1.
int makeBlock(pid_t pid, const char* token, int flags) {
  const int fd =
      ::shm_open(sessionblock::shmName(pid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return -1;
  unsigned char block[sessionblock::kBlockSize] = {};
  sessionblock::SessionData data;
  data.updateAddress = "10.0.0.9:12324";
  data.token = token;
  sessionblock::encodeSessionData(block, data);
  if (::fchmod(fd, 0600) != 0 ||
      ::pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Creates the object of pid as the case says, whatever the owner. *held
// receives the descriptor of a block (-1 for none or a FIFO). Empty, else
// what failed.
std::string plant(pid_t pid, const Planted& p, int* held) {
  *held = -1;
  if (!p.token) return std::string();
  const uid_t owner = p.owner == kReader ? readerUid() : p.owner;
  const std::string path = shmPath(pid);
  if (p.fifo) {
    if (::mkfifo(path.c_str(), 0600) != 0 || ::chown(path.c_str(), owner, owner) != 0 ||
        ::chmod(path.c_str(), p.mode) != 0)
      return "FIFO " + path + ": " + std::strerror(errno);
    return std::string();
  }
  const int fd = makeBlock(pid, p.token, O_EXCL);
  if (fd < 0) return "block " + path + ": " + std::strerror(errno);
  if (::fchown(fd, owner, owner) != 0 || ::fchmod(fd, p.mode) != 0) {
    ::close(fd);
    return "owner and mode of " + path + ": " + std::strerror(errno);
  }
  *held = fd;
  return std::string();
}

// Reads what fd gives until its writers close it, for at most
// testsupport::kEventWait.
std::string readAll(int fd) {
  std::string text;
  char buffer[512];
  const auto until = testsupport::SteadyClock::now() + testsupport::kEventWait;
  while (testsupport::SteadyClock::now() < until) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, testsupport::kEventWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Walks the chain of this process and returns "TAKEN <pid> <token>" or
// "NONE", then "LOG <line>" for each line of its log.
std::string walkReport() {
  std::string text;
  sessionblock::SessionData data;
  if (sessionblock::findSessionBlock(
          &data, 0, [&](const std::string& line) { text += "LOG " + line + "\n"; })) {
    text = "TAKEN " + std::to_string(data.ownerPid) + " " + data.token + "\n" + text;
  } else {
    text = "NONE\n" + text;
  }
  return text;
}

// In the forked reader: waits for the go, walks its chain and writes the
// report.
[[noreturn]] void readerMain(int go, int report) {
  char byte;
  if (::read(go, &byte, 1) != 1) _exit(4);
  const std::string text = walkReport();
  const ssize_t written = ::write(report, text.data(), text.size());
  _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 5);
}

// In the forked host: plants its own block as the case says and holds it,
// becomes the reader's user (a process that stays one that the reader may
// look into, as the desktop is to the programs below it), starts the reader,
// writes its id to `started` and waits for it.
[[noreturn]] void hostMain(const Case& c, int go, int report, int started) {
  int held = -1;
  if (!plant(::getpid(), c.parent, &held).empty()) _exit(6);
  if (c.parent.unheld && held >= 0) {
    ::close(held);
    held = -1;
  }
  if (readerUid() != ::geteuid()) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(readerUid()) != 0 || ::setuid(readerUid()) != 0)
      _exit(3);
    // A change of user makes the process one that only root may look into.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) _exit(3);
  }
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(started);
    readerMain(go, report);
  }
  ::close(go);
  ::close(report);
  const long id = static_cast<long>(reader);
  const bool told = reader > 0 && ::write(started, &id, sizeof id) == sizeof id;
  ::close(started);
  if (reader > 0) ::waitpid(reader, nullptr, 0);
  if (held >= 0) ::close(held);
  _exit(told ? 0 : 7);
}

Outcome parseReport(const std::string& text) {
  Outcome outcome;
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

// Runs a host with the case's block and a reader below it; *host and
// *reader receive their ids.
Outcome runReader(const Case& c, pid_t* host, pid_t* reader) {
  *host = 0;
  *reader = 0;
  int go[2], report[2], started[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
      ::pipe2(started, O_CLOEXEC) != 0)
    return Outcome();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(report[0]);
    ::close(started[0]);
    hostMain(c, go[0], report[1], started[1]);
  }
  ::close(go[0]);
  ::close(report[1]);
  ::close(started[1]);
  *host = pid;
  long id = 0;
  const std::string told = readAll(started[0]);
  ::close(started[0]);
  if (told.size() == sizeof id) std::memcpy(&id, told.data(), sizeof id);
  *reader = static_cast<pid_t>(id);
  std::string text;
  int held = -1;
  if (*reader > 0 && plant(*reader, c.self, &held).empty()) {
    // The test lets the reader's own block go before the reader walks: only
    // the reader's look at it has it open then.
    if (held >= 0) ::close(held);
    const char byte = 'g';
    if (::write(go[1], &byte, 1) == 1) {
      ::close(go[1]);
      go[1] = -1;
      text = readAll(report[0]);
    }
  }
  if (go[1] >= 0) ::close(go[1]);
  ::close(report[0]);
  if (*reader > 0) ::kill(*reader, SIGKILL);  // a reader that hung is not waited for
  ::waitpid(pid, nullptr, 0);
  return parseReport(text);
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
      {"own block that its host does not hold open",
       {},
       {kReader, 0600, "left", false, true},
       nullptr,
       "holds it open"},
      // The reader opens its own block to look at it: that descriptor is not
      // its process holding the block, and the walk goes on to the host.
      {"own good block that the reader does not hold, the host's good block above it",
       {kReader, 0600, "left"},
       {kReader, 0600, "good"},
       "good",
       "holds it open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool needsRoot = c.self.owner == kOtherUser || c.parent.owner == kOtherUser;
    if (needsRoot && !runningAsRoot()) {
      std::printf("left out without root: %s\n", c.what);
      continue;
    }
    pid_t host = 0, reader = 0;
    const Outcome outcome = runReader(c, &host, &reader);
    if (reader > 0) ::unlink(shmPath(reader).c_str());
    if (host > 0) ::unlink(shmPath(host).c_str());
    ASSERT_TRUE(outcome.reported) << "the reader did not finish";
    if (c.expectedToken) {
      EXPECT_EQ(outcome.token, c.expectedToken);
      EXPECT_EQ(outcome.owner, host);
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

// ---- blocks left by ended processes ---------------------------------------

struct LeftCase {
  const char* what;
  bool hostBlock;             // the namespace's first process makes "LIVE" and holds it
  bool readerTakesOver;       // the later process makes its own block "OWN" over the
                              // one left, as the sign-on manager does, and holds it
  const char* expectedToken;  // null: no block is taken
  bool expectedFromReader;    // the block taken is the later process's, not the host's
  bool leftBlockLogged;       // one log line: the left block is passed over
};

// In the first process (id 1) of a pid namespace whose /proc and /dev/shm
// are still the machine's: mounts its own, makes and holds "LIVE" where the
// case says, lets a child make and hold "DEAD" and kills it, gives the next
// process the killed one's id and lets it walk its chain. Returns "LEFT
// <id>", "READER <id>" and the walk's report, or "FAIL <why>".
std::string leftBlockRun(const LeftCase& c) {
  const auto failed = [](const std::string& step) {
    return "FAIL " + step + ": " + std::strerror(errno);
  };
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return failed("mount -t proc /proc");
  if (::mount("kelmora-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return failed("mount -t tmpfs /dev/shm");
  const int live = c.hostBlock ? makeBlock(::getpid(), "LIVE", O_EXCL) : -1;
  if (c.hostBlock && live < 0) return failed("block LIVE");

  // A desktop that is killed: its block stays, held by no one.
  int made[2];
  if (::pipe2(made, O_CLOEXEC) != 0) return failed("pipe");
  const pid_t left = ::fork();
  if (left == 0) {
    const char byte = makeBlock(::getpid(), "DEAD", O_EXCL) >= 0 ? 'y' : 'n';
    if (::write(made[1], &byte, 1) != 1) _exit(1);
    for (;;) ::pause();
  }
  ::close(made[1]);
  if (left < 0) return failed("fork");
  char byte = 0;
  const bool told = ::read(made[0], &byte, 1) == 1;
  ::close(made[0]);
  ::kill(left, SIGKILL);
  ::waitpid(left, nullptr, 0);
  if (!told || byte != 'y') return "FAIL the killed process made no block";

  // The next process of the namespace gets the killed one's id.
  if (!testsupport::WriteProcFile("/proc/sys/kernel/ns_last_pid", std::to_string(left - 1)))
    return failed("/proc/sys/kernel/ns_last_pid");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed("pipe");
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(report[0]);
    if (c.readerTakesOver && makeBlock(::getpid(), "OWN", O_TRUNC) < 0) _exit(1);
    const std::string text = walkReport();
    _exit(::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                            : 1);
  }
  ::close(report[1]);
  if (reader < 0) return failed("fork");
  const std::string text = readAll(report[0]);
  ::close(report[0]);
  ::waitpid(reader, nullptr, 0);
  if (live >= 0) ::close(live);
  return "LEFT " + std::to_string(left) + "\nREADER " + std::to_string(reader) + "\n" + text;
}

// In a forked child of the test: a pid namespace and a mount namespace of
// its own, whose first process runs the case. "SKIP <why>" where the system
// gives none.
std::string inOwnPidNamespace(const LeftCase& c) {
  if (::unshare(CLONE_NEWPID) != 0)
    return std::string("SKIP unshare a pid namespace: ") + std::strerror(errno);
  const std::string why = testsupport::EnterOwnMountNamespace();
  if (!why.empty()) return "SKIP " + why;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "FAIL pipe";
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(out[0]);
    const std::string text = leftBlockRun(c);
    _exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(out[1]);
  if (first < 0) return "FAIL fork";
  const std::string text = readAll(out[0]);
  ::close(out[0]);
  ::waitpid(first, nullptr, 0);
  return text;
}

// The value of the "KEY <value>" line of text; empty when there is none.
std::string field(const std::string& text, const std::string& key) {
  const std::size_t at = ("\n" + text).find("\n" + key + " ");
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(SessionBlockLife, ABlockCountsOnlyWhileTheProcessOfItsIdHoldsIt) {
  if (!runningAsRoot())
    GTEST_SKIP() << "giving a later process the id of a killed one needs a pid namespace of the "
                    "test's own, and that needs root";
  const LeftCase cases[] = {
      {"a block left below the host's live one", true, false, "LIVE", false, true},
      {"a block left, none above it", false, false, nullptr, false, true},
      {"a block left and taken over by the later process", true, true, "OWN", true, false},
  };
  for (const LeftCase& c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::ChildAnswer answer =
        testsupport::AnswerOfChild([&c] { return inOwnPidNamespace(c); });
    if (answer.text.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer.text.substr(5);
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_EQ(answer.text.rfind("FAIL ", 0), std::string::npos) << answer.text;
    const std::string left = field(answer.text, "LEFT");
    ASSERT_FALSE(left.empty()) << answer.text;
    ASSERT_EQ(field(answer.text, "READER"), left) << "the later process did not get the id";
    const Outcome outcome = parseReport(answer.text);
    ASSERT_TRUE(outcome.reported) << answer.text;
    if (c.expectedToken) {
      EXPECT_EQ(outcome.token, c.expectedToken) << answer.text;
      EXPECT_EQ(std::to_string(outcome.owner), c.expectedFromReader ? left : "1");
    } else {
      EXPECT_EQ(outcome.token, "") << "a block was taken";
    }
    if (c.leftBlockLogged) {
      EXPECT_EQ(outcome.log.size(), 1u) << answer.text;
      EXPECT_EQ(outcome.log.empty() ? std::string() : outcome.log[0],
                "session block " + sessionblock::blockName(std::stoi(left)) +
                    " passed over: no process " + left + " holds it open");
    } else {
      EXPECT_TRUE(outcome.log.empty()) << answer.text;
    }
  }
}

}  // namespace
