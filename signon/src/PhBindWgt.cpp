/*
 * A phone verification dialog for m_userName. The user enters a phone number and asks for an SMS
 * code through signon::requestCheckNum, then types the code and presses the bind button. That
 * button calls CPermitMgr::bindPhone. Success accepts the dialog; failure keeps it open and shows
 * the service's error text with the result number.
 */
#include "signon/PhBindWgt.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

#include "AccountForms.h"
#include "dvcommon/LocalCodePage.h"
#include "permitmgr/CPermitMgr.h"
#include "signon/CPushButton.h"
#include "signon/CheckNumBtn.h"

using signon::fieldIcon;

PhBindWgt::PhBindWgt(QString userName, QWidget* parent)
    : FramelessDlg(30, tr("手机校验"), parent), m_userName(std::move(userName)) {
  setObjectName(QStringLiteral("phBindWgt"));
  // Keeps the close button from being pressed by Enter in a field.
  closeButton()->setAutoDefault(false);
  setFixedSize(379, 350);

  auto* content = new QWidget(this);
  // The dialog's grey text, also under a parent whose labels are white.
  content->setStyleSheet(QStringLiteral("QLabel { color: rgb(100, 100, 100); }"));
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(30, 30, 30, 50);
  layout->setSpacing(30);

  auto* note = new QLabel(tr("手机号码未校验，请获取验证码校验!"), content);
  note->setObjectName(QStringLiteral("bindNote"));
  layout->addWidget(note, 0, Qt::AlignHCenter);

  m_phoneEdit = new QLineEdit(this);
  signon::setUpField(*m_phoneEdit, "phoneEdit", tr("请输入手机号"));
  m_codeEdit = new QLineEdit(this);
  signon::setUpField(*m_codeEdit, "codeEdit", tr("请输入短信验证码"));
  m_codeButton = new CheckNumBtn(tr("点击获取验证码"), this);
  signon::setUpCodeButton(*m_codeButton);

  auto* grid = new QGridLayout;
  grid->addWidget(fieldIcon(":/Resources/phonenum.png", this), 0, 0);
  grid->addWidget(m_phoneEdit, 0, 1, 1, 2);
  grid->addWidget(fieldIcon(":/Resources/checknum.png", this), 1, 0);
  grid->addWidget(m_codeEdit, 1, 1);
  // The code field and its request button share the second row, and the phone field spans both
  // columns above them.
  grid->addWidget(m_codeButton, 1, 2);
  layout->addLayout(grid);

  m_bindButton = new QPushButton;
  signon::setUpActionButton(*m_bindButton, "bindButton", tr("校验"));
  layout->addWidget(m_bindButton, 0, Qt::AlignHCenter);
  layout->addStretch();

  content->setLayout(layout);
  setContentWidget(content);

  connect(m_codeButton, &QPushButton::clicked, this, &PhBindWgt::getCheckNum_st);
  connect(m_bindButton, &QPushButton::clicked, this, &PhBindWgt::bindPh_st);
}

PhBindWgt::~PhBindWgt() = default;

void PhBindWgt::getCheckNum_st() {
  // m_codeSent becomes true only when the request reports success and is never reset, so a later
  // failed request still lets bindPh_st go ahead.
  if (signon::requestCheckNum(m_phoneEdit->text(), m_codeButton,
                              signon::CodeFailureText::LibraryText, nullptr))
    m_codeSent = true;
}

void PhBindWgt::bindPh_st() {
  // The service judges the code; a missing one is not worth a call.
  if (!m_codeSent || m_codeEdit->text().isEmpty()) return;
  std::string error;
  const int result = CPermitMgr::GetSinglePton()->bindPhone(m_userName, m_phoneEdit->text(),
                                                            m_codeEdit->text(), error);
  if (result == PERMIT_OK) {
    accept();
    return;
  }
  // The message is the service's text with the result appended, for example "...(Error: 3)" for a
  // result of 3.
  signon::showMessageBox(dvcommon::fromLocal(error) + QStringLiteral("(Error: ") +
                             QString::number(result) + QStringLiteral(")"),
                         this);
}
