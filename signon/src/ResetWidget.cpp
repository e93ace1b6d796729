#include "signon/ResetWidget.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <string>

#include "AccountForms.h"
#include "dvcommon/LocalCodePage.h"
#include "permitmgr/CPermitMgr.h"
#include "signon/CPushButton.h"

using signon::fieldIcon;
using signon::shortForms;

ResetContentWgt::ResetContentWgt(QWidget* parent)
    : QWidget(parent), m_codeButton(tr("点击获取验证码"), nullptr) {
  createForm();
  connect(&m_codeButton, &QPushButton::clicked, this, &ResetContentWgt::getCheckNum_st);
  connect(&m_resetButton, &QPushButton::clicked, this, &ResetContentWgt::reset_st);
  if (shortForms()) {
    m_codeIcon->hide();
    m_codeEdit.hide();
    m_codeButton.hide();
    m_phoneEdit.setPlaceholderText(tr("请输入登录名！"));
    // Four rows and the button in the short window's 300 pixels.
    m_grid->setVerticalSpacing(15);
  } else {
    m_oldPasswordIcon->hide();
    m_oldPasswordEdit.hide();
  }
}

ResetContentWgt::~ResetContentWgt() = default;

void ResetContentWgt::createForm() {
  signon::setUpField(m_phoneEdit, "phoneEdit", tr("请输入手机号"));
  signon::setUpField(m_codeEdit, "codeEdit", tr("请输入验证码"));
  signon::setUpField(m_oldPasswordEdit, "oldPasswordEdit", tr("输入原始密码"), signon::FieldEcho::Hidden);
  signon::setUpField(m_newPasswordEdit, "newPasswordEdit", tr("输入密码"), signon::FieldEcho::Hidden);
  signon::setUpField(m_repeatEdit, "repeatEdit", tr("重复密码"), signon::FieldEcho::Hidden);
  signon::setUpCodeButton(m_codeButton);
  signon::setUpActionButton(m_resetButton, "resetButton", tr("重置密码"));

  auto* grid = new QGridLayout;
  grid->setVerticalSpacing(25);
  // The fields take the width; the icon column keeps its own, also when a
  // row of the form is hidden.
  for (int column = 1; column <= 4; ++column) grid->setColumnStretch(column, 1);
  grid->addWidget(fieldIcon(":/Image/SysButton/phonenum.png"), 1, 0);
  grid->addWidget(&m_phoneEdit, 1, 1, 1, 4);
  QLabel* codeIcon = fieldIcon(":/Image/SysButton/checknum.png");
  m_codeIcon = codeIcon;
  grid->addWidget(codeIcon, 2, 0);
  grid->addWidget(&m_codeEdit, 2, 1, 1, 2);
  grid->addWidget(&m_codeButton, 2, 3, 1, 2);
  QLabel* oldIcon = fieldIcon(":/Image/SysButton/passwd1.png");
  m_oldPasswordIcon = oldIcon;
  grid->addWidget(oldIcon, 3, 0);
  grid->addWidget(&m_oldPasswordEdit, 3, 1, 1, 4);
  grid->addWidget(fieldIcon(":/Image/SysButton/passwd1.png"), 4, 0);
  grid->addWidget(&m_newPasswordEdit, 4, 1, 1, 4);
  grid->addWidget(fieldIcon(":/Image/SysButton/passwd1.png"), 5, 0);
  grid->addWidget(&m_repeatEdit, 5, 1, 1, 4);

  auto* box = new QVBoxLayout;
  box->addLayout(grid);
  box->addSpacing(30);
  box->addWidget(&m_resetButton, 0, Qt::AlignCenter);
  box->setContentsMargins(30, 30, 30, 0);
  setLayout(box);
  m_grid = grid;
}

void ResetContentWgt::getCheckNum_st() {
  if (signon::requestCheckNum(m_phoneEdit.text(), &m_codeButton, signon::CodeFailureText::LibraryText, nullptr))
    m_codeSent = true;
}

void ResetContentWgt::reset_st() {
  std::string error;
  int result = 0;
  QString text;
  if (!shortForms()) {
    if (!signon::checkForm({&m_codeEdit, &m_phoneEdit, &m_newPasswordEdit, &m_repeatEdit}, m_newPasswordEdit,
                           m_repeatEdit, tr("信息不完善"), this))
      return;
    // Only the service knows the code; without one sent for this form there
    // is nothing it could accept.
    if (!m_codeSent) {
      signon::showMessageBox(tr("验证码不正确"), this);
      return;
    }
    result = CPermitMgr::GetSinglePton()->resetPasswd(m_phoneEdit.text(), m_codeEdit.text(),
                                                      m_newPasswordEdit.text(), error);
    text = result == PERMIT_OK ? tr("密码重置成功") : dvcommon::fromLocal(error);
  } else {
    if (!signon::checkForm({&m_phoneEdit, &m_oldPasswordEdit, &m_newPasswordEdit, &m_repeatEdit},
                           m_newPasswordEdit, m_repeatEdit, tr("信息不完善！"), this))
      return;
    result = CPermitMgr::GetSinglePton()->resetPasswd1(m_phoneEdit.text(), m_oldPasswordEdit.text(),
                                                       m_newPasswordEdit.text(), error);
    switch (result) {
      case PERMIT_OK: text = tr("密码重置成功！"); break;
      case PERMIT_FAILED: text = dvcommon::fromLocal(error); break;
      case PERMIT_OLD_PASSWORD_WRONG: text = tr("原始密码错误！"); break;
      case PERMIT_NO_SUCH_ACCOUNT: text = tr("登录名不存在！"); break;
      default: text = tr("未知错误！"); break;
    }
  }
  signon::finishForm(this, text, result == PERMIT_OK);
}

ResetWidget::ResetWidget(QWidget* parent)
    : FramelessDlg(40, QCoreApplication::translate("ResetWidget", "找回密码"), parent) {
  setObjectName(QStringLiteral("resetWidget"));
  closeButton()->setAutoDefault(false);
  setFixedSize(379, shortForms() ? 250 : 350);
  setContentWidget(new ResetContentWgt(this));
}

ResetWidget::~ResetWidget() = default;
