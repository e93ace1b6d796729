/*
 * Serves the discover and forum pages by choosing between a web view and a local placeholder page.
 * reload and loadUrl pick one by the store service's site kind, and both set m_loaded, so
 * showEvent loads only the first time or after markNotLoaded. The address comes from pageAddress,
 * which combines the site host, the signed-on user id and the forum host. Each time the main frame
 * clears its window object, the script object is offered again, but only to allowed hosts. Content
 * the view cannot show is aborted, a save path is asked for, and the URL goes to the download
 * manager.
 */
#include "web/DiscoverWgt.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include "core/DeskTrace.h"
#include "downloads/DownloadManager.h"
#include "dvcommon/GuiThread.h"
#include "service/AppStoreService.h"
#include "settings/LocalConfigDb.h"
#include "settings/ServerAddress.h"
#include "signon/CSignonMgr.h"
#include "ui/FramelessDlg.h"
#include "web/ForumSite.h"

namespace desk {
namespace {

// QString::arg fills the placeholders by their number, not by position, so pageAddress passes
// (host, id, port) to fill %1, %2 and %3.
const char kDiscoverAtDefaultHost[] = "http://%1:%3/schola/user_deskLogin.action?userName=%2";
const char kDiscoverElsewhere[] = "http://%1/schola/user_deskLogin.action?userName=%2";
const char kForumAddress[] = "http://%1/account/ajax/mylogin_process/?myuser=%2";
const char kScriptObjectName[] = "obj_open_url";

bool isWebAddress(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// The forum site's host, as configured: a host name or address, possibly
// with ":" and a port.
QString forumHost() {
  const std::string stored = LocalConfigDb::instance().forumHost();
  // An empty stored value falls back to the build-time kForumHost.
  return stored.empty() ? QString::fromLatin1(kForumHost) : QString::fromStdString(stored);
}

// The host name or address of a configured host, without its port.
QString hostNameOf(const QString& configured) {
  return QUrl(QStringLiteral("http://") + configured).host();
}

}  // namespace

// ---- LocalDisWgt

LocalDisWgt::LocalDisWgt(int kind, QWidget* parent)
    : QWidget(parent), m_picture(this), m_text(this) {
  m_text.setAlignment(Qt::AlignCenter);
  QFont font = m_text.font();
  font.setPixelSize(30);
  m_text.setFont(font);
  // Any other kind leaves both labels empty.
  if (kind == DiscoverWgt::kDiscover) {
    m_picture.setPixmap(QPixmap(QStringLiteral(":/Resources/ldiscover.png")));
    m_text.setText(QStringLiteral("扫描上方二维码查找在线资源。"));
  } else if (kind == DiscoverWgt::kForum) {
    m_picture.setPixmap(QPixmap(QStringLiteral(":/Resources/lforum.png")));
    m_text.setText(QStringLiteral("扫描上方二维码让问答随时随地。"));
  }
  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  column->addWidget(&m_picture, 0, Qt::AlignCenter);
  column->addSpacing(20);
  column->addWidget(&m_text, 0, Qt::AlignCenter);
  column->addStretch(1);
}

// ---- obj_html

obj_html::obj_html(DiscoverWgt* page) : QObject(page), m_page(page) {}

QString obj_html::open(QString url) {
  const QUrl address(url);
  // The short-circuit means a non-web address never reaches openUrl. The trace records only the
  // scheme.
  if (!isWebAddress(address) || !QDesktopServices::openUrl(address)) {
    KM_TRACE("[Out] Address not opened: %s", address.scheme().toUtf8().constData());
    // The box has no parent, and exec blocks the script's call until it is closed.
    ThisMessageBox box(QStringLiteral("无效的Url请求：%1s.").arg(url), nullptr);
    box.exec();
  }
  return QString();
}

void obj_html::open_url(QString url) { m_page->loadUrl(url); }

void obj_html::save_local_cache(QString key, QString value) { m_cache.insert(key, value); }

QString obj_html::read_local_cache(QString key) { return m_cache.value(key); }

// ---- DiscoverWgt

DiscoverWgt::DiscoverWgt(int kind, QWidget* parent) : StackPage(parent), m_kind(kind) {
  m_view = new QWebView(this);
  m_localPage = new LocalDisWgt(kind, this);
  QWebSettings* settings = m_view->settings();
  settings->setAttribute(QWebSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebSettings::PluginsEnabled, true);
  // Without this, the page would not emit unsupportedContent, and unsupportedContent_st would
  // never run.
  m_view->page()->setForwardUnsupportedContent(true);
  // The window object is cleared on every main-frame load, so the script object has to be added
  // again each time.
  connect(m_view->page()->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
          &DiscoverWgt::addJavaScriptObject_st);
  connect(m_view->page(), &QWebPage::unsupportedContent, this, &DiscoverWgt::unsupportedContent_st);
  CSignonMgr* signon = CSignonMgr::GetSinglePton();
  connect(signon, &CSignonMgr::reqLogin, this, &DiscoverWgt::reload);
  connect(signon, &CSignonMgr::reqLogout1, this, &DiscoverWgt::reload);
}

QString DiscoverWgt::address() const {
  return pageAddress(m_kind, AppStoreService::instance().host(),
                     CSignonMgr::GetSinglePton()->getCurUser().id, forumHost());
}

QString DiscoverWgt::pageAddress(int kind, const QString& host, const QString& userId,
                                 const QString& forumHost) {
  // The id is percent-encoded, so "a b&c" becomes "a%20b%26c". An empty id gives an empty userName
  // parameter.
  const QString id = QString::fromLatin1(QUrl::toPercentEncoding(userId));
  if (kind == kDiscover) {
    // The host is compared exactly and case-sensitively. Only the built-in default host gets the
    // explicit web-page port.
    if (host == QLatin1String(kDefaultHost))
      return QString::fromLatin1(kDiscoverAtDefaultHost)
          .arg(host, id, QString::number(kWebPagePort));
    return QString::fromLatin1(kDiscoverElsewhere).arg(host, id);
  }
  if (kind == kForum) return QString::fromLatin1(kForumAddress).arg(forumHost, id);
  return QString();
}

void DiscoverWgt::reload() {
  DV_ASSERT_GUI_THREAD();
  // An appliance site does no network load, but it still counts as loaded, so showEvent will not
  // call reload again.
  if (AppStoreService::instance().siteKind() == kApplianceSite) {
    m_view->hide();
    m_localPage->show();
    m_loaded = true;
    return;
  }
  m_localPage->hide();
  m_view->show();
  const QString url = address();
  // url is empty only for a kind that is neither discover nor forum.
  if (!url.isEmpty()) m_view->load(QUrl(url));
  m_loaded = true;
}

void DiscoverWgt::loadUrl(const QString& url) {
  DV_ASSERT_GUI_THREAD();
  if (AppStoreService::instance().siteKind() != kApplianceSite) {
    m_localPage->hide();
    m_view->load(QUrl(url));
    m_view->show();
  } else {
    m_view->hide();
    m_localPage->show();
  }
  m_loaded = true;
}

bool DiscoverWgt::mayUseScriptObject(const QUrl& page) const {
  if (!isWebAddress(page)) return false;
  const QString host = page.host();
  // Hosts are compared case-insensitively. The page's own port is not checked, and the forum host
  // is compared without its configured port.
  return host.compare(AppStoreService::instance().host(), Qt::CaseInsensitive) == 0 ||
         host.compare(hostNameOf(forumHost()), Qt::CaseInsensitive) == 0;
}

void DiscoverWgt::addJavaScriptObject_st() {
  QWebFrame* frame = m_view->page()->mainFrame();
  if (!mayUseScriptObject(frame->url())) return;
  // One object is created lazily and then reused, so its cache survives later page loads.
  if (!m_script) m_script = new obj_html(this);
  frame->addToJavaScriptWindowObject(QString::fromLatin1(kScriptObjectName), m_script);
}

QString DiscoverWgt::saveFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return !downloads.isEmpty() && QFileInfo(downloads).isDir() ? downloads : QDir::homePath();
}

QString DiscoverWgt::proposedPath(const QString& folder, const QUrl& url) {
  // The name is the last path segment. "/x/a.tar.gz" gives "a.tar.gz", with base "a" and extension
  // ".tar.gz". A trailing slash gives an empty segment, which becomes "download".
  QString name = url.path().section(QLatin1Char('/'), -1);
  if (name.isEmpty()) name = QStringLiteral("download");
  const int dot = name.indexOf(QLatin1Char('.'));
  const QString base = dot < 0 ? name : name.left(dot);
  const QString extension = dot < 0 ? QString() : name.mid(dot);
  const QDir dir(folder);
  QString candidate = dir.filePath(name);
  // n counts up from 1 until a name is free. If "a.tar.gz" exists, the candidate becomes
  // "a(1).tar.gz", then "a(2).tar.gz".
  for (int n = 1; QFileInfo::exists(candidate); ++n) {
    candidate =
        dir.filePath(base + QLatin1Char('(') + QString::number(n) + QLatin1Char(')') + extension);
  }
  return candidate;
}

void DiscoverWgt::unsupportedContent_st(QNetworkReply* reply) {
  // The page's own fetch of the content stops here; the download manager
  // fetches it again into the file the user chooses.
  const QUrl url = reply->url();
  // The URL is read before the abort, because the reply is only scheduled for deletion.
  reply->abort();
  reply->deleteLater();
  const QString path =
      QFileDialog::getSaveFileName(nullptr, tr("保存文件"), proposedPath(saveFolder(), url));
  // If the dialog is cancelled, nothing is downloaded.
  if (path.isEmpty()) return;
  DownloadManager::instance().addDownload(QString::fromLatin1(url.toEncoded()), path);
}

void DiscoverWgt::resizeEvent(QResizeEvent* event) {
  // Both children cover the whole page; reload and loadUrl keep only one of them visible.
  m_view->setGeometry(0, 0, width(), height());
  m_localPage->setGeometry(0, 0, width(), height());
  StackPage::resizeEvent(event);
}

void DiscoverWgt::showEvent(QShowEvent* event) {
  if (!m_loaded) reload();
  StackPage::showEvent(event);
}

}  // namespace desk
