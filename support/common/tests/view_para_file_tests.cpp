// The view-parameter file: classification, the model, saving and loading;
// and the writer beside a file's name that its saves go through
// (dvcommon/FileBeside.h): who can open its part, and its copy in place.
#include <gtest/gtest.h>

#include "dvcommon/DvGViewParaFile.h"
#include "dvcommon/FileBeside.h"
#include "dvcommon/LocalCodePage.h"
#include "testsupport/mounts.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Before main() starts a thread: the small disks below are mounts of this
// process's own (testsupport/mounts.h).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

IMAGE_TYPE_INFO info(int type, const std::string& sensor = std::string()) {
  IMAGE_TYPE_INFO i;
  i.imageType = type;
  i.sensor = dvcommon::utf8ToLocal(sensor);
  return i;
}

class ViewParaFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
  std::string path(const char* name) const { return tmp_.path().toStdString() + "/" + name; }
  // Saves a model and returns the file's text.
  std::string saved(CDvGViewParaFile& model) const {
    const std::string file = path("saved.txt");
    EXPECT_TRUE(model.save2File(file.c_str()));
    return readFile(file);
  }
  QTemporaryDir tmp_;
};

TEST_F(ViewParaFileTest, ClassifiesBySuffixAndImageType) {
  struct Case {
    int type;
    const char* path;
    int kind;
  };
  const Case cases[] = {
      {1, "/d/a.tif", 6},  {1, "/d/A.TIF", 6},  {1, "/d/a.jpg", 6},
      {1, "/d/a.jp", 6},  // part of "*.jpg"
      {1, "/d/a.sup", -1}, {1, "/d/noext", -1}, {1, "/d.v/noext", -1},
      {2, "/d/a.xml", 7},  {2, "/d/a.raw", 7},  {2, "/d/a.jpg", -1},
      {3, "/d/a.sup", 8},  {3, "/d/a.tif", -1}, {4, "/d/a.tif", -1},
      {0, "/d/a.tif", -1},
  };
  for (const Case& c : cases) {
    CDvGViewParaFile model(info(c.type));
    EXPECT_EQ(model.isCanShow(c.path), c.kind) << c.type << " " << c.path;
  }
  CDvGViewParaFile plain;
  EXPECT_EQ(plain.isCanShow("/d/a.tif"), -1);
  EXPECT_EQ(plain.isCanShow(nullptr), -1);
  EXPECT_FALSE(plain.addViewFile("/d/a.tif"));
  EXPECT_TRUE(plain.addViewFile("/d/control.gcd", true));  // only as ground control
  EXPECT_FALSE(plain.delViewFile("/d/a.tif"));
  EXPECT_EQ(saved(plain), "GeoSysGcd\n/d/control.gcd\n\n");
}

TEST_F(ViewParaFileTest, AddsOncePerPathKeepingItsCase) {
  CDvGViewParaFile model(info(1));
  EXPECT_TRUE(model.addViewFile("/Data/IMG_01.TIF"));
  EXPECT_TRUE(model.addViewFile("/data/img_01.tif"));  // already listed, compared without case
  EXPECT_TRUE(model.addViewFile("/data/img_02.jpg"));
  EXPECT_FALSE(model.addViewFile("/data/notes.doc"));
  EXPECT_EQ(saved(model), "AeroPhoto\n/Data/IMG_01.TIF\n/data/img_02.jpg\n\n");

  EXPECT_TRUE(model.delViewFile("/DATA/img_01.tif"));
  EXPECT_TRUE(model.delViewFile("/data/never-added.tif"));  // not listed: still true
  EXPECT_FALSE(model.delViewFile("/data/notes.doc"));
  EXPECT_EQ(saved(model), "AeroPhoto\n/data/img_02.jpg\n\n");

  CDvGViewParaFile empty(info(1));
  EXPECT_EQ(saved(empty), "");
}

TEST_F(ViewParaFileTest, APathWithALineBreakIsRefused) {
  // Saved as it is, such a path would load back as several paths, the
  // later ones in a section of the caller's choosing.
  const char* paths[] = {"/data/a.tif\nDEM\n/data/b.tif", "/data/a.tif\r\nIMG\r\n/x.tif",
                         "/data/a\rb.tif", "/data/gcp\n.tif"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    CDvGViewParaFile model(info(1));
    ASSERT_TRUE(model.addViewFile("/data/kept.tif"));
    EXPECT_FALSE(model.addViewFile(p));
    EXPECT_FALSE(model.addViewFile(p, true));  // as the ground-control file neither
    EXPECT_EQ(saved(model), "AeroPhoto\n/data/kept.tif\n\n");
  }
}

TEST_F(ViewParaFileTest, SatelliteImagesGoUnderTheirSensorsShortName) {
  CDvGViewParaFile th(info(2, "天绘一号"));
  ASSERT_TRUE(th.addViewFile("/sat/th_1.tif"));
  ASSERT_TRUE(th.addViewFile("/sat/th_1.xml"));
  EXPECT_EQ(saved(th), "SatPhoto [SensorType = TH]\n/sat/th_1.tif\n/sat/th_1.xml\n\n");

  CDvGViewParaFile z3(info(2, "资源三号"));
  ASSERT_TRUE(z3.addViewFile("/sat/z3.txt"));
  EXPECT_EQ(saved(z3), "SatPhoto [SensorType = Z3]\n/sat/z3.txt\n\n");

  CDvGViewParaFile other(info(2, "高分二号"));
  ASSERT_TRUE(other.addViewFile("/sat/gf.km"));
  EXPECT_EQ(saved(other),
            dvcommon::utf8ToLocal("SatPhoto [SensorType = 高分二号]\n/sat/gf.km\n\n"));
}

TEST_F(ViewParaFileTest, SaveAndLoadRoundTripWithSectionsAndSensors) {
  const std::string text =
      "GeoSysGcd\n/job/control.gcd\n\n"
      "IMG\n/job/dom.tif\n/job/dom 2.tif\n\n"
      "DEM\n/job/dem.tif\n\n"
      "DLG\n/job/roads.dxf\n\n"
      "PtCloud\n/job/cloud.las\n\n"
      "AeroPhoto\n/job/aero/1.tif\n\n"
      "AdsPhoto\n/job/ads/1.sup\n\n"
      "SatPhoto [SensorType = TH]\n/job/th.tif\n\n"
      "SatPhoto [SensorType = Z3]\n/job/z3.tif\n/job/" +
      dvcommon::utf8ToLocal("卫星") + ".tif\n\n";
  writeFile(path("in.txt"), text);
  CDvGViewParaFile model(info(2, "TH"));
  ASSERT_TRUE(model.load4File(path("in.txt").c_str()));
  EXPECT_EQ(saved(model), text);

  // What is loaded can be extended under the model's own sensor.
  ASSERT_TRUE(model.addViewFile("/job/th2.tif"));
  EXPECT_NE(saved(model).find("SatPhoto [SensorType = TH]\n/job/th.tif\n/job/th2.tif\n\n"),
            std::string::npos);

  // Loading replaces everything.
  writeFile(path("small.txt"), "DEM\n/other/dem.tif\n");
  ASSERT_TRUE(model.load4File(path("small.txt").c_str()));
  EXPECT_EQ(saved(model), "DEM\n/other/dem.tif\n\n");
  EXPECT_FALSE(model.load4File(path("missing.txt").c_str()));
  EXPECT_EQ(saved(model), "");
}

TEST_F(ViewParaFileTest, LoadToleratesOddInput) {
  const std::string longPath = "/deep/" + std::string(3000, 'p') + ".tif";
  const std::string longSensor(200, 'S');
  const std::string text =
      "stray line before any section\r\n"
      "img\r\n"                  // any letter case, Windows line ends
      "  /job/indented.tif\r\n"  // kept whole, as read
      "\r\n"
      "   \t\n"  // blank: skipped
      "IMG\n" +
      longPath +
      "\n"                                  // long lines are read whole
      "SatPhoto\n/dropped/no-sensor.tif\n"  // no sensor: no current list
      "SatPhoto [SensorType = " +
      longSensor +
      "]\n/job/long-sensor.tif\n"
      "SATPHOTO   [SensorType=X Y]\n/job/xy.tif\n"
      "GeoSysGcd\n\n/job/c.gcd\n/job/after-gcd.tif\n";
  writeFile(path("odd.txt"), text);
  CDvGViewParaFile model(info(1));
  ASSERT_TRUE(model.load4File(path("odd.txt").c_str()));
  EXPECT_EQ(saved(model),
            "GeoSysGcd\n/job/c.gcd\n\n"
            "IMG\n  /job/indented.tif\n" +
                longPath +
                "\n\n"
                "SatPhoto [SensorType = " +
                longSensor +
                "]\n/job/long-sensor.tif\n\n"
                "SatPhoto [SensorType = X Y]\n/job/xy.tif\n\n");
}

TEST_F(ViewParaFileTest, CopiesShareOneModelAndFreeItOnce) {
  auto* original = new CDvGViewParaFile(info(1));
  CDvGViewParaFile copy(*original);
  CDvGViewParaFile assigned;
  assigned = *original;
  assigned = assigned;  // self-assignment keeps the model
  ASSERT_TRUE(original->addViewFile("/a/1.tif"));
  delete original;  // the copies still hold the model
  EXPECT_TRUE(copy.addViewFile("/a/2.tif"));
  EXPECT_EQ(saved(assigned), "AeroPhoto\n/a/1.tif\n/a/2.tif\n\n");
  copy.removeParaFile(path("saved.txt").c_str());  // has no effect
  EXPECT_EQ(readFile(path("saved.txt")), "AeroPhoto\n/a/1.tif\n/a/2.tif\n\n");
}

// Saves onto a full disk: a small tmpfs over the file's folder (root only),
// with a given room left. Each row: the room, the save, its result, what the
// file holds then, and the same save once room has come back. A save that
// fails keeps the file that was there, whole; nothing written beside it
// stays; a link at the path leads to the file that is replaced. A file of
// the small disk bound over a name elsewhere is written over in place, the
// part beside the name on a disk with room: the copy's first bytes, those
// past the old file's end, find no room.
TEST_F(ViewParaFileTest, ASaveOnAFullDiskKeepsTheFileThatWasThere) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  // A good file of a few kilobytes, and a longer list to save over it.
  CDvGViewParaFile shorter(info(1)), longer(info(1));
  for (int i = 0; i < 440; ++i) {
    const std::string p = "/job/aero/photograph-" + std::to_string(i) + ".tif";
    if (i < 220) {
      ASSERT_TRUE(shorter.addViewFile(p.c_str()));
    }
    ASSERT_TRUE(longer.addViewFile(p.c_str()));
  }
  const std::string good = saved(shorter), wanted = saved(longer);
  ASSERT_GT(good.size(), 6000u);
  ASSERT_GT(wanted.size(), good.size() + 4096);

  struct Row {
    const char* name;
    bool goodFile;     // a good file (mode 0640) is there before
    bool throughLink;  // the path is a link to the file
    size_t room;
    bool bound = false;  // the path, outside the disk, has the file bound over it
  };
  const std::vector<Row> rows = {
      {"a good file, a longer list than the room", true, false, 4096},
      {"no file, a full disk", false, false, 0},
      {"a good file behind a link, a longer list than the room", true, true, 4096},
      {"a good file bound over a name elsewhere, a longer list than the room", true, false, 4096,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = path(row.name);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    testsupport::SmallDisk disk(folder, 1 << 20);
    ASSERT_TRUE(disk.ok()) << disk.why();
    const std::string file = folder + "/view.txt";
    const std::string elsewhere = folder + "-name";
    const std::string target = row.throughLink ? folder + "/link"
                               : row.bound     ? elsewhere + "/view.txt"
                                               : file;
    if (row.goodFile) {  // another user's, of a group of theirs
      writeFile(file, good);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      ASSERT_EQ(::chown(file.c_str(), 4201, 4300), 0);
    }
    if (row.throughLink) {
      ASSERT_EQ(::symlink("view.txt", target.c_str()), 0);
    }
    if (row.bound) {
      ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
      writeFile(target, "");
      ASSERT_EQ(::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
          << std::strerror(errno);
    }
    struct Unbind {
      std::string target;
      ~Unbind() {
        if (!target.empty()) ::umount2(target.c_str(), MNT_DETACH);
      }
    } unbind{row.bound ? target : std::string()};
    ASSERT_TRUE(disk.LeaveRoom(row.room));
    // Nothing written beside the file (".view.txt.part-XXXXXX") may stay.
    auto partFiles = [&] {
      QStringList parts;
      for (const std::string& place : {folder, elsewhere}) {
        parts << QDir(QString::fromStdString(place))
                     .entryList(QStringList{"*.part-*"}, QDir::Files | QDir::Hidden);
      }
      return parts;
    };

    EXPECT_FALSE(longer.save2File(target.c_str()));
    if (row.goodFile) {
      EXPECT_EQ(readFile(file), good) << "the good file was not kept";
    } else {
      EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file)));
    }
    EXPECT_EQ(partFiles(), QStringList());

    ASSERT_TRUE(disk.Resize(1 << 20));
    EXPECT_TRUE(longer.save2File(target.c_str()));
    EXPECT_EQ(readFile(file), wanted);
    EXPECT_EQ(partFiles(), QStringList());
    if (row.throughLink) {
      EXPECT_TRUE(QFileInfo(QString::fromStdString(target)).isSymLink());
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (row.goodFile) {
      EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file lost its permissions";
      EXPECT_EQ(st.st_uid, 4201u) << "the file lost its owner";
      EXPECT_EQ(st.st_gid, 4300u) << "the file lost its group";
    }
  }
}

// A user of the machine for a forked child: its user, its group and its
// further groups.
struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Runs work in a forked child of this process as user; what the child
// returns, or why it could not become the user.
template <typename Work>
testsupport::ChildAnswer asUser(const User& user, Work work) {
  return testsupport::AnswerOfChild([&]() -> std::string {
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
        ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      return std::string("could not become the user: ") + std::strerror(errno);
    return work();
  });
}

// The parts written beside a file (".<name>.part-XXXXXX") in folder.
QStringList partsIn(const std::string& folder) {
  return QDir(QString::fromStdString(folder))
      .entryList(QStringList{"*.part-*"}, QDir::Files | QDir::Hidden | QDir::System);
}

// Saves over a file of a folder that several users share, as a user who is
// not root (root only: each save runs in a forked child that takes the
// user's ids with setgroups and setresuid; the ids are those of no account
// of the machine, which a file may have all the same). Each row: the folder
// and the file there (owner, group and mode), the user who saves, and what
// holds then: whether the save went through, the file's owner, group and
// mode, whether it was written over in place (its inode stays), and that
// its old owner, as a user of its own, can still open it to read and write.
// Nothing is left beside the name.
TEST_F(ViewParaFileTest, ASaveOverAFileOfOthersKeepsEveryonesAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the users are made with setresuid, which takes root";
  CDvGViewParaFile model(info(1));
  ASSERT_TRUE(model.addViewFile("/job/aero/1.tif"));
  const std::string wanted = saved(model);
  // The rows' folders lie below this one, which every user may pass.
  ASSERT_EQ(::chmod(tmp_.path().toStdString().c_str(), 0711), 0);

  constexpr uid_t kAlice = 4201, kBob = 4202, kCarol = 4203;
  constexpr gid_t kTeam = 4300, kAlicesGroup = 4301, kBobsGroup = 4302, kCarolsGroup = 4303;
  const User root{0, 0, {}};
  const User alice{kAlice, kAlicesGroup, {kTeam}};
  const User bob{kBob, kBobsGroup, {kTeam}};
  const User bobWithoutTeam{kBob, kBobsGroup, {}};
  const User carol{kCarol, kCarolsGroup, {}};
  struct Owners {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  struct Row {
    const char* name;
    Owners folder, file;
    User writer;
    bool saved;
    Owners after;
    bool inPlace;
    User oldOwner;
    bool bound = false;  // the file is a mount point: another file bound over it
  };
  std::vector<Row> rows = {
      {"alice's file of their group, saved by bob",
       {0, kTeam, 0770},
       {kAlice, kTeam, 0660},
       bob,
       true,
       {kAlice, kTeam, 0660},
       true,
       alice},
      {"the same in a folder that passes its group on",
       {0, kTeam, 02770},
       {kAlice, kTeam, 0660},
       bob,
       true,
       {kAlice, kTeam, 0660},
       true,
       alice},
      {"alice's file open to all, saved by bob",
       {0, kTeam, 0770},
       {kAlice, kTeam, 0666},
       bob,
       true,
       {kBob, kTeam, 0666},
       false,
       alice},
      {"bob's file of a group he left",
       {0, 0, 0777},
       {kBob, kTeam, 0660},
       bobWithoutTeam,
       true,
       {kBob, kTeam, 0660},
       true,
       alice},
      {"alice's file that bob may only read",
       {0, kTeam, 0770},
       {kAlice, kTeam, 0640},
       bob,
       false,
       {kAlice, kTeam, 0640},
       true,
       alice},
      {"alice's file, saved by root",
       {0, kTeam, 0770},
       {kAlice, kTeam, 0640},
       root,
       true,
       {kAlice, kTeam, 0640},
       false,
       alice},
      {"bob's file in a folder he cannot write",
       {0, 0, 0755},
       {kBob, kBobsGroup, 0644},
       bobWithoutTeam,
       true,
       {kBob, kBobsGroup, 0644},
       true,
       bobWithoutTeam},
      {"alice's file in a folder their group cannot write",
       {0, kTeam, 0750},
       {kAlice, kTeam, 0660},
       bob,
       true,
       {kAlice, kTeam, 0660},
       true,
       alice},
      {"alice's file open to all in a sticky folder, saved by carol",
       {0, 0, 01777},
       {kAlice, kAlicesGroup, 0666},
       carol,
       true,
       {kAlice, kAlicesGroup, 0666},
       true,
       alice},
      {"alice's file bound over the name, saved by root",
       {0, kTeam, 0770},
       {kAlice, kTeam, 0660},
       root,
       true,
       {kAlice, kTeam, 0660},
       true,
       alice,
       true},
  };
  // An owner whose group gives it what its own bits did: a user that the
  // machine knows (its user database says who is in a group), in its own
  // group.
  bool known = false;
  while (const passwd* user = ::getpwent()) {
    if (user->pw_uid == 0 || user->pw_gid == 0 || user->pw_uid >= 65534) continue;
    rows.push_back({"a known user's file of its group, saved by bob of that group",
                    {0, user->pw_gid, 0770},
                    {user->pw_uid, user->pw_gid, 0660},
                    User{kBob, kBobsGroup, {user->pw_gid}},
                    true,
                    {kBob, user->pw_gid, 0660},
                    false,
                    User{user->pw_uid, user->pw_gid, {}}});
    known = true;
    break;
  }
  ::endpwent();
  if (!known) std::fprintf(stderr, "no row of a known user's file: the machine has none\n");

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.bound && !kOwnMounts) {
      std::fprintf(stderr, "row \"%s\" left out: %s\n", row.name,
                   testsupport::UsePrivateMounts().why.c_str());
      continue;
    }
    const std::string folder = path(row.name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), row.folder.uid, row.folder.gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.folder.mode), 0);
    const std::string file = folder + "/view.txt";
    // A bound file: the file itself lies beside the name, bound over it.
    const std::string held = row.bound ? folder + "/bound.txt" : file;
    writeFile(held, "good");
    ASSERT_EQ(::chown(held.c_str(), row.file.uid, row.file.gid), 0);
    ASSERT_EQ(::chmod(held.c_str(), row.file.mode), 0);
    if (row.bound) {
      writeFile(file, "");
      ASSERT_EQ(::mount(held.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0)
          << std::strerror(errno);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    const testsupport::ChildAnswer answer = asUser(row.writer, [&] {
      return std::string(model.save2File(file.c_str()) ? "saved" : "refused");
    });
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, row.saved ? "saved" : "refused");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, row.after.uid);
    EXPECT_EQ(after.st_gid, row.after.gid);
    EXPECT_EQ(after.st_mode & 07777, row.after.mode);
    EXPECT_EQ(after.st_ino == before.st_ino, row.inPlace) << "written in place";
    EXPECT_EQ(readFile(file), row.saved ? wanted : "good");
    EXPECT_EQ(partsIn(folder), QStringList());
    const testsupport::ChildAnswer opened = asUser(row.oldOwner, [&] {
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return std::string(std::strerror(errno));
      ::close(fd);
      return std::string("opened");
    });
    EXPECT_EQ(opened.text, "opened") << "the old owner lost its file";
    if (row.bound) {
      ASSERT_EQ(::umount2(file.c_str(), MNT_DETACH), 0);
      EXPECT_EQ(readFile(held), wanted) << "the bound file was not written";
    }
  }
}

// The access ACL of path as text ("user::rw-,user:4201:rw-,..."); empty
// for a file that has none beyond its mode.
std::string accessAcl(const std::string& path) {
  char bytes[1024];
  const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", bytes, sizeof bytes);
  if (n < 0) return errno == ENODATA ? std::string() : std::string("unread ACL");
  std::string text;
  for (size_t at = sizeof(posix_acl_xattr_header);
       at + sizeof(posix_acl_xattr_entry) <= static_cast<size_t>(n);
       at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry;
    std::memcpy(&entry, bytes + at, sizeof entry);
    const char* tag = entry.e_tag == ACL_USER_OBJ || entry.e_tag == ACL_USER     ? "user:"
                      : entry.e_tag == ACL_GROUP_OBJ || entry.e_tag == ACL_GROUP ? "group:"
                      : entry.e_tag == ACL_MASK                                  ? "mask:"
                                                                                 : "other:";
    const bool named = entry.e_tag == ACL_USER || entry.e_tag == ACL_GROUP;
    text += (text.empty() ? "" : ",") + std::string(tag) +
            (named ? std::to_string(entry.e_id) : std::string()) + ":" +
            ((entry.e_perm & ACL_READ) ? "r" : "-") + ((entry.e_perm & ACL_WRITE) ? "w" : "-") +
            ((entry.e_perm & ACL_EXECUTE) ? "x" : "-");
  }
  return text;
}

// Gives folder the default ACL acl, written as accessAcl() writes one
// ("user::rw-,user:4201:rw-,group::---,mask::rw-,other::---"), its entries
// in the kernel's order. 0 or errno.
int giveDefaultAcl(const std::string& folder, const std::string& acl) {
  std::vector<char> bytes(sizeof(posix_acl_xattr_header));
  const posix_acl_xattr_header header{POSIX_ACL_XATTR_VERSION};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::istringstream entries(acl);
  for (std::string text; std::getline(entries, text, ',');) {
    // "tag:id:rwx", the id only where the entry names a user or group.
    const size_t first = text.find(':'), last = text.rfind(':');
    const std::string tag = text.substr(0, first), id = text.substr(first + 1, last - first - 1);
    const std::string perm = text.substr(last + 1) + "---";
    posix_acl_xattr_entry entry{};
    entry.e_tag = tag == "user"    ? (id.empty() ? ACL_USER_OBJ : ACL_USER)
                  : tag == "group" ? (id.empty() ? ACL_GROUP_OBJ : ACL_GROUP)
                  : tag == "mask"  ? ACL_MASK
                                   : ACL_OTHER;
    entry.e_perm = (perm[0] == 'r' ? ACL_READ : 0) | (perm[1] == 'w' ? ACL_WRITE : 0) |
                   (perm[2] == 'x' ? ACL_EXECUTE : 0);
    entry.e_id = id.empty() ? static_cast<__u32>(ACL_UNDEFINED_ID) : std::stoul(id);
    const char* const raw = reinterpret_cast<const char*>(&entry);
    bytes.insert(bytes.end(), raw, raw + sizeof entry);
  }
  return ::setxattr(folder.c_str(), "system.posix_acl_default", bytes.data(), bytes.size(), 0) == 0
             ? 0
             : errno;
}

// Answers the system call nr of this process with action (a seccomp
// filter: for a forked child): SECCOMP_RET_ERRNO and an errno value to fail
// it, SECCOMP_RET_TRAP to raise SIGSYS instead. False where the filter
// cannot be installed.
bool filterSystemCall(int nr, __u32 action) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Who can open what a writer writes: its part is the writing user's alone
// (0600, less where the folder's default ACL gives its owner less) while it
// is written, whatever the umask and the folder's default ACL, and takes
// its mode only at the commit, just before it is at the name: setMode()'s,
// else the replaced file's, else what open() with 0666 gives a new file in
// the folder (in a folder with a default ACL, the ACL's, the umask not
// applied; 0600 where that ACL cannot be read). Each row runs in a forked
// child of its own umask, which also holds the seccomp filter of a row whose
// folder's ACL cannot be read: the umask, the file that stands at the name
// (its mode, none), the mode set, the folder's default ACL (a team's: user
// 4201 may read and write, others nothing; or none), and the modes of the
// file after the commit and of the part while written, with the file's
// ACL. A file at a new name without a mode set is as open() with 0666 makes
// one beside it, unless the folder's ACL cannot be read; in a folder with
// an ACL, user 4201 opens it as its mask lets it where the ACL names that
// user, and another user as others' entry does (root only: the users are
// made with setresuid).
TEST_F(ViewParaFileTest, APartIsTheWritersAloneUntilItIsAtItsName) {
  constexpr int kNone = -1;
  constexpr uid_t kTeamMate = 4201, kStranger = 4202;
  const char* const kTeamAcl = "user::rw-,user:4201:rw-,group::---,mask::rw-,other::---";
  struct Row {
    const char* name;
    mode_t umask;
    int oldMode, setMode;
    mode_t file;                  // after the commit
    const char* defaultAcl = "";  // the folder's
    const char* acl = "";         // the file's after the commit
    mode_t part = 0600;           // while written
    bool aclUnread = false;       // fgetxattr fails (EIO)
  };
  const std::vector<Row> rows = {
      {"a new name, umask 022, setMode(0600)", 022, kNone, 0600, 0600},
      {"a new name, umask 022", 022, kNone, kNone, 0644},
      {"a new name, umask 077", 077, kNone, kNone, 0600},
      {"a new name, umask 002, setMode(0604)", 002, kNone, 0604, 0604},
      {"a file of mode 0664 replaced, umask 022", 022, 0664, kNone, 0664},
      {"a file of mode 0644 replaced, setMode(0600)", 022, 0644, 0600, 0600},
      {"a new name in a folder with a default ACL, umask 022", 022, kNone, kNone, 0660, kTeamAcl,
       "user::rw-,user:4201:rw-,group::---,mask::rw-,other::---"},
      {"a new name in a folder with a default ACL, umask 077", 077, kNone, kNone, 0660, kTeamAcl,
       "user::rw-,user:4201:rw-,group::---,mask::rw-,other::---"},
      {"a new name in a folder with a default ACL, setMode(0640)", 022, kNone, 0640, 0640, kTeamAcl,
       "user::rw-,user:4201:rw-,group::---,mask::r--,other::---"},
      {"a file of mode 0664 replaced in a folder with a default ACL", 022, 0664, kNone, 0664,
       kTeamAcl, "user::rw-,user:4201:rw-,group::---,mask::rw-,other::r--"},
      // Without a mask the group's entry gives the group's bits; the file
      // has no ACL beyond its mode.
      {"a new name in a folder with a default ACL without a mask, umask 077", 077, kNone, kNone,
       0644, "user::rwx,group::r-x,other::r-x"},
      // The owner's entry is limited like the others: the part too is the
      // owner's to read only (its descriptor writes it all the same).
      {"a new name in a folder whose default ACL denies its owner writing", 022, kNone, kNone, 0460,
       "user::r-x,user:4201:rw-,group::---,mask::rwx,other::---",
       "user::r--,user:4201:rw-,group::---,mask::rw-,other::---", 0400},
      // Not knowing whom the ACL lets in, the file is the writer's alone.
      {"a new name in a folder whose default ACL cannot be read", 022, kNone, kNone, 0600, kTeamAcl,
       "user::rw-,user:4201:rw-,group::---,mask::---,other::---", 0600, true},
  };
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(tmp_.path().toStdString().c_str(), 0711), 0);
  } else {
    std::fprintf(stderr, "no user opens the files: the users are made with setresuid\n");
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = path(row.name);
    const bool hasAcl = row.defaultAcl[0] != '\0';
    ASSERT_EQ(::mkdir(folder.c_str(), hasAcl ? 0711 : 0700), 0);
    if (hasAcl) {
      const int error = giveDefaultAcl(folder, row.defaultAcl);
      if (error == EOPNOTSUPP) {
        std::fprintf(stderr, "row \"%s\" left out: %s holds no ACLs\n", row.name, folder.c_str());
        continue;
      }
      ASSERT_EQ(error, 0) << std::strerror(error);
    }
    const std::string file = folder + "/data.bin";
    if (row.oldMode != kNone) {
      writeFile(file, "the old file");
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(row.oldMode)), 0);
    }
    const bool likeOpen = row.oldMode == kNone && row.setMode == kNone && !row.aclUnread;
    const testsupport::ChildAnswer answer = testsupport::AnswerOfChild([&]() -> std::string {
      ::umask(row.umask);
      if (row.aclUnread &&
          !filterSystemCall(__NR_fgetxattr, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)))
        return std::string("fgetxattr not refused: ") + std::strerror(errno);
      dvcommon::FileBeside out;
      if (const int error = out.create(AT_FDCWD, file)) return std::strerror(error);
      if (row.setMode != kNone) out.setMode(static_cast<mode_t>(row.setMode));
      struct stat part {};
      if (out.write("new bytes", 9) != 0 || out.temporary().empty() ||
          ::stat((folder + "/" + out.temporary()).c_str(), &part) != 0)
        return std::string("no part to look at");
      if (const int error = out.commit()) return std::strerror(error);
      struct stat after {};
      if (::stat(file.c_str(), &after) != 0) return std::string("nothing at the name");
      char modes[64];
      std::snprintf(modes, sizeof modes, "part %04o, file %04o ", part.st_mode & 07777,
                    after.st_mode & 07777);
      std::string text = modes + accessAcl(file);
      if (likeOpen) {
        const std::string made = folder + "/made-by-open";
        const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        struct stat byOpen {};
        if (fd < 0 || ::fstat(fd, &byOpen) != 0)
          return std::string("open: ") + std::strerror(errno);
        ::close(fd);
        if ((byOpen.st_mode & 07777) == (after.st_mode & 07777) &&
            accessAcl(made) == accessAcl(file)) {
          text += ", as open() makes it";
        } else {
          std::snprintf(modes, sizeof modes, ", open() makes %04o ", byOpen.st_mode & 07777);
          text += modes + accessAcl(made);
        }
      }
      return text;
    });
    char modes[64];
    std::snprintf(modes, sizeof modes, "part %04o, file %04o ", row.part, row.file);
    const std::string wanted =
        modes + std::string(row.acl) + (likeOpen ? ", as open() makes it" : "");
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, wanted);
    EXPECT_EQ(readFile(file), "new bytes");
    if (hasAcl && root) {
      // The team mate's entry (rw-) is limited by the mask, the file's group
      // bits; where the ACL does not name the team mate, others' bits hold.
      const bool named =
          std::string(row.defaultAcl).find("user:" + std::to_string(kTeamMate) + ":") !=
          std::string::npos;
      const mode_t teamMates = named ? (row.file >> 3) & 07 : row.file & 07;
      const testsupport::ChildAnswer teamMate = asUser({kTeamMate, 4301, {}}, [&] {
        const int fd =
            ::open(file.c_str(), ((teamMates & 06) == 06 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0) return std::string(std::strerror(errno));
        ::close(fd);
        return std::string("opened");
      });
      EXPECT_EQ(teamMate.text, (teamMates & 04) ? "opened" : "Permission denied")
          << "user 4201 has other access than the folder gives";
      const testsupport::ChildAnswer stranger = asUser({kStranger, 4302, {}}, [&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::string(std::strerror(errno));
        ::close(fd);
        return std::string("opened");
      });
      EXPECT_EQ(stranger.text, (row.file & 004) ? "opened" : "Permission denied");
    }
  }
}

// Makes fallocate fail with EOPNOTSUPP in this process, as on a file system
// that cannot reserve room.
bool refuseFallocate() {
  return filterSystemCall(__NR_fallocate, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA));
}

// Another writer, of root's, that renames its file over a name when asked:
// a forked child of this process that waits for a byte on ask(), renames
// from over to, and writes a byte to renamed(). Its process ends once
// asked, or unasked once this object is dropped (which closes this side's
// ends of the pipes; ask() and renamed() stay open in a process forked
// meanwhile, which asks through them).
class RenameOnRequest {
 public:
  RenameOnRequest(const std::string& from, const std::string& to) {
    int ask[2], renamed[2];
    if (::pipe2(ask, O_CLOEXEC) != 0) return;
    if (::pipe2(renamed, O_CLOEXEC) != 0) {
      ::close(ask[0]);
      ::close(ask[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(renamed[0]);
      char asked;
      ssize_t n;
      while ((n = ::read(ask[0], &asked, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1 && ::rename(from.c_str(), to.c_str()) == 0) (void)!::write(renamed[1], "r", 1);
      ::_exit(0);
    }
    ::close(ask[0]);
    ::close(renamed[1]);
    ask_ = ask[1];
    renamed_ = renamed[0];
  }
  ~RenameOnRequest() {
    if (ask_ >= 0) ::close(ask_);
    if (renamed_ >= 0) ::close(renamed_);
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  RenameOnRequest(const RenameOnRequest&) = delete;
  RenameOnRequest& operator=(const RenameOnRequest&) = delete;
  bool ok() const { return pid_ > 0 && ask_ >= 0; }
  int ask() const { return ask_; }
  int renamed() const { return renamed_; }

 private:
  pid_t pid_ = -1;
  int ask_ = -1, renamed_ = -1;
};

// The descriptors through which the handler below has the other writer
// rename its file over the name, once: ask and wait for the answer.
int gAskRename = -1, gRenamed = -1;

// SIGSYS of a trapped pwrite (SECCOMP_RET_TRAP): has the name replaced the
// first time, then writes what the pwrite would have (with pwritev, which
// no filter traps) and gives its result as the pwrite's.
void renameThenWrite(int, siginfo_t*, void* context) {
  const int saved = errno;
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (gAskRename >= 0) {
    char answer;
    if (::write(gAskRename, "?", 1) == 1) (void)!::read(gRenamed, &answer, 1);
    gAskRename = -1;
  }
  iovec bytes{reinterpret_cast<void*>(registers[REG_RSI]), static_cast<size_t>(registers[REG_RDX])};
  const ssize_t put = ::pwritev(static_cast<int>(registers[REG_RDI]), &bytes, 1,
                                static_cast<off_t>(registers[REG_R10]));
  registers[REG_RAX] = put < 0 ? -errno : put;
  errno = saved;
}

// The copy in place (alice's file of their group, written by bob: only a
// copy in place keeps alice's access) keeps its word or fails (root only:
// the users are made with setresuid, the disks are small tmpfs mounts).
// Each row: the disk under the folder, the old file (a sparse one: 100 KiB
// of data and a 700 KiB hole), whether bob may add to the folder (else the
// part is an unnamed file in $TMPDIR, on the same disk), whether fallocate
// is refused (EOPNOTSUPP), what happens between the write of the 800 KiB
// new file and its commit (or, at the copy's first write into the file, a
// writer of root's rename over the name), and then: what the commit
// returns, what the name holds (the old bytes whole, the new ones, or
// another writer's file), and whether the whole new bytes stay in a part
// beside the name.
TEST_F(ViewParaFileTest, ACopyInPlaceKeepsTheOldBytesOrReportsWhatItLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "the users are made with setresuid, which takes root";
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  ASSERT_EQ(::chmod(tmp_.path().toStdString().c_str(), 0711), 0);
  constexpr uid_t kAlice = 4201, kBob = 4202;
  constexpr gid_t kTeam = 4300, kBobsGroup = 4302;
  const User bob{kBob, kBobsGroup, {kTeam}};
  constexpr size_t kKiB = 1024;
  const std::string oldBytes = std::string(100 * kKiB, 'o') + std::string(700 * kKiB, '\0');
  std::string newBytes(800 * kKiB, '\0');
  for (size_t i = 0; i < newBytes.size(); ++i) newBytes[i] = static_cast<char>('a' + i % 23);
  const std::string otherWritersBytes = "the other writer's file";

  enum Meanwhile { kNothing, kRenameOver, kFileSizeLimit, kRenameAtFirstWrite };
  enum Holds { kOldBytes, kNewBytes, kOtherWriters, kNewThenOld };
  struct Row {
    const char* name;
    size_t disk;
    bool folderTakesFiles;  // else the part is unnamed
    bool noFallocate;
    Meanwhile meanwhile;
    const char* commit;
    Holds holds;
    bool partStays;
  };
  const std::vector<Row> rows = {
      {"a sparse file on a 1 MiB disk, the part beside it", 1024 * kKiB, true, false, kNothing,
       "No space left on device", kOldBytes, false},
      {"a sparse file on a 1 MiB disk, the part unnamed", 1024 * kKiB, false, false, kNothing,
       "No space left on device", kOldBytes, false},
      {"a sparse file on a 1 MiB disk without fallocate, the part beside it", 1024 * kKiB, true,
       true, kNothing, "No space left on device", kOldBytes, false},
      {"a sparse file on a 1 MiB disk without fallocate, the part unnamed", 1024 * kKiB, false,
       true, kNothing, "No space left on device", kOldBytes, false},
      {"a sparse file on a disk with room, without fallocate", 4096 * kKiB, true, true, kNothing,
       "committed", kNewBytes, false},
      {"the name replaced by another writer's rename during the write", 4096 * kKiB, true, false,
       kRenameOver, "Stale file handle", kOtherWriters, false},
      {"the file size limit met past the first old byte", 4096 * kKiB, true, false, kFileSizeLimit,
       "File too large", kNewThenOld, true},
      {"the name replaced at the copy's first write, the part beside it", 4096 * kKiB, true, false,
       kRenameAtFirstWrite, "Stale file handle", kOtherWriters, true},
      {"the name replaced at the copy's first write, the part unnamed", 4096 * kKiB, false, false,
       kRenameAtFirstWrite, "Stale file handle", kOtherWriters, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = path(row.name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, kTeam), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.folderTakesFiles ? 0770 : 0750), 0);
    testsupport::SmallDisk disk(folder, row.disk);
    ASSERT_TRUE(disk.ok()) << disk.why();
    const std::string file = folder + "/data.bin";
    writeFile(file, oldBytes.substr(0, 100 * kKiB));
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(oldBytes.size())), 0);
    ASSERT_EQ(::chown(file.c_str(), kAlice, kTeam), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    const std::string tmpdir = folder + "/tmp";
    ASSERT_EQ(::mkdir(tmpdir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmpdir.c_str(), 01777), 0);
    // The old file, held open: a rename over its name must not write it.
    const int old = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    // The other writer of the row that replaces the name during the copy.
    std::optional<RenameOnRequest> renamer;
    if (row.meanwhile == kRenameAtFirstWrite) {
      const std::string other = folder + "/.other-writer";
      writeFile(other, otherWritersBytes);
      renamer.emplace(other, file);
      ASSERT_TRUE(renamer->ok()) << std::strerror(errno);
    }

    const testsupport::ChildAnswer answer = asUser(bob, [&]() -> std::string {
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      if (row.noFallocate && !refuseFallocate())
        return std::string("fallocate not refused: ") + std::strerror(errno);
      dvcommon::FileBeside out;
      if (const int error = out.create(AT_FDCWD, file))
        return std::string("create: ") + std::strerror(error);
      if (!out.inPlace()) return std::string("not in place");
      if (const int error = out.write(newBytes.data(), newBytes.size()))
        return std::string("write: ") + std::strerror(error);
      if (row.meanwhile == kRenameOver) {
        const std::string other = folder + "/.other-writer";
        writeFile(other, otherWritersBytes);
        if (::rename(other.c_str(), file.c_str()) != 0) return std::string("no rename");
      } else if (row.meanwhile == kFileSizeLimit) {
        // Writes past 200 KiB fail (EFBIG); fallocate within the file's
        // length passes.
        const rlimit limit{200 * kKiB, 200 * kKiB};
        if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
          return std::string("no file size limit");
      } else if (row.meanwhile == kRenameAtFirstWrite) {
        // The copy writes the file with pwrite, the part beyond its end (none
        // here: the lengths are the same) first, its old bytes then.
        gAskRename = renamer->ask();
        gRenamed = renamer->renamed();
        struct sigaction trap {};
        trap.sa_sigaction = renameThenWrite;
        trap.sa_flags = SA_SIGINFO;
        if (::sigaction(SIGSYS, &trap, nullptr) != 0 ||
            !filterSystemCall(__NR_pwrite64, SECCOMP_RET_TRAP))
          return std::string("pwrite not trapped: ") + std::strerror(errno);
      }
      const int error = out.commit();
      return error == 0 ? std::string("committed") : std::string(std::strerror(error));
    });
    renamer.reset();
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, row.commit);

    const std::string atName = readFile(file);
    switch (row.holds) {
      case kOldBytes:
        EXPECT_TRUE(atName == oldBytes) << "the old bytes were not kept whole";
        break;
      case kNewBytes:
        EXPECT_TRUE(atName == newBytes) << "the new bytes are not at the name";
        break;
      case kOtherWriters:
        EXPECT_EQ(atName, otherWritersBytes);
        break;
      case kNewThenOld:
        EXPECT_EQ(atName.size(), oldBytes.size());
        EXPECT_TRUE(atName.compare(0, 200 * kKiB, newBytes, 0, 200 * kKiB) == 0)
            << "the copy did not fail past the first old byte";
        break;
    }
    std::string held(oldBytes.size() + 1, '\0');
    const ssize_t got = ::pread(old, &held[0], held.size(), 0);
    ::close(old);
    if (row.meanwhile == kRenameAtFirstWrite) {
      // The copy went on into the old file, which the name no longer led to.
      ASSERT_GE(got, 0);
      held.resize(static_cast<size_t>(got));
      EXPECT_TRUE(held == newBytes) << "the name was not replaced during the copy";
    } else if (row.holds == kOldBytes || row.holds == kOtherWriters) {
      ASSERT_GE(got, 0);
      held.resize(static_cast<size_t>(got));
      EXPECT_TRUE(held == oldBytes) << "the old file was written";
    }
    const QStringList parts = partsIn(folder);
    if (row.partStays) {
      EXPECT_EQ(parts.size(), 1) << "the new bytes were not kept beside the name";
      if (parts.size() == 1) {
        EXPECT_TRUE(readFile(folder + "/" + parts[0].toStdString()) == newBytes);
      }
    } else {
      EXPECT_EQ(parts, QStringList());
    }
    EXPECT_EQ(partsIn(tmpdir), QStringList());
  }
}

// Parts that earlier writers left beside the name: a save removes those of
// its name whose writer ended (no lock on them, as after a kill), and never
// a live writer's (locked here) nor one of another name. Each row: the name
// saved, the part that lies beside it, whether it is locked, and whether it
// goes.
TEST_F(ViewParaFileTest, ASaveRemovesTheDeadPartsOfItsNameAndNoOthers) {
  CDvGViewParaFile model(info(1));
  ASSERT_TRUE(model.addViewFile("/job/aero/1.tif"));
  const std::string wanted = saved(model);
  std::string cjk;  // 85 characters of 3 bytes: 255 bytes in UTF-8
  for (int i = 0; i < 85; ++i) cjk += u8"数";
  struct Row {
    const char* name;
    std::string file, part;
    bool locked, removed;
  };
  const std::vector<Row> rows = {
      {"a dead part", "view.txt", ".view.txt.part-Dead01", false, true},
      {"a live part", "view.txt", ".view.txt.part-Live01", true, false},
      {"a dead part of another name", "view.txt", ".view.txt.bak.part-Dead02", false, false},
      {"a dead part of a name cut to make it (85 CJK characters)", cjk,
       "." + cjk.substr(0, 240) + ".part-Dead03", false, true},
      {"a file with a part's name, but five letters", "view.txt", ".view.txt.part-Dead4", false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = path(row.name);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string part = folder + "/" + row.part;
    writeFile(part, "a part of an earlier save");
    const int lock = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    if (row.locked) {
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    EXPECT_TRUE(model.save2File((folder + "/" + row.file).c_str()));
    EXPECT_EQ(readFile(folder + "/" + row.file), wanted);
    struct stat st;
    EXPECT_EQ(::lstat(part.c_str(), &st) == 0, !row.removed);
    ::close(lock);
  }
}

TEST_F(ViewParaFileTest, SaveReportsAFileThatDoesNotOpen) {
  CDvGViewParaFile model(info(1));
  EXPECT_FALSE(model.save2File(path("no/such/folder/x.txt").c_str()));
  EXPECT_FALSE(model.save2File(nullptr));
  ASSERT_TRUE(model.addViewFile("/a/1.tif"));
  EXPECT_FALSE(model.save2File("/dev/full"));  // opens, but the write fails
}

}  // namespace
