/*
 * Builds the add-program form and turns what it holds into an AppRecord. The content frame lays
 * out the name, version, description and path fields and wires its OK and cancel buttons to the
 * dialog's accept and reject. openFile_st fills the path and any empty name fields from a chosen
 * file. AddAppDlg::accept copies the texts, converted to the local code page, into the record and
 * only then closes the dialog.
 */
#include "ui/AddAppDlg.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "dvcommon/LocalCodePage.h"

namespace desk {

AddAppContentWgt::AddAppContentWgt(QDialog* dialog) : QFrame(dialog) {
  setFrameShape(QFrame::Box);
  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(QStringLiteral("简称"), this), 0, 0, 1, 1);
  grid->addWidget(&shortNameEdit, 0, 1, 1, 4);
  grid->addWidget(new QLabel(QStringLiteral("产品名称"), this), 1, 0, 1, 1);
  grid->addWidget(&productNameEdit, 1, 1, 1, 4);
  grid->addWidget(new QLabel(QStringLiteral("产品版本"), this), 2, 0, 1, 1);
  grid->addWidget(&versionEdit, 2, 1, 1, 4);
  grid->addWidget(new QLabel(QStringLiteral("产品描述"), this), 3, 0, 1, 1);
  // The description spans rows 3 to 6, which is why the path row is 7.
  grid->addWidget(&descriptionEdit, 3, 1, 4, 4);
  grid->addWidget(new QLabel(QStringLiteral("路径"), this), 7, 0, 1, 1);
  grid->addWidget(&pathEdit, 7, 1, 1, 3);
  openButton = new KmDlgBtn(QStringLiteral("打开"));
  grid->addWidget(openButton, 7, 4, 1, 1);
  layout->addLayout(grid);
  auto* buttons = new QHBoxLayout;
  okButton = new KmDlgBtn(QStringLiteral("确定"));
  cancelButton = new KmDlgBtn(QStringLiteral("取消"));
  buttons->addWidget(okButton, 0);
  buttons->addWidget(cancelButton, 0);
  layout->addLayout(buttons);
  connect(openButton, &QPushButton::clicked, this, &AddAppContentWgt::openFile_st);
  connect(okButton, &QPushButton::clicked, dialog, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
}

void AddAppContentWgt::openFile_st() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("打开可执行文件"));
  // The path edit is set before the empty check, so cancelling the file dialog clears any earlier
  // path.
  pathEdit.setText(path);
  if (path.isEmpty()) return;
  const QString fileName = QFileInfo(path).fileName();
  // Names the user already typed are kept; picking C:/tools/app.exe fills only the empty name
  // edits with app.exe.
  if (productNameEdit.text().isEmpty()) productNameEdit.setText(fileName);
  if (shortNameEdit.text().isEmpty()) shortNameEdit.setText(fileName);
}

AddAppDlg::AddAppDlg(QWidget* parent) : FramelessDlg(60, QString(), parent) {
  setWindowModality(Qt::WindowModal);
  m_form = new AddAppContentWgt(this);
  setContentWidget(m_form);
}

void AddAppDlg::accept() {
  const std::string path = dvcommon::toLocalString(m_form->pathEdit.text());
  // An empty path returns without calling the base accept, so the dialog stays open and m_record
  // keeps its earlier contents.
  if (path.empty()) return;
  m_record.path = path;
  m_record.localId = -1;
  m_record.shortname = dvcommon::toLocalString(m_form->shortNameEdit.text());
  m_record.name = dvcommon::toLocalString(m_form->productNameEdit.text());
  m_record.ver = dvcommon::toLocalString(m_form->versionEdit.text());
  m_record.des = dvcommon::toLocalString(m_form->descriptionEdit.toPlainText());
  m_record.needp = 0;
  // The form gives no category or store order; a local program has neither.
  m_record.cate = 0;
  m_record.idx = 0;
  FramelessDlg::accept();
}

}  // namespace desk
