// KelmoraNet: the desktop's main window, a frameless dialog with the title
// bar across its top, the top row (notice banner and search field) and the
// stack of five pages below. It hides to the tray instead of closing from its
// title bar, refuses to end the program while tools started from the desktop
// still run, and reloads its pages after a work-site switch.
//
// Threads: GUI thread only.
#pragma once

#include <QLineEdit>
#include <QStackedWidget>
#include <QSystemTrayIcon>

#include "ui/FramelessWidget.h"

namespace desk {

class CSysTray;
class MemberInfoPages;
class StackPage;
class TBroadcastLabel;
class TitleBar;

class KelmoraNet : public FramelessWidget {
  Q_OBJECT
 public:
  static constexpr int kTitleHeight = 96;
  static constexpr int kMinimumWidth = 1100;
  static constexpr int kMinimumHeight = 740;
  enum Page {
    kMyDesktopPage = 0,
    kStorePage,
    kSolutionsPage,
    kDiscoverPage,
    kForumPage,
    kPageCount
  };

  explicit KelmoraNet(QWidget* parent);
  ~KelmoraNet() override;

  // Hands the command-line sign-on to the title bar; true whatever that gave.
  bool commandLineLogin(const QString& user, const QString& token);

  // The page at index (Page); a page's own module puts it in place of the
  // window's stand-in with setPage, which deletes the page it replaces.
  StackPage* page(int index) const;
  void setPage(int index, StackPage* page);
  void showPage(int index);
  int currentPage() const;

  TitleBar* titleBar() const { return m_titleBar; }
  CSysTray* tray() const { return m_tray; }
  MemberInfoPages* memberPages() const { return m_memberPages; }
  TBroadcastLabel* banner() const { return m_banner; }
  QLineEdit* searchField() const { return m_search; }
  QWidget* contentWidget() const { return m_content; }
  QStackedWidget* pageStack() const { return m_stack; }

 public slots:
  // The member-information page of the signed-on member in the user's
  // browser, through a local page that sends the request (MemberInfoPages);
  // nothing before a sign-on; a box when the page cannot be written.
  void userInfo_st();
  void about_st();
  // The system configuration dialog: one per run, made on the first call,
  // raised and shown on every call.
  void systemConfig_st();
  void searchApp_st(const QString& text);
  // After a work-site switch: the store, solutions, discover and forum pages
  // load again, the one showing at once, the others when next shown.
  void resetContent_st();
  void onIconIsActived(QSystemTrayIcon::ActivationReason reason);
  // The tray's exit: closes the window unless tools still run.
  void close_st();
  // The title bar's close button: to the tray, or, where the system has no
  // tray to come back from, the exit.
  void hideToTray();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Every close (the tray's exit, the system's close request) first asks
  // whether the program may end.
  void closeEvent(QCloseEvent* event) override;

 private:
  void placeDragExemptions(int width);

  void reloadDiscoverIfShown();

  TitleBar* m_titleBar;
  CSysTray* m_tray = nullptr;
  MemberInfoPages* m_memberPages = nullptr;
  TBroadcastLabel* m_banner = nullptr;
  QLineEdit* m_search = nullptr;
  QWidget* m_content = nullptr;
  QStackedWidget* m_stack = nullptr;
};

}  // namespace desk
