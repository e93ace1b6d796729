// The add-program dialog: a form through which the user puts a local program
// onto the my-desktop page. The caller runs exec() and, on 1, takes record().
// OK with an empty path keeps the dialog open; nothing is checked on disk
// here.
#pragma once

#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "model/AppRecord.h"
#include "ui/FramelessDlg.h"

namespace desk {

class AddAppContentWgt : public QFrame {
  Q_OBJECT
 public:
  explicit AddAppContentWgt(QDialog* dialog);

  QLineEdit shortNameEdit;
  QLineEdit productNameEdit;
  QLineEdit versionEdit;
  QPlainTextEdit descriptionEdit;
  QLineEdit pathEdit;
  KmDlgBtn* openButton = nullptr;
  KmDlgBtn* okButton = nullptr;
  KmDlgBtn* cancelButton = nullptr;

 public slots:
  // The system's file-open dialog: the chosen path (empty when cancelled)
  // goes into the path edit, and its file name into the empty name edits.
  void openFile_st();
};

class AddAppDlg : public FramelessDlg {
  Q_OBJECT
 public:
  explicit AddAppDlg(QWidget* parent);

  // Filled when the dialog is accepted: localId -1, needp 0, cate 0, idx 0,
  // the texts of the form in the local code page.
  const AppRecord& record() const { return m_record; }
  AddAppContentWgt* form() const { return m_form; }

 public slots:
  void accept() override;

 private:
  AppRecord m_record;
  AddAppContentWgt* m_form;
};

}  // namespace desk
