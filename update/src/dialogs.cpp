// The three dialogs of desktop mode.
#include "dialogs.h"

#include <QLabel>
#include <QMovie>

#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "ui_faileddialog.h"
#include "ui_finishdialog.h"
#include "ui_updatedialog.h"

namespace updater {

namespace {

// What the three share: a frameless window of fixed size, its picture
// playing in the label that covers it.
template <typename Form>
std::unique_ptr<QMovie> setUpPictureDialog(QDialog* dialog, Form* ui, const char* picture) {
  DV_ASSERT_GUI_THREAD();
  ui->setupUi(dialog);
  dialog->setWindowFlags(Qt::FramelessWindowHint);
  dialog->setFixedSize(316, 430);
  dialog->setContentsMargins(0, 0, 0, 0);
  ui->label->setContentsMargins(0, 0, 0, 0);
  std::unique_ptr<QMovie> movie(new QMovie(QString::fromLatin1(picture)));
  ui->label->setMovie(movie.get());
  movie->start();
  return movie;
}

}  // namespace

UpdateDialog::UpdateDialog(QWidget* parent) : QDialog(parent), ui_(new Ui::UpdateDialog) {
  movie_ = setUpPictureDialog(this, ui_.get(), kProgressPicture);
}

UpdateDialog::~UpdateDialog() = default;

FinishDialog::FinishDialog(QWidget* parent) : QDialog(parent), ui_(new Ui::FinishDialog) {
  movie_ = setUpPictureDialog(this, ui_.get(), kFinishPicture);
  // The version comes from the server through the command line.
  ui_->label_2->setTextFormat(Qt::PlainText);
  // The label's fixed 121 pixels take "当前版本号:" and a version of four
  // parts in the 12-pixel type of the original's system font, whatever the
  // default font here.
  QFont font = ui_->label_2->font();
  font.setPixelSize(12);
  ui_->label_2->setFont(font);
}

FinishDialog::~FinishDialog() = default;

void FinishDialog::setVersionText(const char* version) {
  DV_ASSERT_GUI_THREAD();
  ui_->label_2->setText(QStringLiteral("当前版本号:") + dvcommon::fromLocal(version));
}

void FinishDialog::setUpdateNotes(std::vector<std::string> lines) {
  DV_ASSERT_GUI_THREAD();
  QString text;
  for (const std::string& line : lines) text += dvcommon::fromLocal(line) + QLatin1Char('\n');
  ui_->textBrowser->setPlainText(text);
}

FailedDialog::FailedDialog(QWidget* parent) : QDialog(parent), ui_(new Ui::FailedDialog) {
  movie_ = setUpPictureDialog(this, ui_.get(), kFailedPicture);
}

FailedDialog::~FailedDialog() = default;

}  // namespace updater
