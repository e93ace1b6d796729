#include "app/KelmoraNet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "app/ChildPrograms.h"
#include "app/MemberInfoPage.h"
#include "app/NoticeBanner.h"
#include "app/SysTray.h"
#include "app/TitleBar.h"
#include "core/StackPage.h"
#include "downloads/DownloadWgt.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"
#include "localdesk/LocalDesktop.h"
#include "service/AppCatalogue.h"
#include "service/AppStoreService.h"
#include "siteconfig/HalvoConfigWgt.h"
#include "store/MainView.h"
#include "store/StorePage.h"
#include "ui/AboutDlg.h"
#include "ui/DownloadQueue.h"
#include "ui/FramelessDlg.h"
#include "web/DiscoverWgt.h"

namespace desk {
namespace {

const char kProgressSheet[] =
    "QProgressBar{border:none;background:rgb(210, 225, 240);border-radius:3px;text-align:center;}"
    "\t\t\t\t\t\t"
    "QProgressBar::chunk {background:rgb(60, 140, 220);border-radius:3px;}";

const char kExitRefused[] = "检测到有工具软件正在运行，程序无法退出, 请关闭相关软件再做尝试！";
// The member page holds the password: without a folder that only this user
// can reach it is not written, and the user is told so.
const char kMemberPageRefused[] = "无法打开个人信息：\n没有只属于当前用户的文件夹来存放该页面！";

}  // namespace

KelmoraNet::KelmoraNet(QWidget* parent) : FramelessWidget(kTitleHeight, parent) {
  DV_ASSERT_GUI_THREAD();
  // A native window from the start: the single-instance mark and the system's
  // moves and resizes need its handle.
  setAttribute(Qt::WA_NativeWindow);
  setWindowIcon(QIcon(QStringLiteral(":/Resources/Kelmoranet.png")));
  QFont windowFont = font();
  windowFont.setFamily(QStringLiteral("Microsoft Yahei UI"));
  setFont(windowFont);
  setMinimumSize(kMinimumWidth, kMinimumHeight);

  // The title bar first: it connects to the hub and may sign a remembered
  // user on before anything else of the window exists.
  m_titleBar = new TitleBar(this);
  connect(m_titleBar, &TitleBar::pageRequested, this, &KelmoraNet::showPage);
  connect(m_titleBar, &TitleBar::userInfoRequested, this, &KelmoraNet::userInfo_st);
  connect(m_titleBar, &TitleBar::systemConfigRequested, this, &KelmoraNet::systemConfig_st);
  connect(m_titleBar, &TitleBar::aboutRequested, this, &KelmoraNet::about_st);
  connect(m_titleBar, &TitleBar::hideRequested, this, &KelmoraNet::hideToTray);
  connect(m_titleBar, &TitleBar::signedOn, this, &KelmoraNet::reloadDiscoverIfShown);
  connect(m_titleBar, &TitleBar::downloadListRequested, this, [] {
    DownloadWgt::instance().raise();
    DownloadWgt::instance().show();
  });

  m_memberPages = new MemberInfoPages(this);
  m_tray = new CSysTray(this);
  connect(m_tray, &CSysTray::reqClose, this, &KelmoraNet::close_st);
  connect(m_tray, &QSystemTrayIcon::activated, this, &KelmoraNet::onIconIsActived);

  // The page buttons, the system and login buttons, the download button.
  dragExemptions().append(QRect(220, 0, 480, kTitleHeight));
  placeDragExemptions(kMinimumWidth);

  m_content = new QWidget(this);
  auto* column = new QVBoxLayout(m_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* topRow = new QHBoxLayout;
  m_banner = new TBroadcastLabel;
  topRow->addWidget(m_banner, 4);
  topRow->addSpacing(20);
  m_search = new QLineEdit(m_content);
  m_search->setPlaceholderText(QStringLiteral("请输入关键字搜索"));
  topRow->addWidget(m_search, 1);
  connect(m_search, &QLineEdit::textEdited, this, &KelmoraNet::searchApp_st);
  column->addLayout(topRow);

  m_stack = new QStackedWidget(this);
  column->addWidget(m_stack);
  const QString names[kPageCount] = {QStringLiteral("我的桌面"), QStringLiteral("软件宝库"),
                                     QStringLiteral("解决方案"), QStringLiteral("发现"),
                                     QStringLiteral("技术论坛")};
  for (const QString& name : names) m_stack->addWidget(new PendingPage(name));
  // The my-desktop page first: it registers the download-rate callback, and
  // the store pages connect to it.
  setPage(kMyDesktopPage, new LocalDesktopPage);
  setPage(kStorePage, new StorePage(MainView::kApps));
  setPage(kSolutionsPage, new StorePage(MainView::kSolutions));
  setPage(kDiscoverPage, new DiscoverWgt(DiscoverWgt::kDiscover, nullptr));
  setPage(kForumPage, new DiscoverWgt(DiscoverWgt::kForum, nullptr));
  m_stack->setCurrentIndex(kMyDesktopPage);

  // Set once: setting the program's sheet again polishes every widget anew,
  // which hands widgets polished meanwhile their palettes of before (the
  // title bar's white texts among them).
  const QString sheet = QString::fromUtf8(kProgressSheet);
  if (qApp->styleSheet() != sheet) qApp->setStyleSheet(sheet);
}

KelmoraNet::~KelmoraNet() = default;

bool KelmoraNet::commandLineLogin(const QString& user, const QString& token) {
  DV_ASSERT_GUI_THREAD();
  m_titleBar->commandLineLogin(user, token);
  return true;
}

StackPage* KelmoraNet::page(int index) const {
  return qobject_cast<StackPage*>(m_stack->widget(index));
}

void KelmoraNet::setPage(int index, StackPage* newPage) {
  QWidget* old = m_stack->widget(index);
  if (!old || !newPage) return;
  const bool current = m_stack->currentIndex() == index;
  m_stack->insertWidget(index, newPage);
  m_stack->removeWidget(old);
  delete old;
  if (current) m_stack->setCurrentIndex(index);
}

void KelmoraNet::showPage(int index) { m_stack->setCurrentIndex(index); }

int KelmoraNet::currentPage() const { return m_stack->currentIndex(); }

void KelmoraNet::placeDragExemptions(int width) {
  // The first exemption stays; the two at the right follow the width.
  QVector<QRect>& exemptions = dragExemptions();
  exemptions.resize(1);
  exemptions.append(QRect(width - 200, 0, 200, 30));
  exemptions.append(QRect(width - 80, 48, 32, 32));
}

void KelmoraNet::resizeEvent(QResizeEvent* event) {
  FramelessWidget::resizeEvent(event);
  m_titleBar->setGeometry(0, 0, width(), kTitleHeight);
  m_content->setGeometry(0, kTitleHeight, width(), height() - kTitleHeight);
  placeDragExemptions(width());
}

void KelmoraNet::showEvent(QShowEvent* event) {
  FramelessWidget::showEvent(event);
  // Every show brings a resize and so a fresh layout of the pages.
  resize(width() + 1, height());
}

void KelmoraNet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  FramelessWidget::keyPressEvent(event);
}

void KelmoraNet::searchApp_st(const QString& text) {
  const int index = m_stack->currentIndex();
  if (index == kDiscoverPage || index == kForumPage) return;
  if (StackPage* current = page(index)) current->searchText(text);
}

void KelmoraNet::resetContent_st() {
  DV_ASSERT_GUI_THREAD();
  appCatalogue().clear();
  // The store items of the old site stay until their pages load again; the
  // table forgets them now (the queue and the running count stay).
  storeItemsByAppId.clear();
  const int index = m_stack->currentIndex();
  for (int i = kStorePage; i < kPageCount; ++i) {
    if (StackPage* p = page(i)) p->markNotLoaded();
  }
  if (index != kMyDesktopPage) {
    if (StackPage* current = page(index)) current->loadNow();
  }
}

void KelmoraNet::onIconIsActived(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) show();
}

void KelmoraNet::userInfo_st() {
  AppStoreService& service = AppStoreService::instance();
  const std::string& member = service.memberId();
  const std::string& password = service.memberPassword();
  if (member.empty() || password.empty()) return;
  // The address holds the password: the browser gets a local page that sends
  // it, never the address itself (an argument vector that every local user
  // may read).
  if (!m_memberPages->open(service.host(), dvcommon::fromLocal(member),
                           dvcommon::fromLocal(password))) {
    PopMessageBox box(QString::fromUtf8(kMemberPageRefused), nullptr);
    box.exec();
  }
}

void KelmoraNet::systemConfig_st() {
  static HalvoConfigWgt* dialog = nullptr;
  if (!dialog) dialog = new HalvoConfigWgt(nullptr);
  connect(dialog, &HalvoConfigWgt::resetContent_sl, this, &KelmoraNet::resetContent_st,
          Qt::UniqueConnection);
  dialog->raise();
  dialog->show();
}

void KelmoraNet::hideToTray() {
  if (m_tray->isPresent()) {
    hide();
  } else {
    close_st();
  }
}

void KelmoraNet::reloadDiscoverIfShown() {
  if (m_stack->currentIndex() != kDiscoverPage) return;
  if (StackPage* discover = page(kDiscoverPage)) discover->loadNow();
}

void KelmoraNet::about_st() {
  auto* about = new AboutDlg(this);
  about->raise();
  about->show();
}

void KelmoraNet::close_st() { close(); }

void KelmoraNet::closeEvent(QCloseEvent* event) {
  if (!checkChildPrograms()) {
    // While the box shows, closing it (the only visible window when this one
    // is in the tray) must not end the program.
    const bool quitOnClose = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    PopMessageBox refusal(QString::fromUtf8(kExitRefused), nullptr);
    refusal.exec();
    QApplication::setQuitOnLastWindowClosed(quitOnClose);
    event->ignore();
    return;
  }
  FramelessWidget::closeEvent(event);
}

}  // namespace desk
