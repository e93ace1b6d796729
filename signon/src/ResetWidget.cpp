/*
 * Builds the password reset dialog, in two versions chosen by shortForms(). The full version asks
 * for the phone, a verification code and the new password twice; it requests the code through the
 * code button and calls resetPasswd. The short version hides the code row, shows an old-password
 * row, takes a login name in the phone field and calls resetPasswd1. ResetContentWgt builds every
 * row once and hides the unused ones in its constructor. ResetWidget sizes the window to 379 x 250
 * or 379 x 350 to match.
 */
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

using signon::shortForms;

ResetContentWgt::ResetContentWgt(QWidget* parent)
    : QWidget(parent), m_codeButton(tr("点击获取验证码"), nullptr) {
  // createForm must run first, because it sets m_codeIcon, m_oldPasswordIcon and m_grid, which
  // both branches below use.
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
    // The full version resets by code, so the old-password row is hidden.
    m_oldPasswordIcon->hide();
    m_oldPasswordEdit.hide();
  }
}

ResetContentWgt::~ResetContentWgt() = default;

void ResetContentWgt::createForm() {
  signon::setUpField(m_phoneEdit, "phoneEdit", tr("请输入手机号"));
  signon::setUpField(m_codeEdit, "codeEdit", tr("请输入验证码"));
  signon::setUpField(m_oldPasswordEdit, "oldPasswordEdit", tr("输入原始密码"),
                     signon::FieldEcho::Hidden);
  signon::setUpField(m_newPasswordEdit, "newPasswordEdit", tr("输入密码"),
                     signon::FieldEcho::Hidden);
  signon::setUpField(m_repeatEdit, "repeatEdit", tr("重复密码"), signon::FieldEcho::Hidden);
  signon::setUpCodeButton(m_codeButton);
  signon::setUpActionButton(m_resetButton, "resetButton", tr("重置密码"));

  QGridLayout* grid = signon::newFormGrid();
  // Rows are numbered from 1, so row 0 stays empty. The old-password row 3 is always built, even
  // when it is hidden.
  signon::addFieldRow(grid, 1, ":/Image/SysButton/phonenum.png", m_phoneEdit);
  m_codeIcon = signon::addCodeRow(grid, 2, m_codeEdit, m_codeButton);
  // The row's icon label is kept so that the constructor can hide the whole row.
  m_oldPasswordIcon =
      signon::addFieldRow(grid, 3, ":/Image/SysButton/passwd1.png", m_oldPasswordEdit);
  signon::addFieldRow(grid, 4, ":/Image/SysButton/passwd1.png", m_newPasswordEdit);
  signon::addFieldRow(grid, 5, ":/Image/SysButton/passwd1.png", m_repeatEdit);

  auto* box = new QVBoxLayout;
  box->addLayout(grid);
  // A 30-pixel gap between the grid and the button, which the register form's layout does not
  // have.
  box->addSpacing(30);
  box->addWidget(&m_resetButton, 0, Qt::AlignCenter);
  box->setContentsMargins(30, 30, 30, 0);
  setLayout(box);
  // Stored only after the layout is set; the constructor uses it for the short version's spacing.
  m_grid = grid;
}

void ResetContentWgt::getCheckNum_st() {
  // Unlike the register form, a failure uses LibraryText and no parent widget. m_codeSent is set
  // only on success.
  if (signon::requestCheckNum(m_phoneEdit.text(), &m_codeButton,
                              signon::CodeFailureText::LibraryText, nullptr))
    m_codeSent = true;
}

void ResetContentWgt::reset_st() {
  std::string error;
  int result = 0;
  QString text;
  if (!shortForms()) {
    // The full version requires the code, the phone and both new-password fields. On false,
    // nothing is sent.
    if (!signon::checkForm({&m_codeEdit, &m_phoneEdit, &m_newPasswordEdit, &m_repeatEdit},
                           m_newPasswordEdit, m_repeatEdit, tr("信息不完善"), this))
      return;
    // Only the service knows the code; without one sent for this form there
    // is nothing it could accept.
    if (!m_codeSent) {
      signon::showMessageBox(tr("验证码不正确"), this);
      return;
    }
    result = CPermitMgr::GetSinglePton()->resetPasswd(m_phoneEdit.text(), m_codeEdit.text(),
                                                      m_newPasswordEdit.text(), error);
    // Any result other than PERMIT_OK shows the service's error text, converted from the local
    // code page.
    text = result == PERMIT_OK ? tr("密码重置成功") : dvcommon::fromLocal(error);
  } else {
    // The short version requires the login name, the old password and both new-password fields.
    if (!signon::checkForm({&m_phoneEdit, &m_oldPasswordEdit, &m_newPasswordEdit, &m_repeatEdit},
                           m_newPasswordEdit, m_repeatEdit, tr("信息不完善！"), this))
      return;
    result = CPermitMgr::GetSinglePton()->resetPasswd1(m_phoneEdit.text(), m_oldPasswordEdit.text(),
                                                       m_newPasswordEdit.text(), error);
    // Each known failure has its own text, and any other code falls to the unknown-error text.
    switch (result) {
      case PERMIT_OK:
        text = tr("密码重置成功！");
        break;
      case PERMIT_FAILED:
        text = dvcommon::fromLocal(error);
        break;
      case PERMIT_OLD_PASSWORD_WRONG:
        text = tr("原始密码错误！");
        break;
      case PERMIT_NO_SUCH_ACCOUNT:
        text = tr("登录名不存在！");
        break;
      default:
        text = tr("未知错误！");
        break;
    }
  }
  // PERMIT_OK is the only result passed on as success.
  signon::finishForm(this, text, result == PERMIT_OK);
}

ResetWidget::ResetWidget(QWidget* parent)
    : FramelessDlg(40, QCoreApplication::translate("ResetWidget", "找回密码"), parent) {
  setObjectName(QStringLiteral("resetWidget"));
  closeButton()->setAutoDefault(false);
  // 250 pixels for the short version's four rows, and 350 for the full version's.
  setFixedSize(379, shortForms() ? 250 : 350);
  setContentWidget(new ResetContentWgt(this));
}

ResetWidget::~ResetWidget() = default;
