// The discover (kind 0) and forum (kind 1) pages of the main window: at a
// cloud site the platform's web page for the signed-on user in an embedded
// web view, at an appliance site (site kind 0) a local page with a QR-code
// picture and one line of text instead. The web view offers the script
// object "obj_open_url" (obj_html) to the pages of the work site's host and
// of the forum host; content that the view cannot show is proposed for
// saving and handed to the download manager. Both pages load again after a
// sign-on through the login dialog and after every logout.
//
// Addresses (the user id percent-encoded):
//   discover, built-in default host: http://<host>:8090/schola/user_deskLogin.action?userName=<id>
//   discover, other hosts:           http://<host>/schola/user_deskLogin.action?userName=<id>
//   forum:                           http://<forum host>/account/ajax/mylogin_process/?myuser=<id>
//
// Threads: GUI thread only.
#pragma once

#include <QLabel>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "core/StackPage.h"

class QNetworkReply;
class QWebView;

namespace desk {

class DiscoverWgt;

// What an appliance site shows in place of a web page.
class LocalDisWgt : public QWidget {
  Q_OBJECT
 public:
  LocalDisWgt(int kind, QWidget* parent);
  QLabel* picture() { return &m_picture; }
  QLabel* text() { return &m_text; }

 private:
  QLabel m_picture;
  QLabel m_text;
};

// The script object of a page's web view, "obj_open_url" to the page's
// scripts. Its cache lives as long as its page widget, across page loads.
class obj_html : public QObject {
  Q_OBJECT
 public:
  explicit obj_html(DiscoverWgt* page);

 public slots:
  // Opens an http or https address with the system's browser; any other
  // address (and one the system cannot open) gets the box
  // "无效的Url请求：<address>s.". Returns an empty text.
  QString open(QString url);
  // Loads the address into the page's own view.
  void open_url(QString url);
  void save_local_cache(QString key, QString value);
  // Empty when the key was never saved.
  QString read_local_cache(QString key);

 private:
  DiscoverWgt* m_page;
  QMap<QString, QString> m_cache;
};

class DiscoverWgt : public StackPage {
  Q_OBJECT
 public:
  enum Kind { kDiscover = 0, kForum = 1 };

  DiscoverWgt(int kind, QWidget* parent);

  // The page's address for the current site and user.
  QString address() const;
  // The address of a page of the kind at a site's host for a user (the id
  // as it is; empty before a sign-on), with the forum site at forumHost.
  static QString pageAddress(int kind, const QString& host, const QString& userId,
                             const QString& forumHost);
  // Loads the address into the view (at a cloud site) or shows the local
  // page (at an appliance site).
  void loadUrl(const QString& url);
  // The next show loads the page again.
  void markNotLoaded() override { m_loaded = false; }
  void loadNow() override { reload(); }

  bool isLoaded() const { return m_loaded; }
  int kind() const { return m_kind; }
  QWebView* view() const { return m_view; }
  LocalDisWgt* localPage() const { return m_localPage; }
  obj_html* scriptObject() const { return m_script; }

  // The path proposed for saving the content at url: its last path
  // segment in folder; when that file exists "a(1).tar.gz", "a(2).tar.gz"...
  // (the number before the name's first dot).
  static QString proposedPath(const QString& folder, const QUrl& url);
  // Where the proposal lies: the user's download folder, else the home folder.
  static QString saveFolder();

 public slots:
  void reload();

 private slots:
  void unsupportedContent_st(QNetworkReply* reply);
  void addJavaScriptObject_st();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The script object is offered only to pages of these hosts.
  bool mayUseScriptObject(const QUrl& page) const;

  bool m_loaded = false;
  int m_kind;
  QWebView* m_view;
  LocalDisWgt* m_localPage;
  obj_html* m_script = nullptr;
};

}  // namespace desk
