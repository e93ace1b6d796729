/*
 * Builds the account registration dialog, in two versions chosen by shortForms().
 * RegisterContentWgt lays out user, phone, code and two password fields with a code button and a
 * register button. RegisterWidget wraps that content in a fixed 379 x 350 frameless window. The
 * code button asks for a verification code for the phone number and sets m_codeSent on success.
 * The register button checks the form, calls CPermitMgr (registerUser for the full version,
 * registerUser1 for the short one, which has no code row and takes a login name in the phone
 * field) and turns the result code into text for finishForm.
 */
#include "signon/RegisterWidget.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <string>

#include "AccountForms.h"
#include "dvcommon/LocalCodePage.h"
#include "permitmgr/CPermitMgr.h"
#include "signon/CPushButton.h"
#include "signon/CSignonMgr.h"

using signon::shortForms;

RegisterContentWgt::RegisterContentWgt(QWidget* parent)
    : QWidget(parent), m_codeButton(tr("点击获取验证码"), nullptr) {
  // createForm must run first, because it sets m_codeIcon, which the short-version branch below
  // hides.
  createForm();
  connect(&m_codeButton, &QPushButton::clicked, this, &RegisterContentWgt::getCheckNum_st);
  connect(&m_registerButton, &QPushButton::clicked, this, &RegisterContentWgt::register_st);
  // The short version hides the whole code row (icon, field and button), and register_st skips the
  // code check for it.
  if (shortForms()) {
    m_codeIcon->hide();
    m_codeEdit.hide();
    m_codeButton.hide();
    m_phoneEdit.setPlaceholderText(tr("登录名（建议：手机号）"));
  }
}

RegisterContentWgt::~RegisterContentWgt() = default;

void RegisterContentWgt::createForm() {
  signon::setUpField(m_userEdit, "userEdit", tr("用户名"));
  signon::setUpField(m_phoneEdit, "phoneEdit", tr("请输入手机号"));
  signon::setUpField(m_codeEdit, "codeEdit", tr("请输入验证码"));
  signon::setUpField(m_passwordEdit, "passwordEdit", tr("输入密码"), signon::FieldEcho::Hidden);
  signon::setUpField(m_repeatEdit, "repeatEdit", tr("重复密码"), signon::FieldEcho::Hidden);
  signon::setUpCodeButton(m_codeButton);
  signon::setUpActionButton(m_registerButton, "registerButton", tr("注\t   册"));

  QGridLayout* grid = signon::newFormGrid();
  signon::addFieldRow(grid, 0, ":/Image/SysButton/user.png", m_userEdit);
  signon::addFieldRow(grid, 1, ":/Image/SysButton/phonenum.png", m_phoneEdit);
  // addCodeRow returns the row's icon label, which is kept so that the constructor can hide it.
  m_codeIcon = signon::addCodeRow(grid, 2, m_codeEdit, m_codeButton);
  signon::addFieldRow(grid, 3, ":/Image/SysButton/passwd1.png", m_passwordEdit);
  signon::addFieldRow(grid, 4, ":/Image/SysButton/passwd1.png", m_repeatEdit);

  auto* box = new QVBoxLayout;
  box->addLayout(grid);
  box->addWidget(&m_registerButton, 0, Qt::AlignCenter);
  box->setContentsMargins(30, 30, 30, 0);
  setLayout(box);
}

void RegisterContentWgt::showText(const QString& text) { signon::showMessageBox(text, this); }

void RegisterContentWgt::getCheckNum_st() {
  // m_codeSent is set only here, and only when requestCheckNum reports success; until then
  // register_st refuses the full form.
  if (signon::requestCheckNum(m_phoneEdit.text(), &m_codeButton,
                              signon::CodeFailureText::ServerError, this))
    m_codeSent = true;
}

void RegisterContentWgt::register_st() {
  // The channel goes to both registration calls. error receives the service's text, which is shown
  // only for a short-form PERMIT_FAILED.
  const QString channel = CSignonMgr::GetSinglePton()->getChannelCom();
  std::string error;
  int result = 0;
  QString text;
  if (!shortForms()) {
    // The user name is not in the required list, so the full form may leave it empty. On false,
    // nothing is sent.
    if (!signon::checkForm({&m_codeEdit, &m_phoneEdit, &m_passwordEdit, &m_repeatEdit},
                           m_passwordEdit, m_repeatEdit, tr("信息不完善"), this))
      return;
    // Only the service knows the code; without one sent for this form there
    // is nothing it could accept.
    if (!m_codeSent) {
      showText(tr("验证码不正确"));
      return;
    }
    // The argument order here is phone, code, password, user name and channel; registerUser1 below
    // takes user name first and has no code.
    result = CPermitMgr::GetSinglePton()->registerUser(m_phoneEdit.text(), m_codeEdit.text(),
                                                       m_passwordEdit.text(), m_userEdit.text(),
                                                       channel, error);
    // Here PERMIT_FAILED shows a fixed unknown-error text, whereas the short form shows the
    // service's own error text.
    switch (result) {
      case PERMIT_OK:
        text = tr("用户注册成功");
        break;
      case PERMIT_FAILED:
        text = tr("未知错误");
        break;
      case PERMIT_TAKEN:
        text = tr("该手机号已经注册");
        break;
      case PERMIT_CODE_REJECTED:
        text = tr("验证码不正确");
        break;
      default:
        break;  // a box without text
    }
  } else {
    // The short form requires the login name in the phone field, the user name and both passwords,
    // but no code.
    if (!signon::checkForm({&m_phoneEdit, &m_userEdit, &m_passwordEdit, &m_repeatEdit},
                           m_passwordEdit, m_repeatEdit, tr("信息不完善！"), this))
      return;
    result = CPermitMgr::GetSinglePton()->registerUser1(m_userEdit.text(), m_phoneEdit.text(),
                                                        m_passwordEdit.text(), channel, error);
    switch (result) {
      case PERMIT_OK:
        text = tr("用户注册成功");
        break;
      case PERMIT_FAILED:
        // fromLocal converts the service's std::string from the local code page into a QString.
        text = dvcommon::fromLocal(error);
        break;
      case PERMIT_TAKEN:
        text = tr("该登录名已经注册");
        break;
      default:
        break;
    }
  }
  // Both branches end here with the chosen text and a success flag, and PERMIT_OK is the only
  // success.
  signon::finishForm(this, text, result == PERMIT_OK);
}

RegisterWidget::RegisterWidget(QWidget* parent)
    : FramelessDlg(40, QCoreApplication::translate("RegisterWidget", "用户注册"), parent) {
  setObjectName(QStringLiteral("registerWidget"));
  // Keeps the close button from acting as an auto-default button.
  closeButton()->setAutoDefault(false);
  // The height is fixed for both versions, unlike ResetWidget, whose height depends on
  // shortForms().
  setFixedSize(379, 350);
  setContentWidget(new RegisterContentWgt(this));
}

RegisterWidget::~RegisterWidget() = default;
