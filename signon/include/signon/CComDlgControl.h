// CComDlgControl: the table of numbered messages through which the login
// dialog and its chooser page report results, and the one object that shows
// them.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QWidget>

#include "SignonMgr_export.h"
#include "dvcommon/DvSingleton.h"

// GUI thread only. A hidden widget: the parent of the titled messages.
class SIGNONMGR_EXPORT CComDlgControl : public QWidget, public CDvSingleTon<CComDlgControl> {
  Q_DECLARE_TR_FUNCTIONS(CComDlgControl)
  friend class CDvSingleTon<CComDlgControl>;

 public:
  // Codes of the table: 0 to 40.
  static constexpr int kFirstCode = 0;
  static constexpr int kLastCode = 40;

  // Which dialog a code shows.
  enum class Dialog {
    None,          // nothing is shown (19, 30, and codes outside 0..40)
    MessageBox,    // ThisMessageBox with the caller's parent, no title
    TitledDialog,  // CBasicMsgDlg with this object as parent
  };
  struct Message {
    Dialog dialog = Dialog::None;
    QString title;  // empty for MessageBox
    QString text;
  };

  // The one control object, created at the first call; lives until the
  // QApplication ends (or the library unloads).
  static CComDlgControl* GetInstance();

  // The dialog, title and text of `code` for the caller's `text` (used by
  // codes 0, 16, 29 and 40 only), translated in context "CComDlgControl".
  static Message messageFor(int code, const QString& text);

  // Shows the message of `code` modally and returns when it is closed;
  // returns at once for the codes that show nothing.
  void showMessage(int code, QWidget* parent, QString text);

  ~CComDlgControl() override;

 protected:
  CComDlgControl();
};
