// The small shared helpers: the /proc stat parser, the owner of a TCP
// connection's far end, process spawning, the start/stop state, the clock
// seam with its timer and owner-only files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dvcommon/Clock.h"
#include "dvcommon/ClockTimer.h"
#include "dvcommon/LinkSafePath.h"
#include "dvcommon/OwnerOnlyFile.h"
#include "dvcommon/ProcStat.h"
#include "dvcommon/Spawn.h"
#include "dvcommon/StartStop.h"
#include "dvcommon/TcpPeerOwner.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(ProcStat, ParsesLinesWhoseNameHoldsBlanksAndParentheses) {
  struct Case {
    const char* line;
    bool ok;
    pid_t pid;
    const char* comm;
    char state;
    pid_t parent;
    unsigned long long start;
  };
  const Case cases[] = {
      {"12 (bash) S 1 12 12 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 987 1000 2", true, 12, "bash",
       'S', 1, 987},
      {"77 (a) b (c)) Z 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 42", true, 77, "a) b (c)", 'Z', 5, 42},
      {"9 (x) R 3", true, 9, "x", 'R', 3, 0},  // short line: no start time
      {"(x) R 3", false, 0, "", 0, 0, 0},
      {"5 x R 3", false, 0, "", 0, 0, 0},
      {"5 (x)", false, 0, "", 0, 0, 0},
      {"", false, 0, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto stat = dvcommon::parseProcStat(c.line);
    ASSERT_EQ(stat.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(stat->pid, c.pid);
    EXPECT_EQ(stat->comm, c.comm);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->parentPid, c.parent);
    EXPECT_EQ(stat->startTime, c.start);
  }
  const auto self = dvcommon::readProcStat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parentPid, ::getppid());
  EXPECT_GT(self->startTime, 0u);
  EXPECT_FALSE(dvcommon::readProcStat(0));
}

TEST(ProcStat, StatusSizesAreReadInKibAndAMissingFieldOrProcessGivesMinusOne) {
  // Two reads, one after the other: the resident size may change between
  // them, so each stands alone.
  EXPECT_GT(dvcommon::readProcStatusKib(::getpid(), "VmRSS:"), 0);
  EXPECT_GT(dvcommon::readProcStatusKib(::getpid(), "VmHWM:"), 0);
  EXPECT_EQ(dvcommon::readProcStatusKib(::getpid(), "NoSuchField:"), -1);
  EXPECT_EQ(dvcommon::readProcStatusKib(0, "VmHWM:"), -1);
}

// A command line as its words, of a process that runs; a process that has
// ended reads as an empty text until it is reaped, and as none once it is
// gone, never as an error.
TEST(ProcStat, ACommandLineIsReadAsItsWordsAndAProcessThatWentAsNone) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(dvcommon::cmdlineWords(std::string("a\0b c\0", 6)), (Words{"a", "b c"}));
  EXPECT_EQ(dvcommon::cmdlineWords(std::string("a\0\0last", 8)), (Words{"a", "", "last"}));
  EXPECT_EQ(dvcommon::cmdlineWords(""), Words{});

  // A shell that waits for a line that never comes (a builtin: no child).
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  dvcommon::SpawnOptions sleeper;
  sleeper.argv = {"/bin/sh", "-c", "read line", "two words"};
  sleeper.stdinFd = input[0];
  const pid_t pid = dvcommon::spawnProcess(sleeper);
  ::close(input[0]);
  ASSERT_GT(pid, 0);
  std::optional<std::string> line;
  // The child reads as this program until its exec.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    line = dvcommon::readProcCmdline(pid);
    return line && dvcommon::cmdlineWords(*line) == sleeper.argv;
  })) << (line ? *line : "none");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testsupport::WaitFor([pid] {
    const auto stat = dvcommon::readProcStat(pid);
    return stat && stat->ended();
  }));
  EXPECT_EQ(dvcommon::readProcCmdline(pid), std::string());  // ended, not yet reaped
  EXPECT_TRUE(dvcommon::waitExit(pid, 10s));
  EXPECT_EQ(dvcommon::readProcCmdline(pid), std::nullopt);  // gone
  EXPECT_EQ(dvcommon::readProcCmdline(0), std::nullopt);
  ::close(input[1]);
}

// The owner of a connection's far end, found among socket table rows (as
// /proc/net/tcp and tcp6 print them) for the peer 127.0.0.1:54321 (D431)
// or [::1]:54321 of a server on port 12345 (3039).
TEST(TcpPeerOwner, TheFarEndsSocketNamesItsUserAndADoubtfulOneNoUser) {
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const auto row = [](const char* local, const char* remote, const char* state, int uid,
                      int inode = 4711) {
    return std::string("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
           std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
  };
  const char* v4Peer = "0100007F:D431";
  const char* v4Server = "0100007F:3039";
  const char* mappedPeer = "0000000000000000FFFF00000100007F:D431";
  const char* mappedServer = "0000000000000000FFFF00000100007F:3039";
  const char* v6Peer = "00000000000000000000000001000000:D431";
  const char* v6Server = "00000000000000000000000001000000:3039";
  struct Case {
    const char* what;
    std::string tables;
    const char* peer;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"the peer's socket",
       heading + row(v4Server, v4Peer, "01", 0) + row(v4Peer, v4Server, "01", 65534), "127.0.0.1",
       65534u},
      {"the server's own end alone", heading + row(v4Server, v4Peer, "01", 0), "127.0.0.1",
       std::nullopt},
      {"an IPv6 socket of the peer on a mapped address",
       heading + row(mappedPeer, mappedServer, "01", 1000), "127.0.0.1", 1000u},
      {"an IPv6 peer", heading + row(v6Peer, v6Server, "01", 7), "::1", 7u},
      {"a socket of another peer port", heading + row("0100007F:D432", v4Server, "01", 5),
       "127.0.0.1", std::nullopt},
      {"a socket in TIME_WAIT (no one's)", heading + row(v4Peer, v4Server, "06", 0), "127.0.0.1",
       std::nullopt},
      {"a socket its owner closed while the server holds its end (no one's: uid 0, inode 0)",
       heading + row(v4Server, v4Peer, "08", 0) + row(v4Peer, v4Server, "05", 0, 0), "127.0.0.1",
       std::nullopt},
      {"sockets of two users on the same address and port",
       heading + row(v4Peer, v4Server, "01", 0) + row(v4Peer, "0200007F:3039", "01", 65534),
       "127.0.0.1", std::nullopt},
      {"a peer address that is no address", heading + row(v4Peer, v4Server, "01", 3), "localhost",
       std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dvcommon::tcpPeerOwnerAmong(c.tables, c.peer, 54321, 12345), c.owner) << c.what;
}

// This machine's own tables: a loopback connection's far end is this user's,
// over IPv4 (a row of /proc/net/tcp) and over IPv6 (a row of /proc/net/tcp6).
// Without ::1 on the loopback the IPv6 row is skipped.
TEST(TcpPeerOwner, ALoopbackConnectionOfThisProcessIsThisUsers) {
  struct Row {
    const char* address;
    int family;
  };
  std::string skipped;
  for (const Row& row : {Row{"127.0.0.1", AF_INET}, Row{"::1", AF_INET6}}) {
    SCOPED_TRACE(row.address);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (row.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, row.address, &v4->sin_addr), 1);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, row.address, &v6->sin6_addr), 1);
      length = sizeof(sockaddr_in6);
    }
    auto* any = reinterpret_cast<sockaddr*>(&address);
    const dvcommon::UniqueFd server(::socket(row.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const bool bound = server.valid() && ::bind(server.get(), any, length) == 0;
    if (!bound && row.family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
      skipped = std::string("no IPv6 on the loopback (") + std::strerror(errno) +
                "): the ::1 row is not run";
      continue;
    }
    ASSERT_TRUE(bound) << std::strerror(errno);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    socklen_t named = length;
    ASSERT_EQ(::getsockname(server.get(), any, &named), 0);
    const dvcommon::UniqueFd client(::socket(row.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(::connect(client.get(), any, length), 0);
    sockaddr_storage peer{};
    named = sizeof(peer);
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&peer), &named), 0);
    const auto portOf = [](const sockaddr_storage& a) {
      return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                          : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    };
    EXPECT_EQ(dvcommon::tcpPeerOwner(row.address, portOf(peer), portOf(address)), ::geteuid());
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Spawn, RunsAnArgumentVectorWithoutAShellInItsOwnFolder) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const std::string dir = tmp.path().toStdString() + "/a folder";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string out = dir + "/out.txt";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  dvcommon::SpawnOptions options;
  // Shell characters stay one word each; the child prints its folder too.
  options.argv = {
      "/bin/sh",          "-c", "printf '%s|%s|' \"$1\" \"$2\"; pwd; printf %s \"$KM_X\"", "sh",
      "two words; $(id)", "*"};
  options.workingDir = dir;
  options.environment = std::vector<std::string>{"KM_X=set"};
  options.stdoutFd = fd;
  int err = -1;
  const pid_t pid = dvcommon::spawnProcess(options, &err);
  ::close(fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(err, 0);
  const auto status = dvcommon::waitExit(pid, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "two words; $(id)|*|" + dir + "\nset");
}

TEST(Spawn, TheChildGetsItsStandardStreamsAndThePassedDescriptorsAlone) {
  // Two close-on-exec pipes with their bytes, passed under each other's
  // numbers and one of them again under 100; a pipe opened without
  // close-on-exec is not passed, and reaches the child no more than the
  // close-on-exec ones.
  int a[2], b[2], c[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(c), 0);
  ASSERT_EQ(::write(a[1], "one", 3), 3);
  ASSERT_EQ(::write(b[1], "two", 3), 3);
  for (int fd : {a[1], b[1]}) ::close(fd);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);

  dvcommon::SpawnOptions options;
  const std::string atA = std::to_string(a[0]), atB = std::to_string(b[0]);
  // The shell's own descriptors, listed by a child of it that opens none in
  // the shell.
  options.argv = {"/bin/sh", "-c",
                  "cat /proc/self/fd/" + atB + " /proc/self/fd/" + atA + "; echo; ls /proc/$$/fd"};
  options.passFds = {{a[0], b[0]}, {b[0], a[0]}, {a[0], 100}};
  options.stdoutFd = out[1];
  const pid_t pid = dvcommon::spawnProcess(options);
  for (int fd : {a[0], b[0], c[0], c[1], out[1]}) ::close(fd);
  ASSERT_GT(pid, 0);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  const auto status = dvcommon::waitExit(pid, 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  std::istringstream lines(text);
  std::string read;
  std::getline(lines, read);
  EXPECT_EQ(read, "onetwo");
  std::set<int> held;
  for (std::string line; std::getline(lines, line);) held.insert(std::stoi(line));
  EXPECT_EQ(held, (std::set<int>{0, 1, 2, a[0], b[0], 100})) << text;
}

TEST(Spawn, ReportsWhyAProgramDidNotStartAndEndsOneThatRuns) {
  int err = 0;
  dvcommon::SpawnOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_EQ(dvcommon::spawnProcess(missing, &err), -1);
  EXPECT_EQ(err, ENOENT);

  dvcommon::SpawnOptions noFolder;
  noFolder.argv = {"/bin/true"};
  noFolder.workingDir = "/nonexistent/folder";
  EXPECT_EQ(dvcommon::spawnProcess(noFolder, &err), -1);
  EXPECT_EQ(err, ENOENT);

  dvcommon::SpawnOptions empty;
  EXPECT_EQ(dvcommon::spawnProcess(empty, &err), -1);
  EXPECT_EQ(err, EINVAL);

  dvcommon::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "60"};
  sleeper.searchPath = true;
  const pid_t pid = dvcommon::spawnProcess(sleeper, &err);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(dvcommon::waitExit(pid, 20ms));  // still running, not reaped
  const dvcommon::ExitStatus end = dvcommon::endProcess(pid);
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, SIGTERM);
  EXPECT_FALSE(dvcommon::readProcStat(pid));  // reaped: gone from /proc
}

TEST(Spawn, ABackgroundReaperLeavesNoZombie) {
  // The child runs until its input ends, after the reaper has started.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  dvcommon::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "read line"};
  options.stdinFd = input[0];
  const pid_t pid = dvcommon::spawnProcess(options);
  ::close(input[0]);
  ASSERT_GT(pid, 0);
  dvcommon::reapInBackground(pid);
  ::close(input[1]);
  // Ended and reaped: not even a zombie stays in /proc.
  EXPECT_TRUE(testsupport::WaitFor([pid] { return !dvcommon::readProcStat(pid); }));
}

TEST(StartStopState, ACallerKeepsTheObjectItTookAcrossAStop) {
  dvcommon::StartStopState<std::shared_ptr<int>> state;
  EXPECT_FALSE(state.current());
  {
    auto lock = state.startStopLock();
    EXPECT_FALSE(state.publish(std::make_shared<int>(1)));
  }
  std::shared_ptr<int> held = state.current();
  ASSERT_TRUE(held);
  {
    auto lock = state.startStopLock();
    EXPECT_EQ(state.unpublish(), held);
  }
  EXPECT_FALSE(state.current());
  EXPECT_EQ(*held, 1);  // still alive for the caller that took it

  // Readers on other threads while starts and stops go on.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (auto p = state.current()) {
        EXPECT_GE(*p, 0);
      }
    }
  });
  for (int i = 0; i < 1000; ++i) {
    auto lock = state.startStopLock();
    state.publish(i % 2 ? std::make_shared<int>(i) : nullptr);
  }
  stop = true;
  reader.join();
}

TEST(FakeClock, SleepersWakeOnlyWhenTheTestAdvancesPastTheirTime) {
  dvcommon::FakeClock fake;
  dvcommon::ScopedClock scoped(&fake);
  EXPECT_EQ(&dvcommon::clock(), &fake);

  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    dvcommon::clock().sleepFor(3s);
    woke = 1;
  });
  ASSERT_TRUE(fake.waitForBlocked(1, testsupport::kEventWait));
  fake.advance(2999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  fake.advance(1ms);
  EXPECT_EQ(fake.blockedThreads(), 0);  // woken, whether or not it has run yet
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(fake.blockedThreads(), 0);

  // A wait ends on its condition at once, or on the fake deadline.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<bool> firstDone{false};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(dvcommon::clock().waitFor(lock, cv, 6s, [&] { return ready; }));
    firstDone = true;
    EXPECT_TRUE(dvcommon::clock().waitFor(lock, cv, 6s, [&] { return ready; }));
  });
  ASSERT_TRUE(fake.waitForBlocked(1, testsupport::kEventWait));
  fake.advance(6s);
  EXPECT_TRUE(testsupport::WaitFor([&] { return firstDone.load(); }, testsupport::kEventWaitMs, 1));
  {
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
}

TEST(SystemClock, IsTheDefaultAndSleepsForReal) {
  dvcommon::setClock(nullptr);
  const auto before = std::chrono::steady_clock::now();
  dvcommon::clock().sleepFor(5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
  EXPECT_EQ(dynamic_cast<dvcommon::FakeClock*>(&dvcommon::clock()), nullptr);
}

TEST(ClockTimer, FiresOncePerIntervalOfFakeTimeOnItsOwnThread) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  dvcommon::FakeClock fake;
  dvcommon::ScopedClock scoped(&fake);

  dvcommon::ClockTimer timer;
  int fired = 0;
  QObject::connect(&timer, &dvcommon::ClockTimer::timeout, [&] { ++fired; });
  timer.start(60000);
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, 0);
  fake.advance(59999ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, 0);
  fake.advance(1ms);
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, 1);
  // Advanced from another thread, over three intervals at once.
  std::thread([&] { fake.advance(180s); }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, 4);
  timer.stop();
  fake.advance(600s);
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, 4);

  // Single shot: once, then inactive.
  dvcommon::ClockTimer once;
  once.setSingleShot(true);
  int onceFired = 0;
  QObject::connect(&once, &dvcommon::ClockTimer::timeout, [&] { ++onceFired; });
  once.start(1000);
  fake.advance(5s);
  QCoreApplication::processEvents();
  EXPECT_EQ(onceFired, 1);
  EXPECT_FALSE(once.isActive());

  // A timer destroyed with a call pending gets no call.
  auto doomed = std::make_unique<dvcommon::ClockTimer>();
  int doomedFired = 0;
  QObject::connect(doomed.get(), &dvcommon::ClockTimer::timeout, [&] { ++doomedFired; });
  doomed->start(10);
  fake.advance(1s);
  doomed.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(doomedFired, 0);
}

TEST(OwnerOnlyFile, NewAndOwnFilesAreClosedToOthersAndOtherUsersFilesAreLeftAlone) {
  const mode_t savedMask = ::umask(0);  // the mode must not depend on the umask
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    bool exists;
    mode_t before;
    uid_t owner;  // 0: this user
    mode_t after;
    bool restricted;
  };
  const Case cases[] = {
      {"new.log", false, 0, 0, 0600, true},
      {"older.log", true, 0664, 0, 0600, true},
      {"private.log", true, 0600, 0, 0600, true},
      {"someone-elses.log", true, 0666, 4343, 0666, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // needs root to give a file away
    const std::string path = dir.path().toStdString() + "/" + c.name;
    if (c.exists) {
      const int made = ::open(path.c_str(), O_WRONLY | O_CREAT, c.before);
      ASSERT_GE(made, 0);
      if (c.owner != 0) {
        ASSERT_EQ(::fchown(made, c.owner, c.owner), 0);
      }
      ::close(made);
    }
    const int fd = dvcommon::openOwnerOnly(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dvcommon::restrictToOwner(fd), c.restricted);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
  ::umask(savedMask);
}

}  // namespace
