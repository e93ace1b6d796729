// The updater's parts in this process: the notes reader and its folders, the
// dialogs and their pictures, the progress callback, the rate service's
// listening address, the end wait for the download thread.
#include <unistd.h>

#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dialogs.h"
#include "download_thread.h"
#include "dvcommon/LocalCodePage.h"
#include "install.h"
#include "update_notes.h"

namespace {

namespace fs = std::filesystem;

// A folder tree of its own as the current folder: <root>/Apps/KelmoraNet.
class InFolder : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX of pattern in place with a unique name; the current folder becomes
  // the product folder <root>/Apps/KelmoraNet, whose files folder is <root>/Apps/.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "updparts-XXXXXX").string();
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/Apps/KelmoraNet");
    old_ = fs::current_path();
    fs::current_path(root_ + "/Apps/KelmoraNet");
  }
  // The old current folder comes back first, so the tree is not removed from under the process's
  // current folder.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  // Writes the notes into <root>/Apps, the files folder of both the product folder and an app
  // folder one below it.
  void writeNotes(const std::string& bytes) {
    std::ofstream(root_ + "/Apps/updateinfo", std::ios::binary) << bytes;
  }
  bool notesLeft() const { return fs::exists(root_ + "/Apps/updateinfo"); }

  std::string root_;
  fs::path old_;
};

// The rows share one fixture and each read deletes the file, so every row starts without a notes
// file.
TEST_F(InFolder, TheNotesAreReadOnceFromTheParentOfTheCurrentFolder) {
  EXPECT_EQ(updater::currentDirectory(), root_ + "/Apps/KelmoraNet");
  EXPECT_EQ(updater::parentOfCurrentDir(), root_ + "/Apps/");

  struct Row {
    const char* name;
    const char* bytes;  // null: no file
    std::vector<std::string> lines;
  };
  // An empty file gives no lines, as the first getline already fails; a final CR LF adds no empty
  // last line, so "a\r\n\r\nb\r\n" gives a, an empty line, b.
  const Row rows[] = {
      {"no file", nullptr, {}},
      {"CR LF, LF and a last line without a break", "one\r\ntwo\nthree", {"one", "two", "three"}},
      {"empty lines kept", "a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"empty file", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row without bytes writes nothing, so readUpdateInfo meets a missing file and its unlink
    // has nothing to remove.
    if (row.bytes) writeNotes(row.bytes);
    EXPECT_EQ(updater::readUpdateInfo(), row.lines);
    EXPECT_FALSE(notesLeft()) << "shown at most once";
  }
}

// The flag and notes files lie where the release watcher put them: beside
// the product folder of the current folder, which is the host's folder.
TEST_F(InFolder, TheFilesFolderFollowsTheProductFolderRule) {
  // Each cwd is made below the root and entered in turn; expected is the files folder that the
  // product-folder rule gives there, with its trailing '/'.
  struct Row {
    const char* cwd;       // below the root
    const char* expected;  // below the root
  } rows[] = {
      {"/Apps/KelmoraNet", "/Apps/"},          // the product folder: its parent
      {"/Apps/KelmoraNet/app-001", "/Apps/"},  // an app one folder below it
      {"/Tools", "/Tools/"},                   // no product folder: the folder itself
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cwd);
    fs::create_directories(root_ + row.cwd);
    fs::current_path(root_ + row.cwd);
    EXPECT_EQ(updater::filesFolder(), root_ + row.expected);
  }
  // From an app folder one below the product folder, the notes in <root>/Apps are found and
  // removed.
  fs::current_path(root_ + "/Apps/KelmoraNet/app-001");
  writeNotes("notes of an app's update");
  EXPECT_EQ(updater::readUpdateInfo(), std::vector<std::string>{"notes of an app's update"});
  EXPECT_FALSE(notesLeft());
}

// The parent of the current folder.
TEST(Folders, TheParentIsTheTextUpToTheLastSlash) {
  // At the root the text up to and including the last '/' is "/" itself; the old folder is
  // restored afterwards.
  const std::string old = fs::current_path();
  fs::current_path("/");
  EXPECT_EQ(updater::parentOfCurrentDir(), "/");
  fs::current_path(old);
}

// Each picture must decode with its format, the dialogs' 316x430 size and its frame count; a
// loopCount of -1 means the animation repeats without end.
TEST(Pictures, TheDialogsPicturesAreCompiledInAsDescribed) {
  struct Row {
    const char* path;
    const char* format;
    int frames;
  };
  for (const Row& row :
       {Row{updater::kProgressPicture, "gif", 38}, Row{updater::kFinishPicture, "jpeg", 1},
        Row{updater::kFailedPicture, "jpeg", 1}}) {
    SCOPED_TRACE(row.path);
    QImageReader reader(QString::fromLatin1(row.path));
    EXPECT_EQ(reader.format(), QByteArray(row.format));
    EXPECT_EQ(reader.size(), QSize(316, 430));
    EXPECT_EQ(reader.imageCount(), row.frames);
    if (row.frames > 1) {
      EXPECT_EQ(reader.loopCount(), -1) << "repeats without end";
    }
    // Reading stops at the first frame that fails, so read falls short and the reader's error text
    // is printed.
    int read = 0;
    QImage frame;
    while (read < row.frames && reader.read(&frame)) ++read;
    EXPECT_EQ(read, row.frames) << reader.errorString().toStdString();
  }
}

// The widgets of a dialog by object name.
template <typename W>
W* child(QWidget& dialog, const char* name) {
  W* w = dialog.findChild<W*>(QString::fromLatin1(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

TEST(Dialogs, EachIsAFramelessPictureOfFixedSizeWithItsWidgetsOnTop) {
  updater::UpdateDialog progress;
  updater::FinishDialog finish;
  updater::FailedDialog failed;
  struct Row {
    QDialog* dialog;
    const char* title;
    const char* picture;
  };
  for (const Row& row : {Row{&progress, "UpdateDialog", updater::kProgressPicture},
                         Row{&finish, "FinishDialog", updater::kFinishPicture},
                         Row{&failed, "FailedDialog", updater::kFailedPicture}}) {
    SCOPED_TRACE(row.title);
    QDialog& d = *row.dialog;
    // A window without frame, title or buttons of the window system.
    EXPECT_EQ(d.windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    EXPECT_EQ(d.windowTitle(), QString::fromLatin1(row.title));
    EXPECT_EQ(d.minimumSize(), QSize(316, 430));
    EXPECT_EQ(d.maximumSize(), QSize(316, 430));
    EXPECT_EQ(d.contentsMargins(), QMargins());
    EXPECT_EQ(d.parentWidget(), nullptr);
    QLabel* picture = child<QLabel>(d, "label");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->geometry(), QRect(0, 0, 316, 430));
    ASSERT_NE(picture->movie(), nullptr);
    EXPECT_EQ(picture->movie()->fileName(), QString::fromLatin1(row.picture));
    EXPECT_EQ(picture->movie()->state(), QMovie::Running);
    // The picture lies below every other widget.
    EXPECT_EQ(d.children().indexOf(picture),
              d.children().indexOf(d.findChildren<QWidget*>().first()));
  }
  // Places inside the 316x430 picture; the two OK buttons differ in position and height.
  EXPECT_EQ(child<QLabel>(finish, "label_2")->geometry(), QRect(20, 400, 121, 16));
  QTextBrowser* notes = child<QTextBrowser>(finish, "textBrowser");
  EXPECT_EQ(notes->geometry(), QRect(20, 230, 256, 141));
  EXPECT_EQ(notes->styleSheet(), QStringLiteral("border: none;"));
  EXPECT_TRUE(notes->toPlainText().isEmpty());
  EXPECT_EQ(child<QPushButton>(finish, "pushButton")->geometry(), QRect(230, 400, 75, 21));
  EXPECT_EQ(child<QPushButton>(failed, "pushButton")->geometry(), QRect(220, 400, 75, 23));
  // Each OK button must hide its shown dialog when clicked.
  for (QDialog* d : {static_cast<QDialog*>(&finish), static_cast<QDialog*>(&failed)}) {
    QPushButton* ok = child<QPushButton>(*d, "pushButton");
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    d->show();
    ok->click();
    EXPECT_FALSE(d->isVisible()) << "the button closes its dialog";
  }
}

TEST(Dialogs, TheFinishDialogShowsVersionAndNotesAsPlainTextInTheLocalCodePage) {
  updater::FinishDialog finish;
  QLabel* version = child<QLabel>(finish, "label_2");
  QTextBrowser* notes = child<QTextBrowser>(finish, "textBrowser");

  // The version is shown after a fixed prefix; markup in it must stay plain text, as textFormat
  // shows.
  finish.setVersionText("2.1.0.5");
  EXPECT_EQ(version->text(), QStringLiteral("当前版本号:2.1.0.5"));
  finish.setVersionText("<b>9</b>");
  EXPECT_EQ(version->textFormat(), Qt::PlainText);

  // Notes that look like markup from their first line on stay text.
  finish.setUpdateNotes({"<img src=\"/etc/hostname\">", "<a href=\"http://x.example/\">link</a>"});
  // Each note line is followed by a line break, the last one too, and the tags appear as
  // characters.
  EXPECT_EQ(
      notes->toPlainText(),
      QStringLiteral("<img src=\"/etc/hostname\">\n<a href=\"http://x.example/\">link</a>\n"));
  EXPECT_FALSE(notes->toHtml().contains("<img")) << "no picture pulled in";
  EXPECT_FALSE(notes->toHtml().contains("<a href")) << "no link made";

  // GBK bytes when the local code page is GBK.
  dvcommon::setLocalCodePage(dvcommon::CodePage::Gbk);
  finish.setUpdateNotes({dvcommon::utf8ToLocal("修复")});
  finish.setVersionText(dvcommon::utf8ToLocal("二").c_str());
  dvcommon::setLocalCodePage(dvcommon::CodePage::Utf8);
  EXPECT_EQ(notes->toPlainText(), QStringLiteral("修复\n"));
  EXPECT_EQ(version->text(), QStringLiteral("当前版本号:二"));
}

TEST(Progress, CallsSetPercentAndTheFlagAndAFailureSetsTheState) {
  // downloadState() is process-wide and never reset, so these starting values hold only while
  // nothing earlier in this process touched it.
  updater::DownloadState& s = updater::downloadState();
  std::atomic<bool> done{false};
  EXPECT_EQ(s.state.load(), 0);
  EXPECT_EQ(s.persent.load(), 0);
  EXPECT_EQ(s.unzip_state.load(), -1);
  // Percents below 100 update persent and leave the flag clear.
  for (int percent : {1, 50}) {
    updater::onTransferProgress("t", 0, percent, &done);
    EXPECT_EQ(s.persent.load(), percent);
    EXPECT_FALSE(done.load());
  }
  // 100 sets the flag without a failure, so state stays 0.
  updater::onTransferProgress("t", 0, 100, &done);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(s.state.load(), 0);

  // A result of 10 is a failure: it sets state 1 and the flag again, and its percent 0 is not
  // stored.
  done = false;
  updater::onTransferProgress("t", 10, 0, &done);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(s.state.load(), 1);
  EXPECT_EQ(s.persent.load(), 100) << "a failure keeps the last percent";

  // fillRateInfo copies the three fields but leaves appId, which snprintf fills within its array
  // bound.
  release_watch::RateInfo record{};
  std::snprintf(record.appId, sizeof(record.appId), "%s", "kept");
  updater::fillRateInfo(record);
  EXPECT_STREQ(record.appId, "kept");
  EXPECT_EQ(record.state, 1);
  EXPECT_EQ(record.persent, 100);
  EXPECT_EQ(record.unzip_state, -1);
}

TEST(RateService, ListensOnLoopbackAtThePortOfTheCommandLine) {
  EXPECT_EQ(updater::rateListenAddress("0.0.0.0:32124"), "127.0.0.1:32124");
  EXPECT_EQ(updater::rateListenAddress("10.1.2.3:40000"), "127.0.0.1:40000");
  EXPECT_EQ(updater::rateListenAddress("null"), "null");
  EXPECT_EQ(updater::rateListenAddress(""), "");
}

// The program's end waits for its download thread; a thread that ended
// without running (its start failed) must not keep it waiting for good.
TEST(DownloadThread, TheEndWaitReturnsAlsoForAThreadThatNeverRan) {
  // ran is what waitForEnd must report for the row.
  const struct {
    const char* name;
    bool started;
    bool ran;  // expected
  } rows[] = {{"a thread that ran (no mode: nothing to do)", true, true},
              {"a thread that never ran", false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The arguments name no mode, so a started thread has nothing to do and ends; 10 ms is the
    // poll step and the empty callback does nothing.
    updater::DownLoadThread thread(8, "", "", "", "", "", "", "");
    if (row.started) thread.start();
    EXPECT_EQ(updater::waitForEnd(thread, std::chrono::milliseconds(10), {}), row.ran);
    // An unstarted thread is neither running nor finished, so only started rows must be finished.
    EXPECT_TRUE(thread.isFinished() || !row.started);
  }
}

}  // namespace
