// The coded message table as a pure table, and the two message dialogs
// shown modally and answered by a helper.
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "signon/CBasicMsgDlg.h"
#include "signon/CComDlgControl.h"
#include "signon/CDvBasicButton.h"
#include "signon/CPushButton.h"
#include "signon/KitLook.h"
#include "signon/ThisMessageBox.h"
#include "testsupport/gui.h"

using namespace testsupport::gui;
using Dialog = CComDlgControl::Dialog;

namespace {

// Sweeps codes -3 to 43. Codes below 0 or above 40, and codes 19 and 30, give no dialog and no
// text. The codes in boxes give an untitled message box. Every other code gets a titled dialog,
// with the warning title for the codes in warnings and the notice title otherwise.
TEST(MessageTable, EveryCodeHasItsDialogAndTitle) {
  const QString warning = "警告", notice = "操作提示";
  const QList<int> boxes{0, 22, 23, 24, 36, 37, 38, 40};
  const QList<int> nothing{19, 30};
  const QList<int> warnings{1, 2, 3, 17, 18, 21, 29};
  for (int code = -3; code <= 43; ++code) {
    const CComDlgControl::Message m = CComDlgControl::messageFor(code, "T");
    if (code < 0 || code > 40 || nothing.contains(code)) {
      EXPECT_EQ(m.dialog, Dialog::None) << code;
      EXPECT_TRUE(m.text.isEmpty()) << code;
    } else if (boxes.contains(code)) {
      EXPECT_EQ(m.dialog, Dialog::MessageBox) << code;
      EXPECT_TRUE(m.title.isEmpty()) << code;
    } else {
      EXPECT_EQ(m.dialog, Dialog::TitledDialog) << code;
      EXPECT_EQ(m.title, warnings.contains(code) ? warning : notice) << code;
    }
    // Any code that shows a dialog must also carry text.
    if (m.dialog != Dialog::None) {
      EXPECT_FALSE(m.text.isEmpty()) << code;
    }
  }
}

// Each case pairs a code and the caller's text with the expected message. Codes 0, 40 and 16
// insert the caller's text. Code 29 returns it unchanged, %1 included. The other codes ignore it.
TEST(MessageTable, TextsAndTheCallersText) {
  struct Case {
    int code;
    QString callerText;
    QString text;
  } cases[] = {
      {0, "", "服务器异常！(Error: )"},
      {0, "503", "服务器异常！(Error: 503)"},
      {40, "99", "网络异常！(Error: 99)"},
      {16, "T1", "任务[T1]已经存在！"},
      {29, "原样的%1文字", "原样的%1文字"},
      {36, "ignored %1", "请选择组织登录！"},
      {37, "x", "请选择工作集群！"},
      {38, "x", "当前用户无任何行政组织！"},
      {22, "x", "用户已登录"},
      {23, "", "用户名错误"},
      {24, "", "密码错误"},
      {3, "x", "提交失败，只有已开始和进行中的 任务才能提交进度！"},
      {8, "x", "您未完成的任务已超过最大领取数量 限制，请完成已领取的任务后再进行新任务领取操作！"},
      {32, "", "已经开始作业的Room不可删除！"},
      {39, "", "无法上传成果物，请确认工序是否已完成！"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CComDlgControl::messageFor(c.code, c.callerText).text, c.text) << c.code;
  // Code 16 is not among the warning codes, so it takes the notice title.
  EXPECT_EQ(CComDlgControl::messageFor(16, "T1").title, "操作提示");
}

// GetInstance returns the same object on each call, and that object is not shown by itself.
TEST(MessageTable, OneControlObject) {
  CComDlgControl* control = CComDlgControl::GetInstance();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(CComDlgControl::GetInstance(), control);
  EXPECT_FALSE(control->isVisible());
}

TEST(MessageTable, CodesWithoutMessageReturnAtOnce) {
  // The answerer would close any modal widget within 300 ms. Codes 19, 30, 41 and -1 open none, so
  // showMessage returns at once and the answerer only times out.
  ModalAnswerer answerer([](QWidget* w) { w->close(); }, 300);
  for (int code : {19, 30, 41, -1}) CComDlgControl::GetInstance()->showMessage(code, nullptr, "x");
  waitFor([&] { return answerer.timedOut(); }, 1000);
  EXPECT_FALSE(answerer.answered());
}

// Code 40 opens a window-modal ThisMessageBox, 250 by 150, parented to the given widget. The
// answerer records its text and clicks OK, which lets showMessage return.
TEST(MessageTable, ShownBoxIsAnsweredWithItsOkButton) {
  QWidget parent;
  parent.show();
  ModalAnswerer answerer([&](QWidget* modal) {
    auto* box = dynamic_cast<ThisMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), &parent);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->size(), QSize(250, 150));
    answerer.seenText = box->textLabel()->text();
    EXPECT_EQ(box->okButton()->text(), "确定");
    QTest::mouseClick(box->okButton(), Qt::LeftButton);
  });
  CComDlgControl::GetInstance()->showMessage(40, &parent, "99");
  EXPECT_TRUE(answerer.answered());
  EXPECT_FALSE(answerer.timedOut());
  EXPECT_EQ(answerer.seenText, "网络异常！(Error: 99)");
  EXPECT_EQ(parent.findChildren<ThisMessageBox*>().size(), 0);  // gone after exec()
}

// Code 16 opens a CBasicMsgDlg, 300 by 150, parented to the control object itself even though
// nullptr was passed. A mouse press on OK alone is enough to finish it as Accepted.
TEST(MessageTable, ShownTitledDialogIsAnsweredWithItsOkButton) {
  int result = -1;
  ModalAnswerer answerer([&](QWidget* modal) {
    auto* dialog = qobject_cast<CBasicMsgDlg*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), CComDlgControl::GetInstance());
    EXPECT_EQ(dialog->size(), QSize(300, 150));
    answerer.seenTitle = dialog->titleLabel()->text();
    answerer.seenText = dialog->textLabel()->text();
    QObject::connect(dialog, &QDialog::finished, [&](int r) { result = r; });
    QTest::mousePress(dialog->okButton(), Qt::LeftButton);
  });
  CComDlgControl::GetInstance()->showMessage(16, nullptr, "T1");
  EXPECT_TRUE(answerer.answered());
  EXPECT_EQ(answerer.seenTitle, "操作提示");
  EXPECT_EQ(answerer.seenText, "任务[T1]已经存在！");
  EXPECT_EQ(result, QDialog::Accepted);
  // Once showMessage returns, no titled dialog is left as a child of the control object.
  EXPECT_TRUE(CComDlgControl::GetInstance()->findChildren<CBasicMsgDlg*>().isEmpty());
}

// Clicking the 16-by-16 close button while exec runs makes exec return Rejected.
TEST(MessageDialogs, TitledDialogCloseButtonRejects) {
  CBasicMsgDlg dialog("警告", "数据异常！", nullptr);
  EXPECT_EQ(dialog.closeButton()->size(), QSize(16, 16));
  EXPECT_EQ(dialog.okButton()->size(), QSize(70, 20));
  EXPECT_EQ(dialog.okButton()->text(), "确定");
  EXPECT_EQ(dialog.textLabel()->width(), 250);
  EXPECT_TRUE(dialog.textLabel()->wordWrap());
  ModalAnswerer answerer(
      [&](QWidget*) { QTest::mouseClick(dialog.closeButton(), Qt::LeftButton); });
  EXPECT_EQ(dialog.exec(), QDialog::Rejected);
  EXPECT_TRUE(answerer.answered());
}

TEST(MessageDialogs, TitledDialogPaintsTheLooksBackground) {
  CBasicMsgDlg plain("警告", "数据异常！", nullptr);
  // Without a background in the look, (5, 75) holds only a partly transparent shadow ring, with
  // alpha between 1 and 99.
  const int ring = qAlpha(render(&plain).pixel(5, 75));  // a shadow ring, no background
  EXPECT_GT(ring, 0);
  EXPECT_LT(ring, 100);

  QImage green(4, 4, QImage::Format_ARGB32);
  green.fill(Qt::green);
  QTemporaryDir folder;
  const QString path = folder.filePath("background.png");
  ASSERT_TRUE(green.save(path));
  // A look with only its third field set to a green picture makes that same pixel opaque green.
  // The look is reset afterwards so the later tests get the default.
  signonkit::setKitLook({"", "", path});
  CBasicMsgDlg dialog("警告", "数据异常！", nullptr);
  EXPECT_EQ(render(&dialog).pixel(5, 75), qRgb(0, 255, 0));
  signonkit::setKitLook({});
}

TEST(MessageDialogs, WideTextWidensTheBox) {
  // A text wider than 250 pixels in the box's font makes the box exactly that wide and 200 high; a
  // short text keeps the box at 250 by 150.
  const QString longText = QString("这是一条很长的提示文字，").repeated(4);
  ThisMessageBox box(longText, nullptr);
  const int width = QFontMetrics(box.font()).horizontalAdvance(longText);
  ASSERT_GT(width, 250);
  EXPECT_EQ(box.size(), QSize(width, 200));
  ThisMessageBox shortBox("短", nullptr);
  EXPECT_EQ(shortBox.size(), QSize(250, 150));
  EXPECT_EQ(shortBox.titleHeight(), 30);
  EXPECT_TRUE(shortBox.textLabel()->wordWrap());
  EXPECT_EQ(shortBox.textLabel()->alignment(), Qt::AlignCenter);
  EXPECT_EQ(shortBox.okButton()->width(), 100);
}

}  // namespace
