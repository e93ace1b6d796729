// The member-information page ("个人信息" of the title bar's menu) handed to
// the user's browser without the member's password in any argument vector:
// the browser is given the file address of a local page, readable by this
// user alone, that sends the platform's request at once (a GET form to
// "http://<host>:8090/schola/user_findUserInfoByApp.action" with the fields
// userName and password, so the platform's page gets the address form it
// expects). Each local page is removed kKeepPage after it was handed over,
// and at the latest when its MemberInfoPages goes (the main window's end);
// pages left by a desktop that was killed go at the next start
// (removeLeftPages). The pages live in the desktop's private folder
// (instanceFolder of app/SingleInstance.h).
//
// Threads: GUI thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

namespace desk {

class MemberInfoPages : public QObject {
  Q_OBJECT
 public:
  // How long a local page stays for the browser to read it.
  static constexpr std::chrono::seconds kKeepPage{60};

  explicit MemberInfoPages(QObject* parent);
  // Removes the local pages still there.
  ~MemberInfoPages() override;

  // Writes the local page for the member at host (the hub host of the work
  // site) and opens it in the user's browser. False when the page could not
  // be written (no private folder, a failed write; nothing is opened then).
  bool open(const QString& host, const QString& member, const QString& password);

  // Removes the local pages in the private folder, which only the desktop
  // that holds the single-instance lock may do (a second instance's pages
  // are its own): at its start, every page there was left by a desktop that
  // ended without removing it. The number removed.
  static int removeLeftPages();

  // The local page's text: it submits the platform's GET form on load.
  static QByteArray pageText(const QString& host, const QString& member, const QString& password);
  // The local pages not removed yet (their paths).
  QStringList pages() const { return m_pages; }

 private:
  void remove(const QString& path);

  QStringList m_pages;
};

}  // namespace desk
