// A host program of the library in a tree of its own: the SessionBlock found
// up the parent chain, the flag and notes files (also on a full disk), its
// file version and its log.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "rw_host_fixture.h"
#include "testsupport/mounts.h"

namespace {

using rwtest::exists;
using rwtest::readFile;

// Before any thread starts: the small disk of the full-disk rows stays in a
// mount namespace of this process's own (root only).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class HostFiles : public rwtest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    installHost();
  }
};

TEST_F(HostFiles, TheSignOnBlockIsFoundUpTheParentChain) {
  struct Case {
    bool twoLevels;
    int autoUpdate;
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.twoLevels ? "a grandchild of the holder" : "switch 0");
    Block block;
    block.twoLevels = c.twoLevels;
    block.autoUpdate = c.autoUpdate;
    auto host = startHost(&block);
    host->Send("block");
    EXPECT_EQ(host->WaitFor("@ block.found "), "1") << host->Output();
    EXPECT_EQ(host->WaitFor("@ block.reserved "), "");
    EXPECT_EQ(host->WaitFor("@ block.update "), standin_->address());
    EXPECT_EQ(host->WaitFor("@ block.user "), "uid-7");
    EXPECT_EQ(host->WaitFor("@ block.token "), block.token);
    EXPECT_EQ(host->WaitFor("@ block.flag "), std::to_string(c.autoUpdate));
    // The switch does not hide the server and the token.
    EXPECT_EQ(host->WaitFor("@ server.result "), "1");
    EXPECT_EQ(host->WaitFor("@ server.address "), standin_->address());
    EXPECT_EQ(host->WaitFor("@ server.token "), block.token);
    EXPECT_EQ(host->ExitCode(), 0);
  }

  // No block up the chain.
  auto alone = startHost(nullptr);
  alone->Send("block");
  EXPECT_EQ(alone->WaitFor("@ block.found "), "0");
  EXPECT_EQ(alone->WaitFor("@ server.result "), "0");
  EXPECT_EQ(alone->WaitFor("@ server.address "), "unset");
  EXPECT_NE(alone->Output().find("[ERROR] - updateIP is NULL"), std::string::npos)
      << alone->Output();
}

TEST_F(HostFiles, FlagAndNotesFilesHoldTheirBytesInTheLocalCodePage) {
  struct Case {
    const char* codePage;
    std::string header;
    std::string middle;  // "中" in the code page
  } cases[] = {
      {"UTF-8", "\xe6\x9b\xb4\xe6\x96\xb0\xe8\xaf\xb4\xe6\x98\x8e:", "\xe4\xb8\xad"},
      {"GBK", "\xb8\xfc\xd0\xc2\xcb\xb5\xc3\xf7\x3a", "\xd6\xd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    auto host = startHost(nullptr, {}, {std::string("KELMORA_CODEPAGE=") + c.codePage});
    EXPECT_EQ(host->Ask("flag A1", "@ flag "), "1 " + appsDir() + "/tmp_A1");
    EXPECT_EQ(host->Ask("notes " + hex("a\n\xe4\xb8\xad"
                                       "b"),
                        "@ notes "),
              "1 " + appsDir() + "/updateinfo");
    EXPECT_EQ(host->Ask("openapp A1", "@ openapp "), "0");
    EXPECT_EQ(host->Ask("openapp A2", "@ openapp "), "1");
    EXPECT_EQ(host->ExitCode(), 0);
    EXPECT_EQ(hex(readFile(appsDir() + "/tmp_A1")), hex("flag:0"));
    EXPECT_EQ(hex(readFile(appsDir() + "/updateinfo")),
              hex(c.header + "\r\na\r\n" + c.middle + "b"));
  }
}

// A bind mount of a folder at another place, for as long as the object lives.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& to) : m_to(to) {
    m_ok = ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (m_ok) ::umount2(m_to.c_str(), MNT_DETACH);
  }
  bool ok() const { return m_ok; }

 private:
  std::string m_to;
  bool m_ok = false;
};

// The folder of the flag and notes files full (a small disk over it; the
// product folder with the host stays on the machine's disk, bound into it):
// the notes, 6,090 bytes on disk, and the flag are reported as not written
// and logged; no cut notes file is left for the updater to show, and an
// empty flag still marks the app's update as pending. With room the notes
// go in whole.
TEST_F(HostFiles, OnAFullDiskTheNotesAndTheFlagAreReportedAndNoCutNotesAreLeft) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  const std::string kept = tree().folder("product");
  BindMount product(productDir(), kept);
  ASSERT_TRUE(product.ok());
  testsupport::SmallDisk disk(appsDir(), 64 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.why();
  ASSERT_EQ(::mkdir(productDir().c_str(), 0755), 0);
  BindMount back(kept, productDir());
  ASSERT_TRUE(back.ok());

  std::string notes;
  while (notes.size() < 4060) notes += "a\n";
  const std::string header = "\xe6\x9b\xb4\xe6\x96\xb0\xe8\xaf\xb4\xe6\x98\x8e:";
  std::string whole = header + "\r\n";
  for (char c : notes) whole += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string notesFile = appsDir() + "/updateinfo";
  const std::string flagFile = appsDir() + "/tmp_A1";
  struct Row {
    const char* what;
    std::size_t room;
    std::string command, answer;  // to the host, and its answer
    std::string logged;           // the log line; empty: none
    std::string held;             // the notes file; "<none>" when there is none
  } rows[] = {
      {"notes, room for 4 KiB", 4096, "notes " + hex(notes), "0 " + notesFile,
       "writeUpdateInfo error, filePath : " + notesFile, "<none>"},
      {"the flag, no room", 0, "flag A1", "0 " + flagFile,
       "writeFlagStatus error, filePath : " + flagFile, "<none>"},
      {"notes, room", 64 * 1024, "notes " + hex(notes), "1 " + notesFile, "", whole},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(disk.Resize(64 * 1024));
    ASSERT_TRUE(disk.LeaveRoom(row.room));
    auto host = startHost(nullptr, {}, {"KELMORA_CODEPAGE=UTF-8"});
    const std::string command = row.command.substr(0, row.command.find(' '));
    EXPECT_EQ(host->Ask(row.command, "@ " + command + " "), row.answer);
    EXPECT_EQ(host->Ask("openapp A1", "@ openapp "), exists(flagFile) ? "0" : "1");
    EXPECT_EQ(host->ExitCode(), 0);
    const std::string log = readFile(hostDir() + "/releasewatch.log");
    if (!row.logged.empty()) {
      EXPECT_NE(log.find("[ERROR] - " + row.logged + "\n"), std::string::npos) << log;
    }
    const std::string held = exists(notesFile) ? readFile(notesFile) : "<none>";
    EXPECT_TRUE(held == row.held) << "the notes file holds " << held.size() << " bytes, not "
                                  << row.held.size();
    std::vector<std::string> part;
    for (const auto& entry : rwtest::fs::directory_iterator(appsDir()))
      if (entry.path().filename().string().find(".part-") != std::string::npos)
        part.push_back(entry.path().string());
    EXPECT_TRUE(part.empty()) << part.front();
  }
  // The flag that could not be written is there, empty: the app waits.
  EXPECT_TRUE(exists(flagFile));
  EXPECT_EQ(readFile(flagFile), "");
}

TEST_F(HostFiles, TheHostVersionIsTheStampOfTheHostProgram) {
  auto host = startHost(nullptr);
  EXPECT_EQ(host->Ask("version", "@ version "), KELMORA_PROJECT_FILE_VERSION);
  EXPECT_EQ(host->ExitCode(), 0);
  installHost("1.0.0.5");
  host = startHost(nullptr);
  EXPECT_EQ(host->Ask("version", "@ version "), "1.0.0.5");
}

// ---- the log ----------------------------------------------------------------

const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(ERROR|INFO)\] - .*)");

TEST_F(HostFiles, TheLogLiesBesideTheHostProgramWithItsThresholdFromTheMarker) {
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "with a debug marker" : "without marker");
    const std::string elsewhere = tree().folder(marker ? "cwd-marker" : "cwd-plain");
    if (marker) rwtest::writeFile(elsewhere + "/debug", "");
    auto host = startHost(nullptr, {}, {}, elsewhere);
    host->Ask("log error first line", "@ logged");
    host->Ask("log info second line", "@ logged");
    EXPECT_EQ(host->Ask("logger", "@ logger.file "), hostDir() + "/releasewatch.log");
    EXPECT_EQ(host->WaitFor("@ logger.threshold "), marker ? "700" : "600");
    EXPECT_EQ(host->ExitCode(), 0);
    EXPECT_FALSE(exists(elsewhere + "/releasewatch.log"));
  }
  const std::string log = readFile(hostDir() + "/releasewatch.log");
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    ++count;
  }
  EXPECT_EQ(count, 4);  // appended by the second run
  EXPECT_NE(log.find("[ERROR] - first line\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] - second line\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((hostDir() + "/releasewatch.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostFiles, TheLogRollsOverIntoFiveBackups) {
  auto host = startHost(nullptr);
  host->Ask("logsize 400", "@ logsize");
  for (int i = 0; i < 80; ++i)
    host->Ask("log info line " + std::to_string(i) + " of the roll-over test", "@ logged");
  EXPECT_EQ(host->ExitCode(), 0);
  const std::string log = hostDir() + "/releasewatch.log";
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(exists(log + "." + std::to_string(i))) << i;
  EXPECT_FALSE(exists(log + ".6"));
  EXPECT_NE(readFile(log).find("line 79 of"), std::string::npos);
  EXPECT_EQ(readFile(log + ".5").find("line 0 of"), std::string::npos);  // the oldest is gone
}

TEST_F(HostFiles, HubClientLinesAndOursStayInTheirOwnFiles) {
  auto host = startHost(nullptr);
  host->Ask("hublog hub-only line", "@ hublogged");
  host->Ask("log info release-watch-only line", "@ logged");
  EXPECT_EQ(host->ExitCode(), 0);
  const std::string ours = readFile(hostDir() + "/releasewatch.log");
  const std::string hub = readFile(productDir() + "/hubclient.log");
  EXPECT_NE(ours.find("release-watch-only line"), std::string::npos);
  EXPECT_EQ(ours.find("hub-only line"), std::string::npos);
  EXPECT_NE(hub.find("hub-only line"), std::string::npos);
  EXPECT_EQ(hub.find("release-watch-only line"), std::string::npos);
}

TEST_F(HostFiles, NoLogFileUntilSomethingIsLoggedAndAnUnwritableOneIsNoError) {
  auto host = startHost(nullptr);
  host->Ask("version", "@ version");
  host->Ask("openapp A3", "@ openapp");  // logs: the flag file does not exist
  EXPECT_EQ(host->ExitCode(), 0);
  EXPECT_TRUE(exists(hostDir() + "/releasewatch.log"));
  ::unlink((hostDir() + "/releasewatch.log").c_str());
  host = startHost(nullptr);
  host->Ask("version", "@ version");
  EXPECT_EQ(host->ExitCode(), 0);
  EXPECT_FALSE(exists(hostDir() + "/releasewatch.log"));

  // A log file that cannot be opened (a folder in its place, which even root
  // cannot write as a file) loses its lines; the host goes on.
  tree().folder("Apps/KelmoraNet/bin/releasewatch.log");
  host = startHost(nullptr);
  host->Ask("log error lost line", "@ logged");
  EXPECT_EQ(host->Ask("version", "@ version "), KELMORA_PROJECT_FILE_VERSION);
  EXPECT_EQ(host->ExitCode(), 0);
}

TEST_F(HostFiles, TheUpdaterLogsToUpdateLogInItsCurrentFolder) {
  auto host = startHost(nullptr, {"--updater-log"});
  host->Ask("log error updater line", "@ logged");
  EXPECT_EQ(host->Ask("logger", "@ logger.file "), productDir() + "/update.log");
  EXPECT_EQ(host->ExitCode(), 0);
  EXPECT_NE(readFile(productDir() + "/update.log").find("[ERROR] - updater line"),
            std::string::npos);
  EXPECT_FALSE(exists(hostDir() + "/releasewatch.log"));
}

}  // namespace
