// TitleBar: the 96-px band across the top of the main window: logo, the five
// page buttons, the login/logout button with the current user, the
// download-list button, the menu button and the window buttons (minimise,
// maximise/restore, close to the tray). Building it connects the desktop to
// the hub of the chosen work site and may sign a remembered user on; its
// login button runs the desktop's login roads; its slots show the state of
// the hub connection.
//
// Threads: GUI thread only. The connection events reach it through queued
// connections from NetWorkWatcher; their slots check that they run on the
// GUI thread (dvcommon/GuiThread.h).
#pragma once

#include <QButtonGroup>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <QToolButton>

namespace desk {

class TitleBar : public QLabel {
  Q_OBJECT
 public:
  // A window button: 1 close to the tray, 2 maximise/restore, 3 minimise,
  // 4 menu.
  class SysBtn : public QPushButton {
   public:
    SysBtn(int kind, TitleBar* bar);
    int kind() const { return m_kind; }

   protected:
    void mousePressEvent(QMouseEvent* event) override;

   private:
    int m_kind;
    TitleBar* m_bar;
  };
  // The login/logout button.
  class UserBtn : public QPushButton {
   public:
    explicit UserBtn(TitleBar* bar);

   protected:
    void mousePressEvent(QMouseEvent* event) override;

   private:
    TitleBar* m_bar;
  };
  // A page button; checkable, painted with its picture over its face.
  class ToolBtn : public QPushButton {
   public:
    ToolBtn(int page, TitleBar* bar);
    int page() const { return m_page; }

   protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

   private:
    int m_page;
    TitleBar* m_bar;
  };
  // The download-list button.
  class FuncBtn : public QToolButton {
   public:
    explicit FuncBtn(TitleBar* bar);

   protected:
    void mousePressEvent(QMouseEvent* event) override;

   private:
    TitleBar* m_bar;
  };

  // Builds the bar: connects to the hub of config.db's work site and signs a
  // remembered user on when config.db asks for it.
  explicit TitleBar(QWidget* parent);

  // The command-line sign-on; true when it signed on.
  bool commandLineLogin(const QString& user, const QString& token);

  bool isLoggedIn() const { return m_loggedIn; }
  SysBtn& closeButton() { return m_closeBtn; }
  SysBtn& maximiseButton() { return m_maxBtn; }
  SysBtn& minimiseButton() { return m_minBtn; }
  SysBtn& menuButton() { return m_menuBtn; }
  UserBtn& loginButton() { return m_loginBtn; }
  ToolBtn& pageButton(int page) { return *m_pageBtns[page]; }
  FuncBtn& downloadButton() { return m_downloadBtn; }
  QLabel& userLabel() { return m_userLabel; }
  QMenu* menu() const { return m_menu; }

 public slots:
  void network_pause_st();
  void network_resume_st();
  void network_fail_st();
  void hubclient_changed_st(bool ok);

 signals:
  // The page buttons and the menu's entries, for the main window.
  void pageRequested(int page);
  void userInfoRequested();
  void systemConfigRequested();
  void aboutRequested();
  void downloadListRequested();
  // The close button: the window goes to the tray.
  void hideRequested();
  // A user signed on at an appliance site or from the command line: the
  // discover page loads again when it shows (a sign-on through the dialog
  // reloads the web pages by itself).
  void signedOn();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void loginPressed();
  void windowButtonPressed(int kind);
  void showSignedOn();
  void showLoggedOut();
  void setUserText(const QString& text);
  void placeUserLabel();

  SysBtn m_closeBtn;
  SysBtn m_maxBtn;
  SysBtn m_minBtn;
  SysBtn m_menuBtn;
  UserBtn m_loginBtn;
  ToolBtn* m_pageBtns[5];
  FuncBtn m_downloadBtn;
  QLabel m_userLabel;
  bool m_loggedIn = false;
  QButtonGroup m_pageGroup;
  QMenu* m_menu = nullptr;
  QPixmap m_background;
  QPixmap m_logo;
};

}  // namespace desk
