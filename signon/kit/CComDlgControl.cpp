/*
 * Turns a numeric message code into one of two modal dialogs and runs it. A constant table,
 * indexed by the code itself, gives each code its dialog kind, an optional title and a source
 * text. messageFor builds the translated title and text, inserting the caller's text for four
 * codes. showMessage runs the matching dialog to its end and deletes it. The control object is a
 * hidden, parentless singleton widget that parents the titled dialogs, and a post routine destroys
 * it during the application's teardown.
 */
#include "signon/CComDlgControl.h"

#include <QPointer>

#include <memory>

#include "signon/CBasicMsgDlg.h"
#include "signon/ThisMessageBox.h"

namespace {

using Dialog = CComDlgControl::Dialog;

struct Entry {
  Dialog dialog;
  const char* title;  // nullptr: no title
  const char* text;   // nullptr: built from the caller's text (16, 29)
};

// Titles and texts are the source texts handed to tr().
constexpr char kWarning[] = "警告";
constexpr char kNotice[] = "操作提示";

// Each entry sits at the position of its code, counting from 0, so messageFor can index the table
// directly by code. Codes 19 and 30 are None and show nothing, and codes 16 and 29 take their text
// from the caller.
const Entry kTable[] = {
    /* 0 */ {Dialog::MessageBox, nullptr, "服务器异常！(Error: %1)"},
    /* 1 */ {Dialog::TitledDialog, kWarning, "请先领取该任务！"},
    /* 2 */ {Dialog::TitledDialog, kWarning, "当前工序不可执行！"},
    /* 3 */ {Dialog::TitledDialog, kWarning, "提交失败，只有已开始和进行中的 任务才能提交进度！"},
    /* 4 */ {Dialog::TitledDialog, kNotice, "提交成功！"},
    /* 5 */ {Dialog::TitledDialog, kNotice, "提交失败！"},
    /* 6 */ {Dialog::TitledDialog, kNotice, "任务交接成功！"},
    /* 7 */ {Dialog::TitledDialog, kNotice, "任务添加成功！"},
    /* 8 */
    {Dialog::TitledDialog, kNotice,
     "您未完成的任务已超过最大领取数量 限制，请完成已领取的任务后再进行新任务领取操作！"},
    /* 9 */ {Dialog::TitledDialog, kNotice, "任务领取失败！"},
    /* 10 */ {Dialog::TitledDialog, kNotice, "任务不可领取！"},
    /* 11 */ {Dialog::TitledDialog, kNotice, "任务分配失败！"},
    /* 12 */ {Dialog::TitledDialog, kNotice, "分配失败，当前任务不可执行！"},
    /* 13 */ {Dialog::TitledDialog, kNotice, "新建模板标签成功！"},
    /* 14 */ {Dialog::TitledDialog, kNotice, "请选择图幅！"},
    /* 15 */ {Dialog::TitledDialog, kNotice, "请先保存分幅数据！"},
    /* 16 */ {Dialog::TitledDialog, kNotice, nullptr},
    /* 17 */ {Dialog::TitledDialog, kWarning, "数据异常！"},
    /* 18 */ {Dialog::TitledDialog, kWarning, "已执行的工程不能进行资源配置方案修改！"},
    /* 19 */ {Dialog::None, nullptr, nullptr},
    /* 20 */ {Dialog::TitledDialog, kNotice, "运行环境初始化中，请稍后重试！"},
    /* 21 */ {Dialog::TitledDialog, kWarning, "超过最大资源数！"},
    /* 22 */ {Dialog::MessageBox, nullptr, "用户已登录"},
    /* 23 */ {Dialog::MessageBox, nullptr, "用户名错误"},
    /* 24 */ {Dialog::MessageBox, nullptr, "密码错误"},
    /* 25 */ {Dialog::TitledDialog, kNotice, "无效操作，请指定所要创建任务的工序！"},
    /* 26 */ {Dialog::TitledDialog, kNotice, "订阅成功！"},
    /* 27 */ {Dialog::TitledDialog, kNotice, "请填写模板名称！"},
    /* 28 */ {Dialog::TitledDialog, kNotice, "服务器请求超时！"},
    /* 29 */ {Dialog::TitledDialog, kWarning, nullptr},
    /* 30 */ {Dialog::None, nullptr, nullptr},
    /* 31 */ {Dialog::TitledDialog, kNotice, "已经开始作业的任务不可删除！"},
    /* 32 */ {Dialog::TitledDialog, kNotice, "已经开始作业的Room不可删除！"},
    /* 33 */ {Dialog::TitledDialog, kNotice, "已经开始作业的工序不可删除！"},
    /* 34 */ {Dialog::TitledDialog, kNotice, "已经开始作业的资源配置方案不可删除！"},
    /* 35 */ {Dialog::TitledDialog, kNotice, "文件名重复！"},
    /* 36 */ {Dialog::MessageBox, nullptr, "请选择组织登录！"},
    /* 37 */ {Dialog::MessageBox, nullptr, "请选择工作集群！"},
    /* 38 */ {Dialog::MessageBox, nullptr, "当前用户无任何行政组织！"},
    /* 39 */ {Dialog::TitledDialog, kNotice, "无法上传成果物，请确认工序是否已完成！"},
    /* 40 */ {Dialog::MessageBox, nullptr, "网络异常！(Error: %1)"},
};
// Keeps the table length tied to kLastCode: a code added without an entry, or an entry added
// without raising kLastCode, fails to compile.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == CComDlgControl::kLastCode + 1,
              "one entry per message code");

// Ends the control object while the application still stands (a widget must
// not outlive it).
void destroyControl() { CDvSingleTon<CComDlgControl>::DestroyInstance(); }

}  // namespace

// The post routine runs when the QCoreApplication is destroyed and destroys this singleton at that
// point, while Qt is still there to delete its widgets.
CComDlgControl::CComDlgControl() : QWidget(nullptr) { qAddPostRoutine(destroyControl); }

// Unregisters the routine, so that an instance destroyed some other way is not destroyed a second
// time at the application's end.
CComDlgControl::~CComDlgControl() { qRemovePostRoutine(destroyControl); }

CComDlgControl* CComDlgControl::GetInstance() {
  return CDvSingleTon<CComDlgControl>::GetInstance();
}

CComDlgControl::Message CComDlgControl::messageFor(int code, const QString& text) {
  Message message;
  // A code outside the table returns the Message as its initialisers left it, without looking at
  // the table.
  if (code < kFirstCode || code > kLastCode) return message;
  const Entry& entry = kTable[code];
  message.dialog = entry.dialog;
  if (entry.dialog == Dialog::None) return message;
  if (entry.title) message.title = tr(entry.title);
  // Codes 0 and 40 replace %1 with the whole caller text, using field width 0, so no padding is
  // added; for example, text "503" ends the message in "(Error: 503)". Code 16 puts the caller's
  // text between a translated prefix and suffix.
  if (code == 16)
    message.text = tr("任务[") + text + tr("]已经存在！");
  else if (code == 29)
    message.text = text;  // shown as the caller gives it
  else if (code == 0 || code == 40)
    message.text = tr(entry.text).arg(text, 0, QLatin1Char(' '));
  else
    message.text = tr(entry.text);
  return message;
}

void CComDlgControl::showMessage(int code, QWidget* parent, QString text) {
  const Message message = messageFor(code, text);
  switch (message.dialog) {
    case Dialog::None:
      return;
    case Dialog::MessageBox: {
      // Held through a guard: the caller's parent may end during the nested
      // loop and take the box with it.
      QPointer<ThisMessageBox> box = new ThisMessageBox(message.text, parent);
      box->exec();
      // data() is null when the box already ended with its parent, and deleting null does nothing,
      // so the box is deleted at most once either way.
      delete box.data();
      return;
    }
    case Dialog::TitledDialog: {
      // The titled dialog's parent is the hidden control object, not the caller's parent, so the
      // parent argument plays no part in this case.
      QPointer<CBasicMsgDlg> dialog = new CBasicMsgDlg(message.title, message.text, this);
      dialog->exec();
      delete dialog.data();
      return;
    }
  }
}
