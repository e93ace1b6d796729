// Screenshots of the desktop's windows for a person to look at: the main
// window, the about, add-program, message and waiting boxes.
#include <QTimer>

#include <gtest/gtest.h>

#include "app/KelmoraNet.h"
#include "core/WaitingSpinner.h"
#include "desk_test_support.h"
#include "ui/AboutDlg.h"
#include "ui/AddAppDlg.h"
#include "ui/FramelessDlg.h"

using namespace desk;

namespace {

auto* const kSite = ::testing::AddGlobalTestEnvironment(new desktest::SiteEnvironment(24));

TEST(Screenshots, TheShellsWindows) {
  KelmoraNet window(nullptr);
  EXPECT_TRUE(desktest::saveScreenshot(&window, "desktop_main_window"));
  AboutDlg about(&window);
  EXPECT_TRUE(desktest::saveScreenshot(&about, "desktop_about"));
  AddAppDlg add(nullptr);
  // The form is filled before the capture so that the picture shows every field holding text,
  // Chinese included, rather than an empty dialog.
  add.form()->shortNameEdit.setText(QStringLiteral("空三加密"));
  add.form()->productNameEdit.setText(QStringLiteral("空中三角测量"));
  add.form()->versionEdit.setText(QStringLiteral("3.2.1"));
  add.form()->descriptionEdit.setPlainText(QStringLiteral("航空影像的空中三角测量与区域网平差。"));
  add.form()->pathEdit.setText(QStringLiteral("/opt/KelmoraNet/aero/AeroTri"));
  EXPECT_TRUE(desktest::saveScreenshot(&add, "desktop_add_program"));
  // Each box is built without a parent and captured alone; the refusal's text is the one the
  // exit-refused box carries while a tool program is still running.
  ThisMessageBox message(QStringLiteral("网络异常！(Error:100)"), nullptr);
  EXPECT_TRUE(desktest::saveScreenshot(&message, "desktop_message_box"));
  PopMessageBox refusal(
      QStringLiteral("检测到有工具软件正在运行，程序无法退出, 请关闭相关软件再做尝试！"), nullptr);
  EXPECT_TRUE(desktest::saveScreenshot(&refusal, "desktop_exit_refused"));
  WaitingMessageBox waiting(nullptr);
  EXPECT_TRUE(desktest::saveScreenshot(&waiting, "desktop_waiting_box"));
}

}  // namespace
