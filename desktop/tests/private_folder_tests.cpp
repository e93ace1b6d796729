// The desktop's private folder, which holds the single-instance lock and the
// member-information pages (app/SingleInstance.h, app/MemberInfoPage.h),
// without a runtime folder of the session: a folder or a link that another
// user put first at the place in /tmp that anyone may take turns neither the
// lock nor the page off; below the home folder, a folder that someone else
// can change is refused, with the reason. In this process, with HOME and
// XDG_RUNTIME_DIR of the test's own; the member page goes to a recorder
// instead of a browser. Registered twice: with the local code page UTF-8
// and GBK (a home folder named in it). Each run has a /tmp of its own where
// the machine allows one; else the runs share the machine's, one at a time.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include "app/MemberInfoPage.h"
#include "app/SingleInstance.h"
#include "desk_test_support.h"
#include "dvcommon/Clock.h"
#include "dvcommon/LocalCodePage.h"
#include "testsupport/mounts.h"
#include "testsupport/wait.h"

using namespace desk;

namespace {

// The place in /tmp is the same for every run of this program by this user
// on the machine (the plain run and its GBK variant, another clone's run),
// so each run takes a /tmp of its own, here before main() starts a thread.
// Where the machine allows none, the runs share its /tmp, and CTest runs them
// one at a time (their resource lock).
const bool kOwnTmp = testsupport::UsePrivateTmp().own;

// Another user, for the cases that root can set up.
constexpr uid_t kOtherUser = 65534;

QByteArray local(const QString& path) { return QFile::encodeName(path); }

struct stat statusOf(const QString& path) {
  struct stat st {};
  if (::lstat(local(path).constData(), &st) != 0) st.st_mode = 0;
  return st;
}

void makeFolder(const QString& path, mode_t mode, uid_t owner = ::geteuid()) {
  ASSERT_EQ(::mkdir(local(path).constData(), mode), 0) << path.toStdString();
  ASSERT_EQ(::chmod(local(path).constData(), mode), 0);
  if (owner != ::geteuid()) {
    ASSERT_EQ(::chown(local(path).constData(), owner, owner), 0);
  }
}

void makeLink(const QString& target, const QString& path) {
  ASSERT_EQ(::symlink(local(target).constData(), local(path).constData()), 0) << path.toStdString();
}

// The place in /tmp that any user may take first, /tmp/kelmora-<uid>. What
// was there before the test is kept aside and put back afterwards.
class TmpPlace {
 public:
  TmpPlace() : m_path(QStringLiteral("/tmp/kelmora-%1").arg(::geteuid())) {
    if (statusOf(m_path).st_mode != 0) {
      m_aside = m_path + QStringLiteral(".aside-%1").arg(::getpid());
      if (::rename(local(m_path).constData(), local(m_aside).constData()) != 0) {
        m_aside.clear();
        return;
      }
    }
    m_free = true;
  }
  ~TmpPlace() {
    if (!m_free) return;
    clear();
    if (!m_aside.isEmpty()) ::rename(local(m_aside).constData(), local(m_path).constData());
  }
  TmpPlace(const TmpPlace&) = delete;
  TmpPlace& operator=(const TmpPlace&) = delete;

  // Free for the test's traps.
  bool free() const { return m_free; }
  const QString& path() const { return m_path; }
  // Removes the test's trap (an empty folder or a link).
  void clear() {
    if (m_free && ::unlink(local(m_path).constData()) != 0) ::rmdir(local(m_path).constData());
  }

 private:
  QString m_path;
  QString m_aside;
  bool m_free = false;
};

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // File names in the local code page, as the desktop has them.
    dvcommon::installLocalCodePageInQt();
    if (!kOwnTmp) {
      std::printf("shares the machine's /tmp, no /tmp of its own: %s\n",
                  testsupport::UsePrivateTmp().why.c_str());
    }
    ASSERT_TRUE(m_place.free()) << m_place.path().toStdString() << " is taken";
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_browser, "open");
  }
  void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

  // The lock is taken in folder, a folder of this user closed to others, a
  // later start reaches the mark there, and a member page is written there.
  void expectLockAndPageIn(const QString& folder) {
    SingleInstance instance;
    EXPECT_EQ(instance.acquire(), SingleInstance::Lock::Acquired) << instance.unavailableReason();
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QString::fromLatin1(kInstanceLockName))));
    EXPECT_TRUE(instance.mark([] { return SingleInstance::Answer::Raised; }));
    EXPECT_TRUE(QFile::exists(QDir(folder).filePath(QString::fromLatin1(kInstanceMarkName))));
    // The later start asks from a thread of its own: the mark answers on
    // this one.
    std::future<SingleInstance::Answer> asked =
        std::async(std::launch::async, [] { return SingleInstance::askRunningInstance(); });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        testsupport::kEventWaitMs));
    EXPECT_EQ(asked.get(), SingleInstance::Answer::Raised);
    const struct stat st = statusOf(folder);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    m_browser.opened.clear();
    MemberInfoPages pages(nullptr);
    EXPECT_TRUE(pages.open(QStringLiteral("127.0.0.1"), QStringLiteral("m"), QStringLiteral("pw")));
    ASSERT_EQ(m_browser.opened.size(), 1);
    EXPECT_EQ(QFileInfo(m_browser.opened[0].toLocalFile()).path(), folder);
  }

  TmpPlace m_place;
  desktest::ScopedEnvironment m_noRuntime{"XDG_RUNTIME_DIR", std::nullopt};
  desktest::UrlRecorder m_browser;
};

// A trap at the place in /tmp, with no runtime folder or one that others
// may enter: the lock and the page go below the home folder.
TEST_F(PrivateFolderTest, ATrapInTmpTurnsNeitherTheLockNorTheMemberPageOff) {
  const struct {
    const char* trap;
    bool needsRoot;
    std::function<void(const QString& place, const QString& elsewhere)> make;
  } traps[] = {
      {"a folder of another user", true,
       [](const QString& place, const QString&) { makeFolder(place, 0700, kOtherUser); }},
      {"a link to a folder of another user", true,
       [](const QString& place, const QString& elsewhere) {
         makeFolder(elsewhere + "/theirs", 0700, kOtherUser);
         makeLink(elsewhere + "/theirs", place);
       }},
      {"a link to a folder of this user", false,
       [](const QString& place, const QString& elsewhere) { makeLink(elsewhere, place); }},
      {"a link to nowhere", false,
       [](const QString& place, const QString& elsewhere) {
         makeLink(elsewhere + "/none", place);
       }},
  };
  QTemporaryDir home;
  QTemporaryDir looseRuntime;
  ASSERT_TRUE(home.isValid() && looseRuntime.isValid());
  ::chmod(local(looseRuntime.path()).constData(), 0755);
  const desktest::ScopedEnvironment homeVariable("HOME", local(home.path()));
  for (const auto& t : traps) {
    if (t.needsRoot && ::geteuid() != 0) {
      std::printf("left out without root: %s\n", t.trap);
      continue;
    }
    for (const std::optional<QByteArray>& runtime :
         {std::optional<QByteArray>(), std::optional<QByteArray>(local(looseRuntime.path()))}) {
      SCOPED_TRACE(std::string(t.trap) + (runtime ? " with a loose runtime folder" : ""));
      const desktest::ScopedEnvironment runtimeVariable("XDG_RUNTIME_DIR", runtime);
      QTemporaryDir elsewhere;
      ASSERT_TRUE(elsewhere.isValid());
      t.make(m_place.path(), elsewhere.path());
      expectLockAndPageIn(home.filePath(QStringLiteral(".cache/kelmora")));
      m_place.clear();
    }
  }
}

// The folder below the home folder ($HOME/.cache/kelmora): taken when only
// this user can change it and the folders it is in, else refused with the
// folder that failed (no lock, no page).
TEST_F(PrivateFolderTest, BelowTheHomeFolderOnlyAFolderThatNobodyElseCanChangeIsTaken) {
  const struct {
    const char* what;
    bool needsRoot;
    std::function<void(const QString& home, const QString& elsewhere)> make;
    const char* refused;  // the folder named in the reason; null: taken
  } cases[] = {
      {"nothing made yet", false, [](const QString&, const QString&) {}, nullptr},
      {"its folder, which others may read", false,
       [](const QString& home, const QString&) {
         makeFolder(home + "/.cache", 0700);
         makeFolder(home + "/.cache/kelmora", 0755);
       },
       nullptr},
      {"a cache folder linked by the user elsewhere", false,
       [](const QString& home, const QString& elsewhere) { makeLink(elsewhere, home + "/.cache"); },
       nullptr},
      {"a home folder that others may write to", false,
       [](const QString& home, const QString&) { ::chmod(local(home).constData(), 0777); }, ""},
      {"a cache folder that others may write to", false,
       [](const QString& home, const QString&) { makeFolder(home + "/.cache", 0777); }, ".cache"},
      {"its folder, which others may write to", false,
       [](const QString& home, const QString&) {
         makeFolder(home + "/.cache", 0700);
         makeFolder(home + "/.cache/kelmora", 0777);
       },
       ".cache/kelmora"},
      {"its folder a link", false,
       [](const QString& home, const QString& elsewhere) {
         makeFolder(home + "/.cache", 0700);
         makeLink(elsewhere, home + "/.cache/kelmora");
       },
       ".cache/kelmora"},
      {"a home folder of another user, which others may only read", true,
       [](const QString& home, const QString&) {
         ASSERT_EQ(::chown(local(home).constData(), kOtherUser, kOtherUser), 0);
         ::chmod(local(home).constData(), 0755);
       },
       ""},
      {"a cache folder of another user, which others may only read", true,
       [](const QString& home, const QString&) { makeFolder(home + "/.cache", 0755, kOtherUser); },
       ".cache"},
      {"its folder another user's", true,
       [](const QString& home, const QString&) {
         makeFolder(home + "/.cache", 0700);
         makeFolder(home + "/.cache/kelmora", 0700, kOtherUser);
       },
       ".cache/kelmora"},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("left out without root: %s\n", c.what);
      continue;
    }
    SCOPED_TRACE(c.what);
    QTemporaryDir home;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(home.isValid() && elsewhere.isValid());
    const desktest::ScopedEnvironment homeVariable("HOME", local(home.path()));
    c.make(home.path(), elsewhere.path());
    if (!c.refused) {
      expectLockAndPageIn(home.filePath(QStringLiteral(".cache/kelmora")));
      continue;
    }
    SingleInstance instance;
    EXPECT_EQ(instance.acquire(), SingleInstance::Lock::Unavailable);
    EXPECT_EQ(
        instance.unavailableReason().rfind(
            QDir(home.path()).filePath(QString::fromLatin1(c.refused)).toStdString() + ": ", 0),
        0u)
        << instance.unavailableReason();
    m_browser.opened.clear();
    MemberInfoPages pages(nullptr);
    EXPECT_FALSE(
        pages.open(QStringLiteral("127.0.0.1"), QStringLiteral("m"), QStringLiteral("pw")));
    EXPECT_TRUE(m_browser.opened.isEmpty());
    ::chmod(local(home.path()).constData(), 0700);
  }
}

// A home folder whose name is in the local code page (with GBK, bytes that
// are no UTF-8): the lock, the mark and the page go below it, the browser
// gets the page's own address, and the page is gone after its time.
TEST_F(PrivateFolderTest, AHomeFolderNamedInTheLocalCodePageHoldsTheMarkAndLosesThePageInTime) {
  QTemporaryDir base;
  ASSERT_TRUE(base.isValid());
  const QString home = QDir(base.path()).filePath(QStringLiteral("张三的家"));
  ASSERT_EQ(::mkdir(local(home).constData(), 0700), 0);
  const desktest::ScopedEnvironment homeVariable("HOME", local(home));
  const QString folder = home + QStringLiteral("/.cache/kelmora");
  expectLockAndPageIn(folder);

  // The member pages in the folder, read by the file system's names.
  const auto pagesThere = [&] {
    int pages = 0;
    if (DIR* dir = ::opendir(local(folder).constData())) {
      while (const dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, "member-info-", 12) == 0) ++pages;
      ::closedir(dir);
    }
    return pages;
  };
  dvcommon::FakeClock clock;  // the time the page stays
  dvcommon::ScopedClock onIt(&clock);
  m_browser.opened.clear();
  MemberInfoPages pages(nullptr);
  ASSERT_TRUE(pages.open(QStringLiteral("127.0.0.1"), QStringLiteral("m"), QStringLiteral("pw")));
  ASSERT_EQ(m_browser.opened.size(), 1);
  EXPECT_TRUE(QFile::exists(m_browser.opened[0].toLocalFile()));
  EXPECT_EQ(pagesThere(), 1);
  clock.advance(MemberInfoPages::kKeepPage);
  EXPECT_TRUE(QTest::qWaitFor([&] { return pagesThere() == 0; }, testsupport::kEventWaitMs));
  EXPECT_TRUE(pages.pages().isEmpty());
}

}  // namespace
