// CLoginWidget: the login page, the login and its store, and the chooser
// page (organisation and appliance) of the login dialog.
#include "signon/CLoginWidget.h"

#include <QCheckBox>
#include <QCompleter>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStringListModel>
#include <QVBoxLayout>

#include "AccountForms.h"
#include "basewidgetkit/CBasicButton.h"
#include "dvcommon/LocalCodePage.h"
#include "membermgr/CMemberMgr.h"
#include "signon/CComDlgControl.h"
#include "signon/CDvLabel.h"
#include "signon/CLoginConfigMgr.h"
#include "signon/COrgSetWidget.h"
#include "signon/CPushButton.h"
#include "signon/CSignonMgr.h"
#include "signon/PhBindWgt.h"
#include "signon/RegisterWidget.h"
#include "signon/ResetWidget.h"

namespace {

// Short accessors for the two singletons this dialog uses throughout.
CSignonMgr* signonMgr() { return CSignonMgr::GetSinglePton(); }
CLoginConfigMgr* store() { return CLoginConfigMgr::GetSinglePton(); }

// Message codes of the table (CComDlgControl) that the dialog shows.
enum MessageCode : int {
  kMsgServerError = 0,
  kMsgAlreadyLoggedIn = 22,
  kMsgWrongUser = 23,
  kMsgWrongPassword = 24,
  kMsgChooseOrg = 36,
  kMsgChooseHalvo = 37,
  kMsgNoOrg = 38,
  kMsgNetworkError = 40,
};

// Login results of the hub that the dialog tells apart.
enum LoginResult : int {
  // Any other result, 4 for example, reaches the default branch of showErrorMsg and shows the
  // network message with the number as its text.
  kLoginOk = 0,
  kLoginWrongUser = 1,
  kLoginWrongPassword = 2,
  kLoginAlreadyIn = 3,
  kLoginPhoneUnbound = 5,
};

// The text defaults to empty; only some codes pass one.
void showCode(int code, QWidget* parent, const QString& text = QString()) {
  CComDlgControl::GetInstance()->showMessage(code, parent, text);
}

}  // namespace

CLoginWidget::CLoginWidget(QWidget* parent) : CShadowFrame(parent) {
  // The widgets must exist before createLayout places them and before createConnection wires them,
  // so the order of these calls matters.
  createFrame();
  createWidget();
  createLayout();
  createConnection();
}

CLoginWidget::~CLoginWidget() = default;

void CLoginWidget::createFrame() {
  setObjectName(QStringLiteral("loginWidget"));
  setFixedSize(379, 320);
  setWindowIcon(QIcon(signonMgr()->getLogIcon()));
  setStyleSheet(
      QStringLiteral("QCheckBox { color: black; }"
                     "QLineEdit { background: white; color: black;}"
                     "QLabel { color: white; }"));
}

void CLoginWidget::createWidget() {
  // The flags are read once, so a later change of flags does not show or hide the links.
  const int flags = signonMgr()->getElementFlag();

  m_userIconLabel = new QLabel(this);
  m_userIconLabel->setFixedSize(37, 30);
  // As a border image, the icon is stretched to the label's fixed 37 by 30.
  m_userIconLabel->setStyleSheet(tr("QLabel {border-image : url(:/Image/SysButton/用户名.png);}"));

  m_passwordIconLabel = new QLabel(this);
  m_passwordIconLabel->setFixedSize(37, 30);
  m_passwordIconLabel->setStyleSheet(
      tr("QLabel {border-image : url(:/Image/SysButton/密码.png);}"));

  m_registerLink = new QLabel(this);
  m_registerLink->setObjectName(QStringLiteral("registerLink"));
  // The href value is passed to registerLinked, which ignores it; the same holds for "reset" and
  // resetLinked.
  m_registerLink->setText(tr("<a style = 'color: rgb(153,153,153);' href = reg>注册账号</a>"));
  if (!(flags & CSignonMgr::ELEMENT_REGISTER_LINK)) m_registerLink->hide();

  m_resetLink = new QLabel(this);
  m_resetLink->setObjectName(QStringLiteral("resetLink"));
  m_resetLink->setText(tr("<a style = 'color: rgb(153,153,153);' href = reset>忘记密码</a>"));
  if (!(flags & CSignonMgr::ELEMENT_RESET_LINK)) m_resetLink->hide();

  m_userEdit = new QLineEdit(this);
  m_userEdit->setObjectName(QStringLiteral("userEdit"));
  m_userEdit->setPlaceholderText(tr("请输入手机号"));

  m_passwordEdit = new QLineEdit(this);
  m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
  m_passwordEdit->setPlaceholderText(tr("请输入密码"));
  // Lets eventFilter catch Return in the password field and log in.
  m_passwordEdit->installEventFilter(this);
  m_passwordEdit->setEchoMode(QLineEdit::Password);

  // Return in a field logs in through the event filter only; no button of
  // the dialog is its default button.
  m_loginButton = new QPushButton(this);
  signon::setUpActionButton(*m_loginButton, "loginButton", tr("登    录"));

  m_closeButton = new CPushButton(this);
  m_closeButton->setObjectName(QStringLiteral("closeButton"));
  m_closeButton->setFixedSize(30, 30);
  m_closeButton->setImageName(tr(":/Image/SysButton/close"));
  m_closeButton->setAutoDefault(false);

  m_iconLabel = new CDvLabel(this);
  m_iconLabel->setFixedSize(20, 20);
  m_iconLabel->setImagePath(signonMgr()->getLogIcon());

  m_titleLabel = new CDvLabel(this);
  m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
  m_titleLabel->setText(signonMgr()->getTitle());
  m_titleLabel->setContentsMargins(10, 0, 0, 0);
  m_titleLabel->setTextColor(QColor(255, 255, 255, 255));

  m_minButton = new CPushButton(this);
  m_minButton->setObjectName(QStringLiteral("minButton"));
  m_minButton->setFixedSize(30, 30);
  m_minButton->setImageName(tr(":/Image/SysButton/min"));
  m_minButton->setAutoDefault(false);

  m_rememberBox = new QCheckBox(tr("记住密码"), this);
  m_rememberBox->setObjectName(QStringLiteral("rememberBox"));
  m_autoLoginBox = new QCheckBox(tr("自动登录"), this);
  m_autoLoginBox->setObjectName(QStringLiteral("autoLoginBox"));

  m_completer = new QCompleter(this);
  // The names come from the store once; after that refSubNameList keeps the list and the model in
  // step.
  store()->getUserList(m_userList);
  // Owned by the dialog, so that handing it to the completer again never
  // deletes it.
  m_userListModel = new QStringListModel(m_userList, this);
  m_completer->setModel(m_userListModel);
  // The popup shows at most three names and scrolls beyond that.
  m_completer->setMaxVisibleItems(3);
  m_completer->setCompletionMode(QCompleter::PopupCompletion);
  m_userEdit->setCompleter(m_completer);
}

void CLoginWidget::createLayout() {
  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(m_iconLabel);
  titleRow->addWidget(m_titleLabel);
  titleRow->addStretch();
  titleRow->addWidget(m_minButton, 0, Qt::AlignTop);
  titleRow->addWidget(m_closeButton, 0, Qt::AlignTop);
  titleRow->setContentsMargins(5, 0, 0, 0);
  titleRow->setSpacing(0);
  auto* titleBar = new QLabel(this);
  titleBar->setObjectName(QStringLiteral("titleBar"));
  titleBar->setFixedHeight(32);
  titleBar->setLayout(titleRow);

  m_loginLayout = new QVBoxLayout;
  // The stretch factors are 8, 1, 1 and 1, so 8/11 of the spare height goes above the fields. This
  // keeps them down in the white area that paintEvent fills below the banner.
  m_loginLayout->addStretch(8);
  auto* userRow = new QHBoxLayout;
  userRow->addStretch();
  userRow->addWidget(m_userIconLabel);
  userRow->addWidget(m_userEdit);
  userRow->addWidget(m_registerLink);
  userRow->addStretch();
  m_loginLayout->addLayout(userRow);
  auto* passwordRow = new QHBoxLayout;
  passwordRow->addStretch();
  passwordRow->addWidget(m_passwordIconLabel);
  passwordRow->addWidget(m_passwordEdit);
  passwordRow->addWidget(m_resetLink);
  passwordRow->addStretch();
  m_loginLayout->addLayout(passwordRow);
  m_loginLayout->addStretch(1);
  auto* checkRow = new QHBoxLayout;
  checkRow->addStretch(3);
  checkRow->addWidget(m_rememberBox);
  checkRow->addSpacing(15);
  checkRow->addWidget(m_autoLoginBox);
  checkRow->addStretch(3);
  m_loginLayout->addLayout(checkRow);
  m_loginLayout->addStretch(1);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch();
  buttonRow->addWidget(m_loginButton);
  buttonRow->addStretch();
  m_loginLayout->addLayout(buttonRow);
  m_loginLayout->addStretch(1);
  m_loginPage = new QLabel(this);
  m_loginPage->setObjectName(QStringLiteral("loginPage"));
  m_loginPage->setLayout(m_loginLayout);

  m_mainLayout = new QVBoxLayout;
  m_mainLayout->addWidget(titleBar);
  m_mainLayout->addWidget(m_loginPage);
  m_mainLayout->setSpacing(0);
  // The 1-pixel margins match the rectangles paintEvent draws from (1, 1), leaving the outer pixel
  // to the shadow frame.
  m_mainLayout->setContentsMargins(1, 1, 1, 1);
  setLayout(m_mainLayout);
}

void CLoginWidget::createConnection() {
  connect(m_userEdit, &QLineEdit::textChanged, this, &CLoginWidget::onUserNameEditChanged);
  connect(m_loginButton, &QPushButton::clicked, this, &CLoginWidget::accept);
  connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);
  connect(m_minButton, &QPushButton::clicked, this, &QWidget::showMinimized);
  connect(m_autoLoginBox, &QCheckBox::stateChanged, this, &CLoginWidget::onLoginAutoStateChanged);
  connect(m_registerLink, &QLabel::linkActivated, this, &CLoginWidget::registerLinked);
  connect(m_resetLink, &QLabel::linkActivated, this, &CLoginWidget::resetLinked);
  // Queued, so onShowedEvent runs after showOgrWidget has returned and the chooser page is
  // visible.
  connect(this, &CLoginWidget::reqIsShowed, this, &CLoginWidget::onShowedEvent,
          Qt::QueuedConnection);
  // Queued, so the automatic login runs after showEvent has finished and not inside it.
  connect(this, &CLoginWidget::reqAutoLogin, this, &CLoginWidget::onAutoLogin,
          Qt::QueuedConnection);
}

// ---- the login ----

void CLoginWidget::accept() {
  if (!userInfoCheck()) return;
  m_userName = m_userEdit->text();
  m_password = m_passwordEdit->text();
  // The administrator does not sign on here.
  if (m_userName.toLower() == tr("admin")) return;

  QString error;
  // The user's name and id are taken whatever the result; onEnterClicked later uses m_userId for
  // the organisation request.
  const int result = signonMgr()->userLogin(m_userName, m_password, error);
  const CtrUserInfo& info = signonMgr()->getUserInfo();
  m_userDisplayName = info.user.name;
  m_userId = info.user.id;
  // Only kLoginOk lets the login go on; every other result has already shown its message or
  // dialog.
  if (!showErrorMsg(result)) return;

  emit reqMsgToSysTray(0, nullptr);
  emit userLogin();
  // Saves the login, reorders the name list, then switches to the chooser page.
  loginSucceed();
}

bool CLoginWidget::userInfoCheck() {
  if (m_userEdit->text().isEmpty()) {
    signon::showMessageBox(tr("请输入用户名"), this);
    return false;
  }
  if (m_passwordEdit->text().isEmpty()) {
    signon::showMessageBox(tr("请输入密码"), this);
    return false;
  }
  return true;
}

bool CLoginWidget::showErrorMsg(int code) {
  switch (code) {
    case kLoginOk:
      return true;
    case kLoginWrongUser:
      showCode(kMsgWrongUser, this);
      return false;
    case kLoginWrongPassword:
      showCode(kMsgWrongPassword, this);
      return false;
    case kLoginAlreadyIn:
      showCode(kMsgAlreadyLoggedIn, this);
      return false;
    case kLoginPhoneUnbound: {
      // A modal dialog that lives on the stack. When it is accepted, accept runs again with the
      // same fields, and that inner call finishes the login. Returning false keeps this outer call
      // from running loginSucceed a second time.
      PhBindWgt bind(m_userName, this);
      // A bound phone lets the same name and password in: log in again.
      if (bind.exec() == QDialog::Accepted) accept();
      return false;
    }
    default:
      // The unknown result number is passed as the message text.
      showCode(kMsgNetworkError, this, QString::number(code));
      return false;
  }
}

void CLoginWidget::loginSucceed() {
  // Saving first means the loadUser in showOgrWidget finds this user's record, including the
  // organisation and appliance kept from earlier logins.
  saveUserInfo();
  refSubNameList();
  showOgrWidget(true);
}

void CLoginWidget::saveUserInfo() {
  LoginRecord record;
  // A new user starts with the dialog's skin and an empty organisation and appliance; a known user
  // keeps the stored ones.
  if (!store()->isUserExist(m_userName)) {
    record.user_id = m_userName;
    record.pass_word = m_password;
    record.tb_skin = m_skin;
  } else {
    record = store()->loadUser(m_userName);
    if (record.pass_word != m_password) record.pass_word = m_password;
  }
  // The login type is rebuilt from the two boxes alone, so an unchecked box drops its option from
  // the stored record.
  record.login_type = 0;
  if (m_rememberBox->isChecked()) record.login_type += LOGIN_TYPE_REMEMBER;
  if (m_autoLoginBox->isChecked()) record.login_type += LOGIN_TYPE_AUTO;
  record.login_state = true;
  // The recent user is written only when it changes, which avoids a delete and insert on every
  // login.
  if (m_userName != store()->getRecUser()) store()->setRecUser(m_userName);
  // The store keeps the password (sealed) only when one of the boxes asks
  // for it.
  store()->saveUser(record.user_id, record.pass_word, record.login_type, record.login_state,
                    record.tb_skin, record.cur_org, record.cur_halvo);
}

void CLoginWidget::refSubNameList() {
  // Moves this name to the front. For example, [b, a, c] with a becomes [a, b, c], and a new name
  // d gives [d, b, a, c].
  if (m_userList.isEmpty()) {
    m_userList.prepend(m_userName);
  } else if (m_userList.first() != m_userName) {
    m_userList.removeOne(m_userName);
    m_userList.prepend(m_userName);
  }
  m_userListModel->removeRows(0, m_userListModel->rowCount());
  m_userListModel->setStringList(m_userList);
  // Hands the same model to the completer again; it is owned by this dialog, so the completer
  // replacing it leaves it alive.
  m_completer->setModel(m_userListModel);
}

void CLoginWidget::changeToWebLogin() {}

// ---- the login page's handlers ----

void CLoginWidget::onUserNameEditChanged(QString strName) {
  // Only an exact stored name loads a record, so partial typing does nothing. The boxes are only
  // ever turned on here, never off.
  if (!m_userList.contains(strName)) return;
  const LoginRecord record = store()->loadUser(strName);
  if (record.login_type & LOGIN_TYPE_REMEMBER) {
    m_rememberBox->setChecked(true);
    m_passwordEdit->setText(record.pass_word);
  }
  if (record.login_type & LOGIN_TYPE_AUTO) m_autoLoginBox->setChecked(true);
}

void CLoginWidget::onLoginAutoStateChanged(int nState) {
  // Turning automatic login on also checks remember, because an automatic login needs the kept
  // password. Turning it off leaves remember as it is.
  if (nState != 0) m_rememberBox->setCheckState(Qt::Checked);
}

void CLoginWidget::showEvent(QShowEvent* event) {
  // QDialog's show handler is left out on purpose: it would centre the
  // window on its first show, and the login window stays where the window
  // system (or the user, by dragging its title band) puts it.
  Q_UNUSED(event);
  m_minButton->repaint();
  const QString lastUser = store()->getRecUser();
  // setText emits textChanged only when the text changes. The explicit call below covers the case
  // where the field already held this name.
  m_userEdit->setText(lastUser);
  onUserNameEditChanged(lastUser);
  // The automatic login is tried once per dialog, after the show is done.
  if (m_autoLoginBox->isChecked() && m_firstShow && !lastUser.isEmpty()) {
    emit reqAutoLogin();
    m_firstShow = false;
  }
}

void CLoginWidget::onAutoLogin() { accept(); }

bool CLoginWidget::eventFilter(QObject* watched, QEvent* event) {
  // Both the main Return key and the keypad Enter log in, on key release.
  if (watched == m_passwordEdit && event->type() == QEvent::KeyRelease) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) accept();
  }
  // The base filter returns false, so the edit still receives the key.
  return QObject::eventFilter(watched, event);
}

namespace {

// Opens one of the account dialogs over the login dialog, unless this
// edition locks it (lockedFlag).
template <class Dialog>
void openAccountDialog(CLoginWidget* login, int lockedFlag) {
  // A locked edition shows its notice and opens nothing.
  if (signonMgr()->getElementFlag() & lockedFlag) {
    signon::showMessageBox(CLoginWidget::tr("该版本未开放权限"), login);
    return;
  }
  signonMgr()->registRequest(true);
  auto* dialog = new Dialog(login);
  // The dialog is modeless and deleted on close. Its parent, the login dialog, also removes it if
  // it goes first.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Short forms drop the code rows, so the dialog shrinks to 379 by 300, the login dialog's width.
  if (signon::shortForms()) dialog->setFixedSize(379, 300);
  dialog->show();
}

}  // namespace

void CLoginWidget::registerLinked(QString) {
  openAccountDialog<RegisterWidget>(this, CSignonMgr::ELEMENT_REGISTER_LOCKED);
}

void CLoginWidget::resetLinked(QString) {
  openAccountDialog<ResetWidget>(this, CSignonMgr::ELEMENT_RESET_LOCKED);
}

void CLoginWidget::paintEvent(QPaintEvent* event) {
  CShadowFrame::paintEvent(event);
  const int w = width();
  const int h = height();
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QBrush(Qt::white));
  const QPixmap skin(signonMgr()->getSkin());
  // The skin is scaled over the whole inner area, and the white rectangle below then covers
  // everything from y 120 down. With a height of 320, the skin stays visible only in rows 1 to
  // 119.
  if (!skin.isNull()) painter.drawPixmap(QRect(QPoint(1, 1), QPoint(w - 2, h - 2)), skin);
  // The skin shows as a banner behind the title bar and above the form.
  painter.drawRect(QRect(QPoint(1, 120), QPoint(w - 2, h - 2)));
}

// ---- the chooser page ----

void CLoginWidget::showOgrWidget(bool show) {
  CSignonMgr* mgr = signonMgr();
  DvCommonName org;
  DvCommonName halvo;
  // In automatic mode, a failed choice shows its message and leaves org empty, so the placeholder
  // texts below are used.
  if (mgr->isAutoSetOrg()) {
    OrgInfo chosen;
    if (mgr->autoChooseOrg(chosen))
      org = chosen.company;
    else
      showCode(kMsgNoOrg, this);
  } else {
    org = mgr->getUserInfo().curCompany;
  }

  const LoginRecord record = store()->loadUser(m_userName);
  if (org.id.isEmpty()) {
    org.name = tr("选择组织");
    halvo.name = tr("选择工作集群");
  } else {
    // The appliance list of this organisation is loaded before getHalvoInfo looks up the stored
    // appliance in it.
    mgr->setHalvoList(org.id);
    HalvoInfo info;
    // The stored appliance is reused only if it belongs to the same organisation and is still
    // known. For example, stored org A with appliance h, but org B now, gives the placeholder.
    if (record.cur_halvo.isEmpty() || record.cur_org != org.id ||
        !mgr->getHalvoInfo(record.cur_halvo, info))
      halvo.name = tr("选择工作集群");
    else
      halvo = info.halvo;
  }

  // The page is built on the first call only; later calls just refresh the button texts and the
  // ids they carry.
  if (!m_chooserPage) {
    m_orgButton = new CBasicButton(org.name, this, mgr->getModel());
    m_orgButton->setObjectName(QStringLiteral("orgButton"));
    m_orgButton->setUserData(org.id);
    m_orgButton->setFixedSize(150, 35);

    m_halvoLabel = new QLabel(tr("工作集群："), this);
    m_halvoLabel->setObjectName(QStringLiteral("halvoLabel"));
    m_halvoLabel->setStyleSheet(QStringLiteral("color:black"));
    m_halvoLabel->setFixedSize(40, 30);
    // The label is always hidden; only the button shows, and only when appliances can be chosen.
    m_halvoLabel->hide();

    m_halvoButton = new CBasicButton(halvo.name, this, mgr->getModel());
    m_halvoButton->setObjectName(QStringLiteral("halvoButton"));
    m_halvoButton->setUserData(halvo.id);
    m_halvoButton->setFixedSize(90, 30);
    connect(m_halvoButton, QOverload<>::of(&CBasicButton::reqClicked), this,
            &CLoginWidget::onSetHalvoClicked);
    m_halvoButton->setVisible(mgr->isChooseHalvo());
    connect(m_orgButton, QOverload<>::of(&CBasicButton::reqClicked), this,
            &CLoginWidget::onSetOrgClicked);

    // These buttons start without a parent and become children of the chooser page once its layout
    // is set.
    m_enterButton = new QPushButton(tr("进\t   入"));
    m_enterButton->setObjectName(QStringLiteral("enterButton"));
    m_enterButton->setFixedSize(80, 30);
    m_enterButton->setAutoDefault(false);
    connect(m_enterButton, &QPushButton::clicked, this, &CLoginWidget::onEnterClicked);
    m_logoutButton = new QPushButton(tr("登\t   出"));
    m_logoutButton->setObjectName(QStringLiteral("logoutButton"));
    m_logoutButton->setFixedSize(80, 30);
    m_logoutButton->setAutoDefault(false);
    connect(m_logoutButton, &QPushButton::clicked, this, &CLoginWidget::onLogoutClicked);

    m_chooserLayout = new QVBoxLayout;
    m_chooserLayout->addStretch();
    m_chooserLayout->addSpacing(100);
    m_chooserLayout->addWidget(m_orgButton, 0, Qt::AlignCenter);
    auto* halvoRow = new QHBoxLayout;
    halvoRow->addStretch();
    halvoRow->addWidget(m_halvoLabel);
    halvoRow->addWidget(m_halvoButton);
    halvoRow->addStretch();
    m_chooserLayout->addLayout(halvoRow);
    m_chooserLayout->addSpacing(20);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(m_enterButton);
    buttonRow->addSpacing(5);
    buttonRow->addWidget(m_logoutButton);
    buttonRow->addStretch();
    m_chooserLayout->addLayout(buttonRow);
    m_chooserLayout->addStretch();

    m_chooserPage = new QWidget;
    m_chooserPage->setObjectName(QStringLiteral("chooserPage"));
    m_chooserPage->setLayout(m_chooserLayout);
    // Added under the login page in the main layout; showOgrWidget keeps exactly one of the two
    // visible.
    m_mainLayout->addWidget(m_chooserPage);
  } else {
    m_orgButton->setText(org.name);
    m_orgButton->setUserData(org.id);
    m_halvoButton->setText(halvo.name);
    m_halvoButton->setUserData(halvo.id);
  }

  if (show) {
    m_loginPage->hide();
    m_chooserPage->show();
    emit reqIsShowed();
  } else {
    m_loginPage->show();
    m_chooserPage->hide();
  }
}

void CLoginWidget::onShowedEvent() {
  // Enters on its own only when the organisation was chosen automatically and a user is logged in.
  // onEnterClicked still stops with a message if that choice left the organisation empty.
  if (signonMgr()->isAutoSetOrg() && signonMgr()->isUserLogin()) onEnterClicked();
}

void CLoginWidget::onSetOrgClicked() {
  // Modal through exec and deleted right after, so the member holds a popup only while it is open.
  m_orgPopup = new COrgSetWidget(nullptr, false);
  m_orgPopup->setCurrId(m_orgButton->getUserData());
  if (m_orgPopup->exec() == QDialog::Accepted) {
    const DvCommonName picked = signonMgr()->getOrgName(m_orgPopup->currentId());
    // Picking the same organisation keeps the appliance. A different one loads its appliance list
    // and clears the appliance button.
    if (picked.id != m_orgButton->getUserData()) {
      m_orgButton->setUserData(picked.id);
      m_orgButton->setText(picked.name);
      signonMgr()->setHalvoList(picked.id);
      m_halvoButton->setText(tr("选择工作集群"));
      m_halvoButton->setUserData(QString());
    }
  }
  delete m_orgPopup;
  m_orgPopup = nullptr;
}

void CLoginWidget::onSetHalvoClicked() {
  m_halvoPopup = new COrgSetWidget(this, true);
  m_halvoPopup->setCurrId(m_halvoButton->getUserData());
  if (m_halvoPopup->exec() == QDialog::Accepted) {
    const QString picked = m_halvoPopup->currentId();
    // An id missing from the list leaves the button unchanged.
    for (const DvCommonName& halvo : signonMgr()->getHalvoList()) {
      if (halvo.id == picked) {
        m_halvoButton->setUserData(halvo.id);
        m_halvoButton->setText(halvo.name);
      }
    }
  }
  delete m_halvoPopup;
  m_halvoPopup = nullptr;
}

void CLoginWidget::onEnterClicked() {
  CSignonMgr* mgr = signonMgr();
  // Loaded so the password and login flags saved at login are kept; only the organisation and
  // appliance change below.
  LoginRecord record = store()->loadUser(m_userName);
  record.cur_org = m_orgButton->getUserData();
  if (record.cur_org.isEmpty()) {
    showCode(kMsgChooseOrg, this);
    return;
  }
  if (mgr->isChooseHalvo()) {
    mgr->setCurrHalvo(m_halvoButton->getUserData());
    record.cur_halvo = m_halvoButton->getUserData();
    if (record.cur_halvo.isEmpty()) {
      showCode(kMsgChooseHalvo, this);
      return;
    }
  } else {
    mgr->setHasHalvo(false);
    // Without a choice, the entry with head.index 0 is taken, and with several such entries the
    // last wins. With none, the manager has no appliance and the stored one stays in the record.
    for (const HalvoInfo& info : mgr->getHalvoInfoList()) {
      if (info.head.index == 0) {
        record.cur_halvo = info.halvo.id;
        mgr->setCurrHalvo(info.halvo.id);
        mgr->setHasHalvo(true);
      }
    }
  }

  std::string error;
  const int result =
      CMemberMgr::GetSinglePton()->setCurrentOrg(m_userId, m_orgButton->getUserData(), error);
  // A failure shows the server's text, but the record is still saved and the dialog still
  // accepted.
  if (result != 0) showCode(kMsgServerError, this, dvcommon::fromLocal(error));

  store()->saveUser(record.user_id, record.pass_word, record.login_type, record.login_state,
                    record.tb_skin, record.cur_org, record.cur_halvo);
  emit reqLogin();
  // Calls QDialog::accept directly, because this class's own accept performs the login.
  QDialog::accept();
}

void CLoginWidget::onLogoutClicked() {
  // Only logs out and signals; switching pages is left to whoever receives reqLogout.
  signonMgr()->userLogout();
  emit reqLogout();
}
