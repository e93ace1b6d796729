// CDvBasicWebWgt: an embedded browser panel (QtWebKit) with a cookie jar of
// its own, a base address, a web-form login and one automatic load of the
// base address after the first page has finished.
#pragma once

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <type_traits>

#include "BaseWidgetKit_export.h"
#include "basewidgetkit/CDvBasicWidget.h"

class QNetworkReply;
class QVBoxLayout;
class QWebView;

// The panel's cookie store: in memory, for the life of its panel; every
// request of the panel's page sends the cookies that earlier answers set.
class BASEWIDGETKIT_EXPORT CDvCookieJar : public QNetworkCookieJar {
  Q_OBJECT
 public:
  explicit CDvCookieJar(QObject* parent = nullptr);
  ~CDvCookieJar() override;

  // Every cookie held now (for inspection).
  QList<QNetworkCookie> cookies() const { return allCookies(); }
};

// GUI thread only; owned by its Qt parent. Link clicks in the page are not
// followed: linkClicked() hands them to the owner. Scripts and plug-ins are
// on; pages without a declared charset are read as GBK.
class BASEWIDGETKIT_EXPORT CDvBasicWebWgt : public CDvBasicWidget {
  Q_OBJECT
 public:
  explicit CDvBasicWebWgt(QWidget* parent);
  // Clears the web engine's (process-wide) memory caches.
  ~CDvBasicWebWgt() override;

  // The view (owned by the panel).
  QWebView* getWebView() const { return m_view; }
  // The panel's cookie jar (owned by the panel's network access manager).
  CDvCookieJar* cookieJar() const { return m_cookieJar; }

  // Stores the base address; loads nothing.
  void setBaseUrl(const QUrl& url) { m_baseUrl = url; }
  QUrl baseUrl() const { return m_baseUrl; }

  // Appends a "Request Url is ..." record to QtLog.txt and loads the base
  // address.
  void loadUrl();

  // Posts a web form to `url`: name and value texts alternate after the
  // address, and an empty text in a name position ends the list:
  //   loadUser(url, "user", name, "pwd", password, "");
  // The body is "name=value&..." with every name and value percent-encoded
  // (UTF-8), sent as application/x-www-form-urlencoded; the answer replaces
  // the page. Without a complete first pair nothing is posted.
  template <typename... Texts>
  void loadUser(const QString& url, const Texts&... texts) {
    static_assert((std::is_convertible_v<const Texts&, QString> && ...),
                  "loadUser takes texts only");
    loadUserForm(url, QStringList{QString(texts)...});
  }
  // The same with the texts as a list.
  void loadUserForm(const QString& url, const QStringList& texts);

  // The form body that loadUser posts for `texts` (empty without a pair).
  static QByteArray formBody(const QStringList& texts);

 public slots:
  // After the first finished load of the panel's life (whatever it was, and
  // whether it succeeded), loads the base address once more; never again.
  void onLoadFinished(bool ok);
  // Does nothing; connected to the network access manager's finished().
  void onReplyFinished(QNetworkReply* reply);

 signals:
  // A link in the page was clicked (the page does not follow it).
  void linkClicked(const QUrl& url);
  // Declared for users of the class; the panel does not emit it.
  void reqMsgPrgmConfigClicked(int nPrjId, QString strUserId);

 private:
  QWebView* m_view = nullptr;
  QUrl m_baseUrl;
  QVBoxLayout* m_layout = nullptr;
  CDvCookieJar* m_cookieJar = nullptr;
  bool m_loadedOnce = false;
};
