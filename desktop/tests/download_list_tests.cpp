// The download list: rows fed by real downloads from the HTTP stand-in (a
// real process), their buttons pressed as a user would, the speed rule on a
// fake clock, and a picture of the list.
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <gtest/gtest.h>

#include <random>

#include "desk_test_support.h"
#include "downloads/DownloadManager.h"
#include "downloads/DownloadWgt.h"
#include "dvcommon/Clock.h"
#include "gui_test_support.h"
#include "standin/fixture.h"
#include "standin/http.h"

using namespace desk;
using kelmora::standin::HttpResponse;

namespace {

constexpr int kFileSize = 2 * 1024 * 1024 + 77;

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 sizeOf(const QString& path) { return QFileInfo(path).exists() ? QFileInfo(path).size() : -1; }

// Notes the addresses that the list asks the system to open.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  OpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

class DownloadListTest : public standin::StandinFixture {
 protected:
  std::vector<std::string> Services() const override { return {"http"}; }
  std::vector<std::string> Arguments() const override {
    return {"--set", "http.root=" + QDir(root()).absolutePath().toStdString()};
  }
  static QString root() { return QDir::current().filePath(QStringLiteral("root")); }

  static void SetUpTestSuite() {
    QDir().mkpath(root());
    QByteArray bytes(kFileSize, '\0');
    std::mt19937 random(11);
    for (char& c : bytes) c = static_cast<char>(random());
    QFile file(QDir(root()).filePath(QStringLiteral("data.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  void SetUp() override {
    StandinFixture::SetUp();
    m_port = standin::AskHttpPorts(standin().address()).port;
    ASSERT_GT(m_port, 0);
    m_served = readAll(QDir(root()).filePath(QStringLiteral("data.bin")));
    // Rows of earlier tests go first: every test starts with an empty list.
    const QVector<DownloadLabel*> earlier = DownloadWgt::instance().rows();
    for (DownloadLabel* row : earlier) row->remove();
    QTest::qWait(0);
  }

  QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path); }
  static QString target(const QString& name) { return QDir::current().absoluteFilePath(name); }

  // data.bin at the given speed under another name.
  void serveSlowly(const std::string& path, int bytesPerSecond, bool withLength = true) {
    HttpResponse rsp = standin::HttpFile("/data.bin");
    rsp.set_bytes_per_second(bytesPerSecond);
    rsp.set_no_length(!withLength);
    standin().control().Respond(standin::kHttpRequest, rsp, {{"path", path}});
  }

  DownloadLabel* lastRow() { return DownloadWgt::instance().rows().back(); }

  int m_port = -1;
  QByteArray m_served;
};

TEST_F(DownloadListTest, ADownloadThatIsPausedAndStartedAgainEndsByteIdentical) {
  serveSlowly("/slow.bin", 1200 * 1000);
  const QString path = target(QStringLiteral("paused.bin"));
  ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/slow.bin")), path));
  DownloadLabel* row = lastRow();
  EXPECT_EQ(row->fileName(), QStringLiteral("paused.bin"));
  ASSERT_TRUE(guitest::waitFor([&] { return row->ratio() > 0.1f; }, 20000));

  guitest::press(row->pauseButton(), row->pauseButton()->rect().center());
  EXPECT_EQ(row->pauseButton()->kind(), LabelBtn::kStart);
  // Paused: the file stops growing.
  qint64 held = -1;
  ASSERT_TRUE(guitest::waitFor(
      [&] {
        const qint64 now = sizeOf(path);
        QTest::qWait(400);
        held = sizeOf(path);
        return held == now;
      },
      20000));
  ASSERT_LT(held, kFileSize);

  guitest::press(row->pauseButton(), row->pauseButton()->rect().center());
  EXPECT_EQ(row->pauseButton()->kind(), LabelBtn::kPause);
  ASSERT_TRUE(guitest::waitFor([&] { return row->ratio() == 1.0f; }, 30000));
  // Complete once the worker has closed the file.
  EXPECT_TRUE(guitest::waitFor([&] { return readAll(path) == m_served; }));
  EXPECT_TRUE(row->progressText().startsWith(QStringLiteral("100.00%   ")));
  const auto gets = standin().control().Requests(standin::kHttpRequest);
  ASSERT_EQ(gets.size(), 3u);  // HEAD, GET, GET from where the file ended
  EXPECT_EQ(gets[2].range(), "bytes=" + std::to_string(held) + "-");
}

TEST_F(DownloadListTest, AServerThatNamesNoLengthShowsNoShareWhileTheFileGrows) {
  serveSlowly("/nolength.bin", 2000 * 1000, /*withLength=*/false);
  const QString path = target(QStringLiteral("nolength.bin"));
  ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/nolength.bin")), path));
  DownloadLabel* row = lastRow();
  ASSERT_TRUE(guitest::waitFor([&] { return readAll(path) == m_served; }, 30000));
  QTest::qWait(200);
  EXPECT_TRUE(row->progressText().startsWith(QStringLiteral("0.00%   "))) << row->progressText().toStdString();
}

TEST_F(DownloadListTest, DeletingARowKeepsItsFileAndMovesTheRowsBelowUp) {
  serveSlowly("/slow.bin", 300 * 1000);
  for (const char* name : {"first.bin", "second.bin", "third.bin"}) {
    ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/slow.bin")), target(QString::fromLatin1(name))));
  }
  DownloadWgt& list = DownloadWgt::instance();
  ASSERT_EQ(list.rows().size(), 3);
  DownloadLabel* second = list.rows()[1];
  DownloadLabel* third = list.rows()[2];
  EXPECT_EQ(third->y(), 160);
  const QSize container = list.container()->size();
  EXPECT_EQ(container.height(), 80 * 3 + 100);
  ASSERT_TRUE(guitest::waitFor([&] { return sizeOf(target(QStringLiteral("second.bin"))) > 0; }, 20000));

  QPointer<DownloadLabel> gone(second);
  guitest::press(second->deleteButton(), second->deleteButton()->rect().center());
  EXPECT_EQ(list.rows().size(), 2);
  EXPECT_EQ(third->y(), 80);
  EXPECT_EQ(list.container()->size(), container);
  ASSERT_TRUE(guitest::waitFor([&] { return gone.isNull(); }));
  // What was received before the press may still reach the file as the
  // transfer closes it; after that the file stays as it is.
  qint64 partial = -1;
  ASSERT_TRUE(guitest::waitFor(
      [&] {
        const qint64 before = sizeOf(target(QStringLiteral("second.bin")));
        QTest::qWait(600);
        partial = sizeOf(target(QStringLiteral("second.bin")));
        return partial == before;
      },
      20000));
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, kFileSize);
}

TEST_F(DownloadListTest, TheIconOpensTheFolderOfTheFileNotTheFile) {
  OpenedUrls opened;
  QDir().mkpath(target(QStringLiteral("saved")));
  const QString path = target(QStringLiteral("saved/data.bin"));
  ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/data.bin")), path));
  LabelBtn* icon = lastRow()->iconButton();
  EXPECT_FALSE(icon->icon().isNull());
  guitest::press(icon, icon->rect().center());
  ASSERT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(target(QStringLiteral("saved"))));
}

TEST_F(DownloadListTest, AnAddressThatIsNotFetchedAddsNoRow) {
  QFile(target(QStringLiteral("here.txt"))).open(QIODevice::WriteOnly);
  const int rows = DownloadWgt::instance().rows().size();
  for (const QString& address : {QUrl::fromLocalFile(target(QStringLiteral("here.txt"))).toString(),
                                 QStringLiteral("ftp://127.0.0.1/data.bin"),
                                 QStringLiteral("http://127.0.0.1:1/unreachable.bin")}) {
    SCOPED_TRACE(address.toStdString());
    EXPECT_FALSE(DownloadManager::instance().addDownload(address, target(QStringLiteral("refused.bin"))));
  }
  EXPECT_EQ(DownloadWgt::instance().rows().size(), rows);
  EXPECT_FALSE(QFileInfo::exists(target(QStringLiteral("refused.bin"))));
}

// The speed rule on a fake clock, with the events a transfer of 1 000 000
// bytes posts: paused after 522 240 bytes and resumed (libcurl then counts
// from 0 with the bytes left as its total).
TEST(DownloadRow, TheSpeedChangesAtMostEveryHalfSecondAndRestartsFromZeroAfterAResume) {
  dvcommon::FakeClock clock;
  dvcommon::ScopedClock installed(&clock);
  DownloadLabel row(QStringLiteral("/tmp/a.bin"), 1000000, nullptr, nullptr);
  struct Step {
    int advanceMs;
    double total, now;
    const char* shown;
  } steps[] = {
      {0, 1000000, 10240, "1.02%   0.0KB/s"},        // too soon for a speed
      {1000, 1000000, 10240, "1.02%   10.0KB/s"},    // 10 240 bytes in 1 s
      {400, 1000000, 512000, "51.20%   10.0KB/s"},   // the share moves, the speed waits
      {200, 1000000, 522240, "52.22%   833.3KB/s"},  // 512 000 bytes in 600 ms
      {600, 477760, 1024, "52.33%   0.0KB/s"},       // after the resume
      {600, 477760, 308224, "83.05%   500.0KB/s"},
      {100, 477760, 477760, "100.00%   0.0KB/s"},    // the end, 100 ms after the last speed
  };
  for (const Step& s : steps) {
    clock.advance(std::chrono::milliseconds(s.advanceMs));
    DnUpdateEvent event(s.total, s.now);
    QApplication::sendEvent(&row, &event);
    EXPECT_EQ(row.progressText().toStdString(), s.shown);
  }
}

TEST_F(DownloadListTest, Screenshot) {
  serveSlowly("/slow.bin", 150 * 1000);
  for (const char* name : {"正射影像.tif", "点云.las", "航线规划.kml"}) {
    ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/slow.bin")), target(QString::fromUtf8(name))));
  }
  DownloadWgt& list = DownloadWgt::instance();
  DownloadLabel* paused = list.rows()[1];
  ASSERT_TRUE(guitest::waitFor([&] { return paused->ratio() > 0.15f; }, 30000));
  guitest::press(paused->pauseButton(), paused->pauseButton()->rect().center());
  QTest::qWait(1200);
  EXPECT_TRUE(desktest::saveScreenshot(&list, QStringLiteral("desktop_download_list")));
}

}  // namespace

#include "download_list_tests.moc"
