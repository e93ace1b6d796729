/*
 * Draws the main window's title bar and routes its clicks: the window buttons, five exclusive page
 * buttons, the login button, the download button and a settings menu. The constructor connects the
 * hub of the configured host and may auto-login a remembered user before the window shows, so
 * their boxes can appear early. The login button either logs out or signs on, and the sign-on path
 * depends on the site kind. The network watcher's queued signals rewrite the user label and enable
 * or disable the login button. Every button position is a fixed offset, mostly from the right
 * edge, recomputed on each resize.
 */
#include "app/TitleBar.h"

#include <QApplication>

#include <QDesktopWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <algorithm>

#include "core/DeskTrace.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "service/AppStoreService.h"
#include "service/NetWorkWatcher.h"
#include "settings/LocalConfigDb.h"
#include "settings/ServerAddress.h"
#include "signon/CSignonMgr.h"
#include "ui/FramelessDlg.h"

namespace desk {
namespace {

// Used as the width and spacing of each page button in resizeEvent, not as the bar's height: page
// 2 starts at x = 220 + 96·2 = 412.
const int kTitleHeight = 96;
// kNetworkError appears both in a box and in the user label when the hub client reports a failure;
// the other texts go only to the user label.
const char kNetworkError[] = "网络异常！(Error:100)";
const char kReconnecting[] = "网络异常,正尝试重连";
const char kOffline[] = "当前用户离线";
const char kUserPrefix[] = "当前用户: ";

// The sign-on dialog's features (CSignonMgr::ElementFlag): the register and
// password-reset links, and at a work site other than the built-in default
// host their short forms.
constexpr int kDefaultHostSignonFlags =
    CSignonMgr::ELEMENT_REGISTER_LINK | CSignonMgr::ELEMENT_RESET_LINK;
// loginPressed picks this set whenever config.serverHost() is not equal to kDefaultHost.
constexpr int kWorkSiteSignonFlags = kDefaultHostSignonFlags | CSignonMgr::ELEMENT_SHORT_FORMS;

// The style sheet of a window button with the pictures <name>, <name>_hover
// and <name>_pressed; `tabs` tab characters stand between the rules.
QString buttonSheet(const QString& name, int tabs = 6) {
  // With tabs = 6 the gap is a space, six tab characters and a space; the style-sheet parser reads
  // it as whitespace between rules.
  const QString gap = QStringLiteral(" ") + QString(tabs, QLatin1Char('\t')) + QStringLiteral(" ");
  // Every %1 takes name, so "max" gives max.png, max_hover.png and max_pressed.png from the
  // resources.
  return QStringLiteral(
             "QPushButton{border: 1px solid #8f8f91;border-radius: 2px; "
             "border-image:url(:/Resources/%1.png)}")
             .arg(name) +
         gap +
         QStringLiteral("QPushButton:hover{border-image:url(:/Resources/%1_hover.png)}").arg(name) +
         gap +
         QStringLiteral("QPushButton:pressed{border-image:url(:/Resources/%1_pressed.png)}")
             .arg(name);
}

// The maximise button's memory, for the whole program: the window's
// geometry before it filled the screen.
struct MaximiseState {
  // The geometry to return to on the next press; it is read only while maximised is true.
  QRect saved;
  bool maximised = false;
};
// A function-local static, so one state is shared by every TitleBar for the whole run.
MaximiseState& maximiseState() {
  static MaximiseState state;
  return state;
}

// The prefix is UTF-8 text in this source and the name is in the local code page, so each is
// converted by its own routine.
QString userText(const std::string& name) {
  return QString::fromUtf8(kUserPrefix) + dvcommon::fromLocal(name);
}

}  // namespace

// ---- buttons

TitleBar::SysBtn::SysBtn(int kind, TitleBar* bar) : QPushButton(bar), m_kind(kind), m_bar(bar) {}

// The kind is reported on press, before the base class's handling, rather than on release as
// clicked would be.
void TitleBar::SysBtn::mousePressEvent(QMouseEvent* event) {
  m_bar->windowButtonPressed(m_kind);
  QPushButton::mousePressEvent(event);
}

TitleBar::UserBtn::UserBtn(TitleBar* bar) : QPushButton(bar), m_bar(bar) {}

// The base handling runs first; loginPressed may then run a modal sign-on dialog from inside this
// press handler.
void TitleBar::UserBtn::mousePressEvent(QMouseEvent* event) {
  QPushButton::mousePressEvent(event);
  m_bar->loginPressed();
}

TitleBar::ToolBtn::ToolBtn(int page, TitleBar* bar) : QPushButton(bar), m_page(page), m_bar(bar) {
  setCheckable(true);
}

// Checks the button at once on press and asks for its page; the exclusive group unchecks the
// previous page button.
void TitleBar::ToolBtn::mousePressEvent(QMouseEvent* event) {
  QPushButton::mousePressEvent(event);
  setChecked(true);
  emit m_bar->pageRequested(m_page);
}

// When the button is checked, opacity 0.5 stays set, so the icon and text are drawn
// half-transparent too. The text is centred in the rect with its top cut by 60 px: at height 97
// that is the band from y = 60 to 97, below the icon.
void TitleBar::ToolBtn::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (isChecked()) {
    painter.setOpacity(0.5);
    painter.setBrush(QColor(200, 200, 200, 255));
  }
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(Qt::NoPen);
  painter.drawRect(rect());
  painter.drawPixmap(rect(), icon().pixmap(iconSize()));
  painter.setPen(palette().color(QPalette::ButtonText));
  painter.drawText(rect().adjusted(0, 60, 0, 0), Qt::AlignCenter, text());
}

TitleBar::FuncBtn::FuncBtn(TitleBar* bar) : QToolButton(bar), m_bar(bar) {}

// Emits downloadListRequested on press, after the base handling.
void TitleBar::FuncBtn::mousePressEvent(QMouseEvent* event) {
  QToolButton::mousePressEvent(event);
  emit m_bar->downloadListRequested();
}

// ---- the bar

TitleBar::TitleBar(QWidget* parent)
    : QLabel(parent),
      m_closeBtn(1, this),
      m_maxBtn(2, this),
      m_minBtn(3, this),
      m_menuBtn(4, this),
      m_loginBtn(this),
      m_downloadBtn(this),
      m_userLabel(this),
      m_background(QStringLiteral(":/Resources/titlebar.png")),
      m_logo(QStringLiteral(":/Resources/logo.png")) {
  // The close, maximise, minimise and menu buttons were given kinds 1 to 4, which
  // windowButtonPressed switches on; kind 4 falls to its default there, for the menu button opens
  // m_menu instead.
  m_closeBtn.setStyleSheet(buttonSheet(QStringLiteral("close")));
  m_maxBtn.setStyleSheet(buttonSheet(QStringLiteral("max")));
  m_minBtn.setStyleSheet(buttonSheet(QStringLiteral("min")));
  m_menuBtn.setStyleSheet(buttonSheet(QStringLiteral("menu")) +
                          QStringLiteral(" QPushButton::menu-indicator{image:none;}"));
  m_loginBtn.setText(QStringLiteral("登录"));
  // The page buttons have this bar as parent, so Qt deletes them with it.
  for (int page = 0; page < 5; ++page) m_pageBtns[page] = new ToolBtn(page, this);

  AppStoreService& service = AppStoreService::instance();
  // Connected before connectHub, so a hubclientChanged emitted during connectHub reaches
  // hubclient_changed_st.
  connect(&service, &AppStoreService::hubclientChanged, this, &TitleBar::hubclient_changed_st);

  // The hub of the chosen work site (a failure shows its box here, before
  // the main window is on screen).
  LocalConfigDb& config = LocalConfigDb::instance();
  const QString host = dvcommon::fromLocal(config.serverHost());
  service.connectHub(host, config.chosenSiteKind());

  setAutoFillBackground(true);
  QFont barFont = font();
  barFont.setPixelSize(15);
  barFont.setWeight(62);
  setFont(barFont);

  // A remembered user marked for automatic login signs on now, connected or
  // not.
  const std::string remembered = config.rememberedUser();
  const UserRecord user = config.users()[remembered];
  // Auto-login runs only when the record's autologin is non-zero, and the bar shows a sign-on only
  // when autoLogin returns 0; otherwise the bar stays logged out.
  if (user.autologin != 0 && service.autoLogin(remembered, user.pswd) == 0) showSignedOn();

  QPalette white = m_userLabel.palette();
  white.setColor(QPalette::WindowText, Qt::white);
  m_userLabel.setPalette(white);
  m_userLabel.setAlignment(Qt::AlignCenter);

  struct Page {
    const char* text;
    const char* image;
  };
  // Entry i of this table is page i: its button's text and picture, its id in m_pageGroup and the
  // page that pageRequested emits.
  static const Page kPages[5] = {{"我的桌面", ":/Resources/mydesk.png"},
                                 {"软件宝库", ":/Resources/appstore.png"},
                                 {"解决方案", ":/Resources/scheme.png"},
                                 {"发现", ":/Resources/descover.png"},
                                 {"技术论坛", ":/Resources/forum.png"}};
  QFont pageFont = font();
  pageFont.setPixelSize(16);
  QPalette whiteText = palette();
  whiteText.setColor(QPalette::ButtonText, Qt::white);
  for (int page = 0; page < 5; ++page) {
    const QPixmap image(QString::fromUtf8(kPages[page].image));
    ToolBtn& button = *m_pageBtns[page];
    button.setText(QString::fromUtf8(kPages[page].text));
    button.setIcon(QIcon(image));
    // Page 0's icon is fixed at 94×94; the others take their picture's own size.
    button.setIconSize(page == 0 ? QSize(94, 94) : image.size());
    button.setFlat(true);
    button.setFont(pageFont);
    button.setPalette(whiteText);
    m_pageGroup.addButton(&button, page);
  }
  // Page 0 starts checked; setExclusive keeps at most one page button checked from then on.
  m_pageBtns[0]->setChecked(true);
  m_pageGroup.setExclusive(true);

  QFont loginFont = m_loginBtn.font();
  loginFont.setPixelSize(15);
  m_loginBtn.setFont(loginFont);
  m_loginBtn.setFlat(true);
  // White, and a paler white while the button is disabled (offline,
  // reconnecting), so that the user sees that it does nothing then.
  QPalette loginText = whiteText;
  loginText.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 110));
  m_loginBtn.setPalette(loginText);

  const QPixmap download(QStringLiteral(":/Resources/webdnload.png"));
  m_downloadBtn.setIcon(QIcon(download));
  m_downloadBtn.setIconSize(download.size());
  // The button is exactly the picture's size, and the borderless style leaves only the picture to
  // see.
  m_downloadBtn.setFixedSize(download.size());
  m_downloadBtn.setStyleSheet(QStringLiteral("QToolButton{border: 0px}"));

  // Parented to the menu button, so it is deleted with it; each action forwards to a signal of the
  // bar.
  m_menu = new QMenu(&m_menuBtn);
  connect(m_menu->addAction(QStringLiteral("个人信息")), &QAction::triggered, this,
          &TitleBar::userInfoRequested);
  connect(m_menu->addAction(QStringLiteral("系统配置")), &QAction::triggered, this,
          &TitleBar::systemConfigRequested);
  connect(m_menu->addAction(QStringLiteral("关于")), &QAction::triggered, this,
          &TitleBar::aboutRequested);
  m_menuBtn.setMenu(m_menu);

  NetWorkWatcher& watcher = NetWorkWatcher::instance();
  // Queued, so each slot runs in this bar's thread, where the slots' GUI-thread assertions hold,
  // whichever thread emits.
  connect(&watcher, &NetWorkWatcher::pause_sl, this, &TitleBar::network_pause_st,
          Qt::QueuedConnection);
  connect(&watcher, &NetWorkWatcher::resume_sl, this, &TitleBar::network_resume_st,
          Qt::QueuedConnection);
  connect(&watcher, &NetWorkWatcher::fail_sl, this, &TitleBar::network_fail_st,
          Qt::QueuedConnection);
}

// Sets the flag that loginPressed reads to choose between logout and sign-on, and shows the
// service's current user name.
void TitleBar::showSignedOn() {
  m_loggedIn = true;
  m_loginBtn.setText(QStringLiteral("登出"));
  setUserText(userText(AppStoreService::instance().userName()));
}

// Leaves the user label alone; the callers clear or replace its text themselves.
void TitleBar::showLoggedOut() {
  m_loggedIn = false;
  m_loginBtn.setText(QStringLiteral("登录"));
}

// Signed on: log out and clear the label. At an appliance site: sign on with the box's stored user
// and no dialog. Otherwise: run the modal sign-on dialog configured from config.db, and on result
// 1 store the session and start a version check. Only the appliance path emits signedOn here.
void TitleBar::loginPressed() {
  AppStoreService& service = AppStoreService::instance();
  if (m_loggedIn) {
    service.logout();
    showLoggedOut();
    setUserText(QString());
  } else if (service.siteKind() == kApplianceSite) {
    // The appliance's user signs on without a dialog.
    QString uid;
    QString password;
    QString companyId;
    service.getBoxUser(uid, password, companyId);
    // The uid and password are converted to the local code page for autoLogin; 0 means success, as
    // in the constructor.
    if (service.autoLogin(dvcommon::toLocalString(uid), dvcommon::toLocalString(password)) == 0) {
      showSignedOn();
      service.setCurrentOrg(uid, companyId);
      update();
      emit signedOn();
    }
  } else {
    LocalConfigDb& config = LocalConfigDb::instance();
    CSignonMgr& signon = *CSignonMgr::GetSinglePton();
    signon.initUISetting(QString(), QStringLiteral("用户登录"),
                         QStringLiteral(":/Resources/titlebar.png"), config.autoOrgFetch() != 0,
                         false);
    signon.initSignonMgr(service.reservedAddress(), service.updateServerAddress(),
                         config.configInt("autoupdate"), dvcommon::fromLocal(config.channel()));
    // Any host not equal to kDefaultHost counts as a work site and also gets the short forms.
    const bool defaultHost = config.serverHost() == kDefaultHost;
    signon.setElementFlag(defaultHost ? kDefaultHostSignonFlags : kWorkSiteSignonFlags);
    // Only a return of 1 counts as signed on; any other value leaves the bar logged out.
    if (signon.execLoginWidget() == 1) {
      service.setLoggedIn(true);
      service.storeUserInfo();
      showSignedOn();
      // The discover page has loaded again already: the dialog's sign-on
      // (the sign-on manager's reqLogin) reloads both web pages.
      service.startVersionCheck();
    }
  }
  update();
}

// Returns false on any non-zero code from the service and leaves the bar as it was. On success it
// does what a dialog sign-on does, without the version check, and emits signedOn.
bool TitleBar::commandLineLogin(const QString& user, const QString& token) {
  DV_ASSERT_GUI_THREAD();
  AppStoreService& service = AppStoreService::instance();
  const int code = service.commandLineLogin(user, token);
  if (code != 0) return false;
  service.setLoggedIn(true);
  service.storeUserInfo();
  showSignedOn();
  emit signedOn();
  return true;
}

// The login button is disabled while reconnecting; m_loggedIn is kept, so a resume shows the
// user's name again.
void TitleBar::network_pause_st() {
  DV_ASSERT_GUI_THREAD();
  setUserText(QString::fromUtf8(kReconnecting));
  m_loginBtn.setEnabled(false);
}

// The label gets the prefix and the service's user name whether or not m_loggedIn is set.
void TitleBar::network_resume_st() {
  DV_ASSERT_GUI_THREAD();
  setUserText(userText(AppStoreService::instance().userName()));
  m_loginBtn.setEnabled(true);
}

// A failure logs the user out. Unlike a pause, it leaves the login button enabled so the user can
// sign on again.
void TitleBar::network_fail_st() {
  DV_ASSERT_GUI_THREAD();
  setUserText(QString::fromUtf8(kOffline));
  m_loginBtn.setEnabled(true);
  AppStoreService::instance().logout();
  showLoggedOut();
}

// Only a failure does anything. The modal box runs before the label changes, and the login button
// stays disabled until a resume or fail signal enables it.
void TitleBar::hubclient_changed_st(bool ok) {
  DV_ASSERT_GUI_THREAD();
  if (ok) return;
  PopMessageBox box(QString::fromUtf8(kNetworkError), nullptr);
  box.exec();
  setUserText(QString::fromUtf8(kNetworkError));
  m_loginBtn.setEnabled(false);
}

void TitleBar::windowButtonPressed(int kind) {
  QWidget* mainWindow = window();
  switch (kind) {
    case 1:
      emit hideRequested();
      break;
    // Fills the primary screen's available geometry instead of using Qt's maximised state, and
    // remembers the old geometry. With no primary screen the window stays where it is, but the
    // state and the button's picture still flip.
    case 2: {
      MaximiseState& state = maximiseState();
      if (state.maximised) {
        mainWindow->setGeometry(state.saved);
        m_maxBtn.setStyleSheet(buttonSheet(QStringLiteral("max"), 7));
      } else {
        state.saved = mainWindow->geometry();
        QScreen* screen = QGuiApplication::primaryScreen();
        if (screen) mainWindow->setGeometry(screen->availableGeometry());
        m_maxBtn.setStyleSheet(buttonSheet(QStringLiteral("restore"), 7));
      }
      state.maximised = !state.maximised;
      break;
    }
    case 3:
      mainWindow->showMinimized();
      break;
    default:
      break;
  }
}

// The user label's place: (w - 370, 3, 150, 22); a text wider than that
// (the connection messages in a wide font) widens it to the left instead of
// being cut.
void TitleBar::placeUserLabel() {
  // Adds 8 px of padding. At width 1000, a 100 px text gives width 150 and x = 1000 − 220 − 150 =
  // 630; a 200 px text gives 208 and x = 572. The right edge stays at w − 220, left of the login
  // button.
  const int textWidth = m_userLabel.fontMetrics().horizontalAdvance(m_userLabel.text()) + 8;
  const int labelWidth = std::max(150, textWidth);
  m_userLabel.setGeometry(width() - 220 - labelWidth, 3, labelWidth, 22);
}

// Every label change goes through here, so the width is recomputed for the new text.
void TitleBar::setUserText(const QString& text) {
  m_userLabel.setText(text);
  placeUserLabel();
}

// The background and logo are drawn over whatever the base QLabel painted; the logo has a fixed
// 197×94 box at the top left.
void TitleBar::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.drawPixmap(rect(), m_background);
  painter.drawPixmap(QRect(0, 0, 197, 94), m_logo);
}

void TitleBar::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  const int w = width();
  // Buttons are 27 px wide and 28 px apart from the right edge: close at w − 27, maximise w − 55,
  // minimise w − 83, menu w − 111.
  m_closeBtn.setGeometry(w - 27, 3, 27, 22);
  m_maxBtn.setGeometry(w - 55, 3, 27, 22);
  m_minBtn.setGeometry(w - 83, 3, 27, 22);
  m_menuBtn.setGeometry(w - 111, 3, 27, 22);
  m_loginBtn.setGeometry(w - 200, 3, 40, 22);
  placeUserLabel();
  // Page i spans x = 220 + 96·i to 316 + 96·i, so page 4 ends at 700 whatever the width.
  for (int page = 0; page < 5; ++page)
    m_pageBtns[page]->setGeometry(220 + kTitleHeight * page, 0, kTitleHeight, 97);
  // The download button keeps its place relative to the right edge, at (w − 80, 48).
  m_downloadBtn.move(w - 80, 48);
}

}  // namespace desk
