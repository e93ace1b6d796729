#include "basewidgetkit/CDvBasicWebWgt.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVBoxLayout>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>

#include "dvcommon/DvTrace.h"
#include "dvcommon/LocalCodePage.h"

namespace {
constexpr char kTraceTag[] = "[ BaseWidgetKit ] =======>>";
}  // namespace

CDvCookieJar::CDvCookieJar(QObject* parent) : QNetworkCookieJar(parent) {}

CDvCookieJar::~CDvCookieJar() = default;

CDvBasicWebWgt::CDvBasicWebWgt(QWidget* parent) : CDvBasicWidget(parent, DvType::DV_SHADE_BOTTOM) {
  m_view = new QWebView(this);
  QWebSettings* settings = m_view->settings();
  settings->setAttribute(QWebSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebSettings::PluginsEnabled, true);
  settings->setDefaultTextEncoding("GBK");
  m_view->page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);

  m_layout = new QVBoxLayout;
  m_layout->setContentsMargins(0, 0, 0, 0);
  m_layout->addWidget(m_view);
  setLayout(m_layout);

  // The network access manager takes the jar over (it becomes the jar's
  // parent); both live as long as the panel's page.
  m_cookieJar = new CDvCookieJar(this);
  QNetworkAccessManager* manager = m_view->page()->networkAccessManager();
  manager->setCookieJar(m_cookieJar);

  connect(manager, &QNetworkAccessManager::finished, this, &CDvBasicWebWgt::onReplyFinished);
  connect(m_view->page(), &QWebPage::linkClicked, this, &CDvBasicWebWgt::linkClicked);
  connect(m_view, &QWebView::loadFinished, this, &CDvBasicWebWgt::onLoadFinished);

  setStyleSheet("QLabel { color: black; }");
}

CDvBasicWebWgt::~CDvBasicWebWgt() {
  if (m_view) QWebSettings::clearMemoryCaches();
}

void CDvBasicWebWgt::loadUrl() {
  const QByteArray url = dvcommon::toLocal(m_baseUrl.toString());
  DV_TRACE(kTraceTag, "Request Url is %s\n", url.constData());
  m_view->load(m_baseUrl);
}

QByteArray CDvBasicWebWgt::formBody(const QStringList& texts) {
  // The first name and its value always form a pair; after that an empty
  // name ends the list. A name without its value is dropped.
  QByteArray body;
  for (int i = 0; i + 1 < texts.size(); i += 2) {
    if (i > 0 && texts.at(i).isEmpty()) break;
    if (i > 0) body += '&';
    // Every character but the unreserved ones is percent-encoded, so '+',
    // '&' and '=' in a value reach the server as they were typed.
    body += QUrl::toPercentEncoding(texts.at(i));
    body += '=';
    body += QUrl::toPercentEncoding(texts.at(i + 1));
  }
  return body;
}

void CDvBasicWebWgt::loadUserForm(const QString& url, const QStringList& texts) {
  if (texts.size() < 2) return;  // no pair: nothing to post
  QNetworkRequest request{QUrl(url)};
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
  m_view->load(request, QNetworkAccessManager::PostOperation, formBody(texts));
}

void CDvBasicWebWgt::onLoadFinished(bool) {
  if (m_loadedOnce) return;
  m_loadedOnce = true;
  m_view->load(m_baseUrl);
}

void CDvBasicWebWgt::onReplyFinished(QNetworkReply*) {}
