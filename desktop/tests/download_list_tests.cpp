// The download list: rows fed by real downloads from the HTTP stand-in (a
// real process), their buttons pressed as a user would, failed answers and
// resumes, the share and speed rules on a fake clock, and a picture of the
// list.
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "desk_test_support.h"
#include "downloads/DownloadManager.h"
#include "downloads/DownloadWgt.h"
#include "dvcommon/Clock.h"
#include "standin/fixture.h"
#include "standin/http.h"
#include "testsupport/gui.h"

using namespace desk;
using kelmora::standin::HttpResponse;

namespace {

constexpr int kFileSize = 2 * 1024 * 1024 + 77;

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 sizeOf(const QString& path) {
  return QFileInfo(path).exists() ? QFileInfo(path).size() : -1;
}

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

  QString url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
  }
  static QString target(const QString& name) { return QDir::current().absoluteFilePath(name); }

  // data.bin at the given speed under another name; with or without a
  // length in the answer to the size request and to the download.
  void serveSlowly(const std::string& path, int bytesPerSecond, bool withLength = true,
                   bool headWithLength = true) {
    HttpResponse rsp = standin::HttpFile("/data.bin");
    rsp.set_bytes_per_second(bytesPerSecond);
    rsp.set_no_length(!withLength);
    standin().control().Respond(standin::kHttpRequest, rsp, {{"path", path}, {"method", "GET"}});
    rsp.set_no_length(!headWithLength);
    standin().control().Respond(standin::kHttpRequest, rsp, {{"path", path}, {"method", "HEAD"}});
  }
  // The share a row shows; -1 when it shows none.
  static double shownShare(DownloadLabel* row) {
    const QString text = row->progressText();
    const int percent = text.indexOf(QLatin1Char('%'));
    return percent < 0 ? -1 : text.left(percent).toDouble();
  }

  DownloadLabel* lastRow() { return DownloadWgt::instance().rows().back(); }

  // A finished row: a full bar at 100 %, no failure, and no pause button
  // (nothing is left to pause).
  static void expectShownFinished(DownloadLabel* row) {
    EXPECT_EQ(row->progressText(), QStringLiteral("100.00%   0.0KB/s"));
    EXPECT_EQ(row->ratio(), 1.0f);
    EXPECT_FALSE(row->failed());
    EXPECT_TRUE(row->pauseButton()->isHidden()) << "nothing is left to pause";
  }

  // Downloads urlPath into path, whose answer the caller has cut a third of
  // the way, and waits for the row's failed end at that share; null, with
  // the failure noted, when it does not come.
  DownloadLabel* downloadCutAtAThird(const QString& urlPath, const QString& path) {
    if (!DownloadManager::instance().addDownload(url(urlPath), path)) {
      ADD_FAILURE() << "the download of " << urlPath.toStdString() << " was not added";
      return nullptr;
    }
    DownloadLabel* row = lastRow();
    if (!testsupport::gui::waitFor(
            [&] { return row->progressText() == QStringLiteral("33.33%   下载失败"); })) {
      ADD_FAILURE() << row->progressText().toStdString();
      return nullptr;
    }
    return row;
  }

  int m_port = -1;
  QByteArray m_served;
};

TEST_F(DownloadListTest, ADownloadThatIsPausedAndStartedAgainEndsByteIdentical) {
  serveSlowly("/slow.bin", 1200 * 1000);
  const QString path = target(QStringLiteral("paused.bin"));
  ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/slow.bin")), path));
  DownloadLabel* row = lastRow();
  EXPECT_EQ(row->fileName(), QStringLiteral("paused.bin"));
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return row->ratio() > 0.1f; }));

  testsupport::gui::press(row->pauseButton(), row->pauseButton()->rect().center());
  EXPECT_EQ(row->pauseButton()->kind(), LabelBtn::kStart);
  // Paused: the file stops growing.
  qint64 held = -1;
  ASSERT_TRUE(testsupport::gui::waitFor([&] {
    const qint64 now = sizeOf(path);
    QTest::qWait(400);
    held = sizeOf(path);
    return held == now;
  }));
  ASSERT_LT(held, kFileSize);

  testsupport::gui::press(row->pauseButton(), row->pauseButton()->rect().center());
  EXPECT_EQ(row->pauseButton()->kind(), LabelBtn::kPause);
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return row->ratio() == 1.0f; }));
  // Complete once the worker has closed the file.
  EXPECT_TRUE(testsupport::gui::waitFor([&] { return readAll(path) == m_served; }));
  EXPECT_TRUE(row->progressText().startsWith(QStringLiteral("100.00%   ")));
  const auto gets = standin().control().Requests(standin::kHttpRequest);
  ASSERT_EQ(gets.size(), 3u);  // HEAD, GET, GET from where the file ended
  EXPECT_EQ(gets[2].range(), "bytes=" + std::to_string(held) + "-");
}

// The size request names no length: the share comes from the length the
// download names and never passes 100 %; with no length at all the row shows
// the bytes without a share until the download has finished.
TEST_F(DownloadListTest, WithoutALengthFromTheSizeRequestTheDownloadsLengthOrTheBytesAreShown) {
  struct Case {
    const char* path;
    bool downloadWithLength;
    const char* shownAtTheEnd;
  } cases[] = {
      {"/lengthlater.bin", true, "100.00%   "},
      {"/nolength.bin", false, "100.00%   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    serveSlowly(c.path, 2000 * 1000, c.downloadWithLength, /*headWithLength=*/false);
    const QString path = target(QString::fromLatin1(c.path).mid(1));
    ASSERT_TRUE(DownloadManager::instance().addDownload(url(QString::fromLatin1(c.path)), path));
    DownloadLabel* row = lastRow();
    double largestShare = -1;  // while the download runs
    ASSERT_TRUE(testsupport::gui::waitFor([&] {
      if (!row->finished()) largestShare = std::max(largestShare, shownShare(row));
      return row->finished() && readAll(path) == m_served &&
             row->progressText().startsWith(QString::fromLatin1(c.shownAtTheEnd));
    })) << row->progressText().toStdString();
    EXPECT_LE(largestShare, 100.0);
    EXPECT_EQ(row->ratio(), 1.0f);
    if (!c.downloadWithLength) {
      EXPECT_EQ(largestShare, -1) << "no share is shown without a length";
    }
  }
}

// An answer that is no success fails the row short of 100 %; the page is
// not saved as the file, and start asks again.
TEST_F(DownloadListTest, AnAnswerThatIsNoSuccessFailsTheRowAndIsNotSavedAsTheFile) {
  standin().control().Respond(standin::kHttpRequest,
                              standin::HttpAnswer(404, "<html>no such file</html>"),
                              {{"path", "/missing.bin"}});
  standin().control().Respond(
      standin::kHttpRequest,
      standin::HttpAnswer(302, "moved", url(QStringLiteral("/data.bin")).toStdString()),
      {{"path", "/moved.bin"}});
  for (const char* name : {"missing.bin", "moved.bin"}) {
    SCOPED_TRACE(name);
    const QString path = target(QString::fromLatin1(name));
    ASSERT_TRUE(DownloadManager::instance().addDownload(
        url(QStringLiteral("/") + QString::fromLatin1(name)), path));
    DownloadLabel* row = lastRow();
    ASSERT_TRUE(testsupport::gui::waitFor([&] {
      return row->progressText().endsWith(QStringLiteral("下载失败"));
    })) << row->progressText().toStdString();
    EXPECT_EQ(row->progressText(), QStringLiteral("0.0KB   下载失败"));
    EXPECT_EQ(row->ratio(), 0.0f);
    EXPECT_EQ(readAll(path), QByteArray());
    EXPECT_EQ(row->pauseButton()->kind(), LabelBtn::kStart);
  }
  // The server has the file now: start asks again.
  standin().control().Clear();
  standin().control().Respond(standin::kHttpRequest, standin::HttpFile("/data.bin"),
                              {{"path", "/moved.bin"}});
  DownloadLabel* row = lastRow();
  testsupport::gui::press(row->pauseButton(), row->pauseButton()->rect().center());
  ASSERT_TRUE(testsupport::gui::waitFor(
      [&] { return readAll(target(QStringLiteral("moved.bin"))) == m_served; }));
  EXPECT_TRUE(testsupport::gui::waitFor([&] {
    return row->progressText().startsWith(QStringLiteral("100.00%   "));
  })) << row->progressText().toStdString();
  EXPECT_FALSE(row->failed());
}

// The download breaks off a third of the way; start resumes it, and the
// server answers the Range request with an error page: the row shows the
// share that the file holds, not the page's.
TEST_F(DownloadListTest, AFailedResumeShowsWhatTheFileHolds) {
  const int third = kFileSize / 3;
  HttpResponse cut = standin::HttpFile("/data.bin");
  cut.set_cut_after(third);
  standin().control().Respond(standin::kHttpRequest, cut, {{"method", "GET"}}, /*times=*/1);
  standin().control().Respond(standin::kHttpRequest,
                              standin::HttpAnswer(500, std::string(1500, 'e')),
                              {{"range", "bytes=" + std::to_string(third) + "-"}});
  const QString path = target(QStringLiteral("third.bin"));
  DownloadLabel* row = downloadCutAtAThird(QStringLiteral("/data.bin"), path);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->pauseButton()->kind(), LabelBtn::kStart);

  testsupport::gui::press(row->pauseButton(), row->pauseButton()->rect().center());
  ASSERT_TRUE(testsupport::gui::waitFor(
      [&] { return standin().control().Requests(standin::kHttpRequest).size() == 3; }));
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return row->failed(); }))
      << row->progressText().toStdString();
  EXPECT_EQ(row->progressText(), QStringLiteral("33.33%   下载失败"));
  EXPECT_FLOAT_EQ(row->ratio(), static_cast<float>(third) / kFileSize);
  EXPECT_EQ(readAll(path), m_served.left(third));
}

// A run that ends short of the file's length, a third of the way: the row
// is not complete but failed with the share the file holds, and start
// continues the file to its end. The length is the size request's where the
// download names none (the server closes early), else the download's, also
// where the size request named another (0, shorter, longer); the resumed
// answer is judged against it.
TEST_F(DownloadListTest, ARunEndingShortOfTheFilesLengthFailsTheRowAndStartFinishesIt) {
  const int third = kFileSize / 3;
  const struct {
    const char* name;
    int headLength;  // -1: the file's, as the stand-in serves it
    bool getNamesLength;
  } cases[] = {
      {"the size request's length, a download that names none", -1, false},
      {"a size request of 0", 0, true},
      {"a size request shorter than the file", 1000, true},
      {"a size request longer than the file", 2 * kFileSize, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin().control().Clear();
    standin().control().Calls(standin::kHttpRequest, /*clear=*/true);
    if (c.headLength >= 0) {
      standin().control().Respond(standin::kHttpRequest,
                                  standin::HttpAnswer(200, std::string(c.headLength, 'h')),
                                  {{"method", "HEAD"}});
    }
    HttpResponse cut = standin::HttpFile("/data.bin");
    cut.set_no_length(!c.getNamesLength);
    cut.set_cut_after(third);
    standin().control().Respond(standin::kHttpRequest, cut, {{"method", "GET"}}, /*times=*/1);
    const QString path = target(QStringLiteral("short-%1.bin").arg(c.headLength));
    DownloadLabel* row = downloadCutAtAThird(QStringLiteral("/data.bin"), path);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->pauseButton()->kind(), LabelBtn::kStart);
    EXPECT_EQ(readAll(path), m_served.left(third));

    testsupport::gui::press(row->pauseButton(), row->pauseButton()->rect().center());
    ASSERT_TRUE(testsupport::gui::waitFor([&] { return readAll(path) == m_served; }));
    EXPECT_TRUE(testsupport::gui::waitFor([&] {
      return row->progressText().startsWith(QStringLiteral("100.00%   "));
    })) << row->progressText().toStdString();
    EXPECT_FALSE(row->failed());
    const auto requests = standin().control().Requests(standin::kHttpRequest);
    ASSERT_EQ(requests.size(), 3u);  // HEAD, GET, GET from where the file ended
    EXPECT_EQ(requests[2].range(), "bytes=" + std::to_string(third) + "-");
  }
}

// A download that ends well shows its finished state, a full row at
// "100.00%   0.0KB/s" without a pause button, whatever lengths the size
// request and the download named: an empty file after a size request of
// 300 000 bytes, a chunked file after one of 0.
TEST_F(DownloadListTest, AFinishedDownloadShowsAFullRowWhateverLengthsWereNamed) {
  HttpResponse chunked = standin::HttpFile("/data.bin");
  chunked.set_chunked(true);
  const struct {
    const char* name;
    int headLength;
    HttpResponse answer;
    QByteArray saved;
  } cases[] = {
      {"an empty file", 300000, standin::HttpAnswer(200, ""), QByteArray()},
      {"a chunked file", 0, chunked, m_served},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin().control().Clear();
    standin().control().Respond(standin::kHttpRequest,
                                standin::HttpAnswer(200, std::string(c.headLength, 'h')),
                                {{"method", "HEAD"}});
    standin().control().Respond(standin::kHttpRequest, c.answer, {{"method", "GET"}});
    const QString path = target(QString::fromLatin1(c.name) + QStringLiteral(".bin"));
    ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/data.bin")), path));
    DownloadLabel* row = lastRow();
    ASSERT_TRUE(testsupport::gui::waitFor([&] { return row->finished(); }))
        << row->progressText().toStdString();
    expectShownFinished(row);
    EXPECT_EQ(readAll(path), c.saved);
  }
}

// The server's file changed after a run was cut a third of the way: start
// resumes with the first answer's validator, the server sends the whole new
// file, and the row's share starts again from 0 and ends full with exactly
// the new file.
TEST_F(DownloadListTest, AFileChangedOnTheServerStartsOverFromNothingWhenStarted) {
  const int third = kFileSize / 3;
  QByteArray changed = m_served;
  std::reverse(changed.begin(), changed.end());
  QFile edition(QDir(root()).filePath(QStringLiteral("edition.bin")));
  ASSERT_TRUE(edition.open(QIODevice::WriteOnly));
  edition.write(m_served);
  edition.close();
  HttpResponse cut = standin::HttpFile("/edition.bin");
  cut.set_cut_after(third);
  standin().control().Respond(standin::kHttpRequest, cut, {{"method", "GET"}}, /*times=*/1);
  const QString path = target(QStringLiteral("changed.bin"));
  DownloadLabel* row = downloadCutAtAThird(QStringLiteral("/edition.bin"), path);
  ASSERT_TRUE(row);

  ASSERT_TRUE(edition.open(QIODevice::WriteOnly));
  edition.write(changed);
  edition.close();
  HttpResponse slow = standin::HttpFile("/edition.bin");
  slow.set_bytes_per_second(300 * 1000);
  standin().control().Respond(standin::kHttpRequest, slow, {{"method", "GET"}});
  testsupport::gui::press(row->pauseButton(), row->pauseButton()->rect().center());
  double smallest = 100;
  ASSERT_TRUE(testsupport::gui::waitFor([&] {
    if (!row->finished()) smallest = std::min(smallest, shownShare(row));
    return row->finished();
  })) << row->progressText().toStdString();
  EXPECT_LT(smallest, 30.0) << "the share starts again from 0";
  EXPECT_EQ(row->progressText(), QStringLiteral("100.00%   0.0KB/s"));
  EXPECT_TRUE(readAll(path) == changed) << "the file holds other bytes than the server's";
  const auto requests = standin().control().Requests(standin::kHttpRequest);
  ASSERT_EQ(requests.size(), 3u);  // HEAD, GET, GET with a range and the first edition's ETag
  EXPECT_EQ(requests[2].range(), "bytes=" + std::to_string(third) + "-");
}

// The whole file came without a length, short of the longer length that the
// size request named: the run fails the row. Start asks for the bytes past
// the file's end, the server answers 416 naming the file's length, and the
// row shows the download finished with the file as it is.
TEST_F(DownloadListTest, AWholeFileThatARunLeftFailedFinishesAtTheServers416) {
  standin().control().Respond(standin::kHttpRequest,
                              standin::HttpAnswer(200, std::string(kFileSize + 1000, 'h')),
                              {{"method", "HEAD"}});
  HttpResponse withoutLength = standin::HttpFile("/data.bin");
  withoutLength.set_no_length(true);
  standin().control().Respond(standin::kHttpRequest, withoutLength, {{"method", "GET"}},
                              /*times=*/1);
  const QString path = target(QStringLiteral("whole.bin"));
  ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/data.bin")), path));
  DownloadLabel* row = lastRow();
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return row->failed(); }))
      << row->progressText().toStdString();
  EXPECT_EQ(readAll(path), m_served);

  testsupport::gui::press(row->pauseButton(), row->pauseButton()->rect().center());
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return row->finished(); }))
      << row->progressText().toStdString();
  expectShownFinished(row);
  EXPECT_EQ(readAll(path), m_served);
  const auto requests = standin().control().Requests(standin::kHttpRequest);
  ASSERT_EQ(requests.size(), 3u);  // HEAD, GET, GET past the file's end, answered 416
  EXPECT_EQ(requests[2].range(), "bytes=" + std::to_string(kFileSize) + "-");
}

TEST_F(DownloadListTest, DeletingARowKeepsItsFileAndMovesTheRowsBelowUp) {
  serveSlowly("/slow.bin", 300 * 1000);
  for (const char* name : {"first.bin", "second.bin", "third.bin"}) {
    ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/slow.bin")),
                                                        target(QString::fromLatin1(name))));
  }
  DownloadWgt& list = DownloadWgt::instance();
  ASSERT_EQ(list.rows().size(), 3);
  DownloadLabel* second = list.rows()[1];
  DownloadLabel* third = list.rows()[2];
  EXPECT_EQ(third->y(), 160);
  const QSize container = list.container()->size();
  EXPECT_EQ(container.height(), 80 * 3 + 100);
  ASSERT_TRUE(
      testsupport::gui::waitFor([&] { return sizeOf(target(QStringLiteral("second.bin"))) > 0; }));

  QPointer<DownloadLabel> gone(second);
  testsupport::gui::press(second->deleteButton(), second->deleteButton()->rect().center());
  EXPECT_EQ(list.rows().size(), 2);
  EXPECT_EQ(third->y(), 80);
  EXPECT_EQ(list.container()->size(), container);
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return gone.isNull(); }));
  // What was received before the press may still reach the file as the
  // transfer closes it; after that the file stays as it is.
  qint64 partial = -1;
  ASSERT_TRUE(testsupport::gui::waitFor([&] {
    const qint64 before = sizeOf(target(QStringLiteral("second.bin")));
    QTest::qWait(600);
    partial = sizeOf(target(QStringLiteral("second.bin")));
    return partial == before;
  }));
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
  testsupport::gui::press(icon, icon->rect().center());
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
    EXPECT_FALSE(
        DownloadManager::instance().addDownload(address, target(QStringLiteral("refused.bin"))));
  }
  EXPECT_EQ(DownloadWgt::instance().rows().size(), rows);
  EXPECT_FALSE(QFileInfo::exists(target(QStringLiteral("refused.bin"))));
}

// The speed rule on a fake clock, with the events a transfer of 1 000 000
// bytes posts: paused after 522 240 bytes and resumed (libcurl then counts
// from 0 with the bytes left as its total, from the bytes held).
TEST(DownloadRow, TheSpeedChangesAtMostEveryHalfSecondAndRestartsFromZeroAfterAResume) {
  dvcommon::FakeClock clock;
  dvcommon::ScopedClock installed(&clock);
  DownloadLabel row(QStringLiteral("/tmp/a.bin"), 1000000, nullptr, nullptr);
  const double held = 522240;
  struct Step {
    int advanceMs;
    double total, now, offset;
    const char* shown;
  } steps[] = {
      {0, 1000000, 10240, 0, "1.02%   0.0KB/s"},        // too soon for a speed
      {1000, 1000000, 10240, 0, "1.02%   10.0KB/s"},    // 10 240 bytes in 1 s
      {400, 1000000, 512000, 0, "51.20%   10.0KB/s"},   // the share moves, the speed waits
      {200, 1000000, 522240, 0, "52.22%   833.3KB/s"},  // 512 000 bytes in 600 ms
      {600, 477760, 1024, held, "52.33%   0.0KB/s"},    // after the resume
      {600, 477760, 308224, held, "83.05%   500.0KB/s"},
      {100, 477760, 477760, held, "100.00%   0.0KB/s"},  // the end, 100 ms after the last speed
  };
  for (const Step& s : steps) {
    clock.advance(std::chrono::milliseconds(s.advanceMs));
    DnUpdateEvent event(s.total, s.now, s.offset);
    QApplication::sendEvent(&row, &event);
    EXPECT_EQ(row.progressText().toStdString(), s.shown);
  }
}

// The share of rows whose size request named no length (-1): the length
// the transfer names (after a resume, what is left beyond the bytes held),
// or the bytes alone; never above 100 %. A whole answer's length also beats
// another that the size request named; a run without a length counts
// against the size request's, from 0 again where it started the file over.
// A failed run shows what its file holds; one that went well shows a full
// row, whatever lengths were named.
TEST(DownloadRow, TheShareComesFromTheTransfersLengthWhenTheSizeRequestNamedNoneOrAnother) {
  dvcommon::FakeClock clock;
  dvcommon::ScopedClock installed(&clock);
  struct Step {
    double total, now, offset;
    const char* shown;
  };
  struct Case {
    const char* name;
    double headSize;
    std::vector<Step> steps;
    double failedWith;  // bytes the file holds at a failed end; -1: no end
    const char* shownAtTheEnd;
    double finishedWith = -1;  // bytes the file holds at an end that went well
  } cases[] = {
      {"length from the download",
       -1,
       {{0, 0, 0, "0.0KB   0.0KB/s"},
        {500, 0, 0, "0.00%   0.0KB/s"},
        {500, 250, 0, "50.00%   0.0KB/s"},
        {500, 500, 0, "100.00%   0.0KB/s"}},
       -1,
       "100.00%   0.0KB/s"},
      {"length only after a resume",
       -1,
       {{0, 1024, 0, "1.0KB   0.0KB/s"},
        {9216, 0, 1024, "10.00%   0.0KB/s"},
        {9216, 4096, 1024, "50.00%   0.0KB/s"}},
       -1,
       "50.00%   0.0KB/s"},
      {"no length at all",
       -1,
       {{0, 1536 * 1024, 0, "1.50MB   0.0KB/s"}},
       1610 * 1024,
       "1.57MB   下载失败"},
      {"the size request naming twice the length",
       6000,
       {{3000, 1500, 0, "50.00%   0.0KB/s"}, {3000, 3000, 0, "100.00%   0.0KB/s"}},
       -1,
       "100.00%   0.0KB/s"},
      {"the size request naming 0, then a resume",
       0,
       {{3000, 1000, 0, "33.33%   0.0KB/s"}, {2000, 1000, 1000, "66.67%   0.0KB/s"}},
       -1,
       "66.67%   0.0KB/s"},
      {"failed resume of a known size",
       3000,
       {{3000, 1000, 0, "33.33%   0.0KB/s"}, {2000, 1990, 1000, "99.67%   0.0KB/s"}},
       1000,
       "33.33%   下载失败"},
      {"failed with all bytes held",
       3000,
       {{3000, 3000, 0, "100.00%   0.0KB/s"}},
       3000,
       "99.99%   下载失败"},
      {"a body without a length, the size request having named its length",
       300000,
       {{0, 0, 0, "0.00%   0.0KB/s"}, {0, 150000, 0, "50.00%   0.0KB/s"}},
       -1,
       "50.00%   0.0KB/s"},
      {"started over by a run without a length",
       200000,
       {{120000, 0, 80000, "40.00%   0.0KB/s"}, {0, 1000, 0, "0.50%   0.0KB/s"}},
       -1,
       "0.50%   0.0KB/s"},
      {"finished empty, the size request having named 300000",
       300000,
       {{0, 0, 0, "0.00%   0.0KB/s"}},
       -1,
       "100.00%   0.0KB/s",
       0},
      {"finished without any length",
       -1,
       {{0, 2048, 0, "2.0KB   0.0KB/s"}},
       -1,
       "100.00%   0.0KB/s",
       2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadLabel row(QStringLiteral("/tmp/a.bin"), c.headSize, nullptr, nullptr);
    row.resize(600, DownloadLabel::kHeight);
    for (const Step& s : c.steps) {
      DnUpdateEvent event(s.total, s.now, s.offset);
      QApplication::sendEvent(&row, &event);
      EXPECT_EQ(row.progressText().toStdString(), s.shown);
      EXPECT_LE(row.ratio(), 1.0f);
    }
    if (c.failedWith >= 0) {
      TransferEnd end;
      end.fileBytes = c.failedWith;
      end.status = 500;
      DnEndEvent event(end);
      QApplication::sendEvent(&row, &event);
      EXPECT_TRUE(row.failed());
      EXPECT_EQ(row.pauseButton()->kind(), LabelBtn::kStart);
    }
    if (c.finishedWith >= 0) {
      TransferEnd end;
      end.ok = true;
      end.fileBytes = c.finishedWith;
      end.status = 200;
      DnEndEvent event(end);
      QApplication::sendEvent(&row, &event);
      EXPECT_TRUE(row.finished());
      EXPECT_FALSE(row.failed());
      EXPECT_EQ(row.ratio(), 1.0f);
      EXPECT_TRUE(row.pauseButton()->isHidden());
    }
    EXPECT_EQ(row.progressText().toStdString(), c.shownAtTheEnd);
  }
}

TEST_F(DownloadListTest, Screenshot) {
  serveSlowly("/slow.bin", 150 * 1000);
  for (const char* name : {"正射影像.tif", "点云.las", "航线规划.kml"}) {
    ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/slow.bin")),
                                                        target(QString::fromUtf8(name))));
  }
  // A fourth that the server cuts off at a fifth: failed.
  HttpResponse cut = standin::HttpFile("/data.bin");
  cut.set_cut_after(kFileSize / 5);
  standin().control().Respond(standin::kHttpRequest, cut, {{"path", "/cut.bin"}});
  ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/cut.bin")),
                                                      target(QStringLiteral("测区报告.pdf"))));
  // A fifth that finished.
  ASSERT_TRUE(DownloadManager::instance().addDownload(url(QStringLiteral("/data.bin")),
                                                      target(QStringLiteral("测区成果.zip"))));
  DownloadWgt& list = DownloadWgt::instance();
  DownloadLabel* paused = list.rows()[1];
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return list.rows()[3]->failed(); }));
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return list.rows()[4]->finished(); }));
  ASSERT_TRUE(testsupport::gui::waitFor([&] { return paused->ratio() > 0.15f; }));
  testsupport::gui::press(paused->pauseButton(), paused->pauseButton()->rect().center());
  QTest::qWait(1200);
  EXPECT_TRUE(desktest::saveScreenshot(&list, QStringLiteral("desktop_download_list")));
}

}  // namespace

#include "download_list_tests.moc"
