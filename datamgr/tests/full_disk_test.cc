// Downloads and local copies of the data manager onto a full disk, and over
// files that are there already: a catalogue item, a package through the
// transfer library and a package copied under path conversion. Each ends
// with one final report, and each local file is whole or as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDirIterator>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/transfer_fixture.h"
#include "testsupport/mounts.h"

namespace {

using namespace dvdm_test;

// Before main() starts a thread: the small disks below are mounts of this
// process's own (testsupport/mounts.h).
const bool kOwnMounts = testsupport::UsePrivateMounts().own;

constexpr auto kByModule =
    standin::Method(&dms::DataMsgServices::queryVersionByVersionNoAndModuleNo);

dms::VersionBeanRsp packageAt(const std::string& path) {
  dms::VersionBeanRsp rsp;
  rsp.set_result(0);
  rsp.mutable_versiontab()->set_id(9);
  rsp.mutable_versiontab()->set_path(path);
  return rsp;
}

QByteArray bytes(int n, char seed) {
  QByteArray out(n, '\0');
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 13 % 251);
  return out;
}

// The files that a writer makes beside a name before they are whole
// (".<name>.part-XXXXXX") below folder: none may stay once a task has ended.
QStringList partFiles(const QString& folder) {
  QStringList out;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    if (it.fileName().startsWith('.') && it.fileName().contains(".part-")) out << it.filePath();
  }
  return out;
}

class FullDiskTest : public TransferTest {};

// Each row: the room left in the download folder (a small tmpfs over it,
// root only), the request, its final report, what the local files hold,
// and, where the request failed, a retry without overwrite once room has
// come back, which completes the file rather than keeping a part of it.
TEST_F(FullDiskTest, EveryRequestEndsOnceAndEveryFileIsWholeOrAsItWas) {
  if (!kOwnMounts) GTEST_SKIP() << testsupport::UsePrivateMounts().why;
  // The owner and group of the files there before: ids that no user or
  // group of the machine has.
  constexpr uid_t kOwner = 4201;
  constexpr gid_t kGroup = 4300;
  fillAppliance(appliance());
  const QByteArray big = bytes(200000, 'b');
  ASSERT_TRUE(writeFile(appliance() + "/disk-a/survey/points.csv", big));
  ASSERT_TRUE(writeFile(appliance() + "/packages/app-001/1.2.0/app-001.pkg", big));
  ASSERT_TRUE(writeFile(appliance() + "/packages/app-dir/a.bin", big));
  ASSERT_TRUE(writeFile(appliance() + "/packages/app-dir/sub/b.txt", "b"));
  answer(kByModule, packageAt("packages/app-dir"), "moduleno", "app-dir");
  const QString mirror = base_.path() + "/mirror";
  ASSERT_TRUE(writeFile(mirror + "/app-001/1.0.0/app-001.pkg", big));
  // A package that runs: its copy keeps the mode.
  ASSERT_EQ(::chmod(QFile::encodeName(mirror + "/app-001/1.0.0/app-001.pkg").constData(), 0750), 0);
  const std::string appliance = storage_->address();

  enum Request { kCatalogueFile, kPackage, kPackageFolder, kCopiedPackage };
  struct Row {
    const char* name;
    Request request;
    std::map<QString, QByteArray> before;  // below the download folder
    size_t room;
    bool overwrite;
    int result, percent;                  // the final report
    std::map<QString, QByteArray> holds;  // below the download folder; "" for nothing
  };
  const QByteArray good = bytes(40000, 'g');
  const std::vector<Row> rows = {
      {"a catalogue file larger than the room",
       kCatalogueFile,
       {},
       64 * 1024,
       false,
       8,
       0,
       {{"points.csv", ""}}},
      {"a package larger than the room",
       kPackage,
       {},
       64 * 1024,
       false,
       8,
       0,
       {{"app-001.pkg", ""}}},
      {"a package over a file that is there, without overwrite",
       kPackage,
       {{"app-001.pkg", "mine"}},
       1 << 20,
       false,
       0,
       100,
       {{"app-001.pkg", "mine"}}},
      {"a package folder over a file that is there, without overwrite",
       kPackageFolder,
       {{"app-dir/a.bin", "mine"}},
       1 << 20,
       false,
       0,
       100,
       {{"app-dir/a.bin", "mine"}, {"app-dir/sub/b.txt", "b"}}},
      // A part that a killed download or copy left beside the name goes.
      {"a package over the part that a killed download left",
       kPackage,
       {{".app-001.pkg.part-Dead01", "a part"}},
       1 << 20,
       false,
       0,
       100,
       {{"app-001.pkg", big}}},
      {"a copied package larger than the room, over a good copy",
       kCopiedPackage,
       {{"app-001.pkg", good}},
       64 * 1024,
       true,
       8,
       0,
       {{"app-001.pkg", good}}},
      {"a copied package larger than the room",
       kCopiedPackage,
       {},
       64 * 1024,
       false,
       8,
       0,
       {{"app-001.pkg", ""}}},
      {"a copied package over the part that a killed copy left",
       kCopiedPackage,
       {{".app-001.pkg.part-Dead02", "a part"}},
       1 << 20,
       false,
       0,
       100,
       {{"app-001.pkg", big}}},
  };
  // What each request fetches, whole.
  const std::map<Request, std::map<QString, QByteArray>> whole = {
      {kCatalogueFile, {{"points.csv", big}}},
      {kPackage, {{"app-001.pkg", big}}},
      {kPackageFolder, {{"app-dir/a.bin", big}, {"app-dir/sub/b.txt", "b"}}},
      {kCopiedPackage, {{"app-001.pkg", big}}},
  };

  auto request = [&](const Row& row, bool overwrite) {
    ProgressRecorder progress;
    const std::string into = downDir().toStdString();
    switch (row.request) {
      case kCatalogueFile:
        EXPECT_TRUE(
            facade_->download(downDir(), qMakePair(2, 101u), overwrite, progress.function()));
        break;
      case kPackage:
      case kCopiedPackage:
        EXPECT_TRUE(facade_->downloadByAppID(into.c_str(), appliance.c_str(), "app-001",
                                             row.request == kPackage ? "1.2.0" : "1.0.0", overwrite,
                                             progress.function()));
        break;
      case kPackageFolder:
        EXPECT_TRUE(facade_->downloadByAppID(into.c_str(), appliance.c_str(), "app-dir", "1.0.0",
                                             overwrite, progress.function()));
        break;
    }
    const auto calls = progress.waitForEnd();
    int ends = 0;
    for (const auto& c : calls) ends += isLastProgressCall(c.result, c.percent);
    EXPECT_EQ(ends, 1) << "the request ended " << ends << " times";
    return calls.empty() ? ProgressCall{} : calls.back();
  };
  auto expectHolds = [&](const std::map<QString, QByteArray>& holds) {
    for (const auto& h : holds) {
      const QString path = downDir() + "/" + h.first;
      if (h.second.isEmpty()) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
      } else {
        const QByteArray held = readFile(path);
        EXPECT_TRUE(held == h.second) << path.toStdString() << ": " << held.size() << " bytes";
      }
    }
    EXPECT_EQ(partFiles(downDir()), QStringList());
  };

  bool converting = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if ((row.request == kCopiedPackage) != converting) {
      converting = !converting;
      if (converting) convertWith("p.ckages/", mirror + "/");
    }
    testsupport::SmallDisk disk(downDir().toStdString(), 1 << 20);
    ASSERT_TRUE(disk.ok()) << disk.why();
    // The files there before are another user's, of a group of theirs.
    for (const auto& b : row.before) {
      ASSERT_TRUE(writeFile(downDir() + "/" + b.first, b.second));
      ASSERT_EQ(::chown(QFile::encodeName(downDir() + "/" + b.first).constData(), kOwner, kGroup),
                0);
    }
    // A file replaced keeps its owner and group.
    auto expectOwners = [&] {
      for (const auto& b : row.before) {
        if (b.first.startsWith('.')) continue;  // a part, gone
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(downDir() + "/" + b.first).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, kOwner) << b.first.toStdString();
        EXPECT_EQ(st.st_gid, kGroup) << b.first.toStdString();
      }
    };
    ASSERT_TRUE(disk.LeaveRoom(row.room));

    const ProgressCall end = request(row, row.overwrite);
    EXPECT_EQ(end.result, row.result);
    EXPECT_EQ(end.percent, row.percent);
    expectHolds(row.holds);
    expectOwners();
    if (row.result == 0) continue;

    ASSERT_TRUE(disk.Resize(1 << 20));
    SCOPED_TRACE("the retry without overwrite");
    const ProgressCall again = request(row, false);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.percent, 100);
    expectHolds(row.overwrite ? row.holds : whole.at(row.request));
    if (row.overwrite) {
      SCOPED_TRACE("the retry with overwrite");
      EXPECT_EQ(request(row, true).result, 0);
      expectHolds(whole.at(row.request));
      expectOwners();
    }
    if (row.request == kCopiedPackage) {
      struct stat st {};
      ASSERT_EQ(::stat(QFile::encodeName(downDir() + "/app-001.pkg").constData(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0750u) << "the copy lost the package's mode";
    }
  }
}

}  // namespace
