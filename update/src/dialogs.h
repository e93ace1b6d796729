// The updater's three windows, shown only in desktop mode: the progress
// dialog while the package is fetched and started, then the finish dialog
// (new version and update notes) or the failure dialog. Each is a frameless
// top-level window of 316 x 430 pixels whose picture (a movie of the
// program's resources) covers it whole, with the other widgets on top.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

class QMovie;

namespace Ui {
class UpdateDialog;
class FinishDialog;
class FailedDialog;
}  // namespace Ui

namespace updater {

// The pictures, compiled in under the prefix "/new/prefix1".
constexpr char kProgressPicture[] = ":/new/prefix1/imgs/4.gif";
constexpr char kFinishPicture[] = ":/new/prefix1/imgs/5.jpg";
constexpr char kFailedPicture[] = ":/new/prefix1/imgs/6.jpg";

// The progress dialog: the turning picture alone, no button.
class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateDialog(QWidget* parent = nullptr);
  ~UpdateDialog() override;

 private:
  std::unique_ptr<Ui::UpdateDialog> ui_;
  std::unique_ptr<QMovie> movie_;
};

// The finish dialog: the version text, the update notes and 确定, which
// closes it.
class FinishDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FinishDialog(QWidget* parent = nullptr);
  ~FinishDialog() override;

  // "当前版本号:" followed by version (local code page).
  void setVersionText(const char* version);
  // Every line (local code page) followed by a line break, as plain text:
  // the notes come from the server, and rich text would let them pull files
  // or links into the dialog.
  void setUpdateNotes(std::vector<std::string> lines);

 private:
  std::unique_ptr<Ui::FinishDialog> ui_;
  std::unique_ptr<QMovie> movie_;
};

// The failure dialog: the picture with its caption and 确定, which closes it.
class FailedDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FailedDialog(QWidget* parent = nullptr);
  ~FailedDialog() override;

 private:
  std::unique_ptr<Ui::FailedDialog> ui_;
  std::unique_ptr<QMovie> movie_;
};

}  // namespace updater
