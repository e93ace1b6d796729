// The view-parameter file: classification, the model, saving and loading.
#include <gtest/gtest.h>

#include "dvcommon/DvGViewParaFile.h"
#include "dvcommon/LocalCodePage.h"
#include "testsupport/mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <string>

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
// stays; a link at the path leads to the file that is replaced.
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
  };
  const std::vector<Row> rows = {
      {"a good file, a longer list than the room", true, false, 4096},
      {"no file, a full disk", false, false, 0},
      {"a good file behind a link, a longer list than the room", true, true, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = path(row.name);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    testsupport::SmallDisk disk(folder, 1 << 20);
    ASSERT_TRUE(disk.ok()) << disk.why();
    const std::string file = folder + "/view.txt";
    const std::string target = row.throughLink ? folder + "/link" : file;
    if (row.goodFile) {
      writeFile(file, good);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    if (row.throughLink) {
      ASSERT_EQ(::symlink("view.txt", target.c_str()), 0);
    }
    ASSERT_TRUE(disk.LeaveRoom(row.room));
    // Nothing written beside the file (".view.txt.part-XXXXXX") may stay.
    auto partFiles = [&] {
      return QDir(QString::fromStdString(folder))
          .entryList(QStringList{"*.part-*"}, QDir::Files | QDir::Hidden);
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
    }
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
