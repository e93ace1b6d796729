// kit_screenshots <folder>: renders the kit's dialogs and widgets (offscreen
// unless QT_QPA_PLATFORM says otherwise) into PNG files in <folder>, each on
// a light grey ground so that the translucent shadows show. Fails when the
// system has no font for Simplified Chinese or a picture cannot be written.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebView>

#include <cstdio>
#include <cstdlib>

#include "basewidgetkit/CBasicBtnGroup.h"
#include "basewidgetkit/CBasicButton.h"
#include "basewidgetkit/CBasicExpandWidget.h"
#include "basewidgetkit/CBasicWaitIcon.h"
#include "basewidgetkit/CDvBasicToolButton.h"
#include "basewidgetkit/CDvBasicWebWgt.h"
#include "basewidgetkit/CDvBasicWidget.h"
#include "basewidgetkit/CGridContentWidget.h"
#include "basewidgetkit/KitFonts.h"
#include "signon/CBasicMsgDlg.h"
#include "signon/CComDlgControl.h"
#include "signon/CDvBasicButton.h"
#include "signon/CDvLabel.h"
#include "signon/CPushButton.h"
#include "signon/CheckNumBtn.h"
#include "signon/FramelessDlg.h"
#include "signon/KitLook.h"
#include "signon/ThisMessageBox.h"
#include "testsupport/qt_network_end.h"
#include "testsupport/screenshots.h"

namespace {

// One writer serves all the pictures. open in main sets the folder, each save adds a PNG, and ok()
// at the end gives the exit status.
testsupport::ScreenshotWriter g_shots("kit_screenshots");

void sendEnter(QWidget* w) {
  // A synthetic Enter event puts a widget in its hover look without any real pointer.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(w, &enter);
}

// A dark title-band skin, as the host would hand over.
QString makeSkin() {
  // A 400 x 60 left-to-right gradient. It is saved with a .tmp suffix, so the format is passed to
  // save explicitly, and main removes the file at the end.
  QImage skin(400, 60, QImage::Format_ARGB32);
  QPainter p(&skin);
  QLinearGradient g(0, 0, 400, 0);
  g.setColorAt(0, QColor(28, 86, 150));
  g.setColorAt(1, QColor(36, 130, 190));
  p.fillRect(skin.rect(), g);
  p.end();
  const QString path = g_shots.dir().filePath("skin_for_screenshots.png.tmp");
  skin.save(path, "PNG");
  return path;
}

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  label->setStyleSheet("color: #495057;");
  return label;
}

void shootMessages() {
  // messageFor turns a code and an argument into a Message. The first two pictures use only its
  // text in ThisMessageBox; the third also uses its title in CBasicMsgDlg.
  ThisMessageBox box(CComDlgControl::messageFor(40, "99").text, nullptr);
  g_shots.save(&box, "message_box.png");
  ThisMessageBox wide(CComDlgControl::messageFor(8, "").text, nullptr);
  g_shots.save(&wide, "message_box_wide.png");
  const CComDlgControl::Message m = CComDlgControl::messageFor(16, "T1");
  CBasicMsgDlg titled(m.title, m.text, nullptr);
  g_shots.save(&titled, "titled_message.png");
}

void shootFramelessDialog() {
  // A sample form built from plain Qt widgets plus CheckNumBtn and CDvBasicButton, to show the
  // frameless dialog around real content.
  FramelessDlg dialog(40, "注册账号", nullptr);
  auto* content = new QWidget(&dialog);
  auto* form = new QGridLayout(content);
  form->setContentsMargins(40, 30, 40, 30);
  form->setVerticalSpacing(16);
  form->addWidget(new QLabel("手机号"), 0, 0);
  auto* phone = new QLineEdit;
  phone->setPlaceholderText("请输入手机号");
  form->addWidget(phone, 0, 1);
  form->addWidget(new QLabel("验证码"), 1, 0);
  auto* code = new QLineEdit;
  code->setPlaceholderText("请输入验证码");
  form->addWidget(code, 1, 1);
  form->addWidget(new CheckNumBtn("点击获取验证码", nullptr), 2, 1, Qt::AlignRight);
  form->addWidget(new QLabel("密码"), 3, 0);
  auto* password = new QLineEdit;
  password->setEchoMode(QLineEdit::Password);
  // A set text makes the password echo visible in the picture.
  password->setText("secret");
  form->addWidget(password, 3, 1);
  auto* submit = new CDvBasicButton("注册", nullptr);
  submit->setFixedSize(200, 35);
  form->addWidget(submit, 4, 0, 1, 2, Qt::AlignHCenter);
  // Row 5 takes the spare height, which keeps the form at the top.
  form->setRowStretch(5, 1);
  dialog.setContentWidget(content);
  g_shots.save(&dialog, "frameless_dialog.png");
}

void shootKitButtons() {
  QWidget panel;
  // Filled white, so the button images appear on white rather than on the writer's grey ground.
  panel.setAutoFillBackground(true);
  QPalette white = panel.palette();
  white.setColor(QPalette::Window, Qt::white);
  panel.setPalette(white);
  auto* layout = new QGridLayout(&panel);
  int row = 0;
  for (const char* name : {"close", "min", "max", "restore"}) {
    layout->addWidget(caption(QString::fromLatin1(name)), row, 0);
    // Columns 1 to 3 show normal, hover and pressed. State 1 gets an Enter event; state 2 gets an
    // Enter and a left press with no release, so it stays pressed.
    for (int state = 0; state < 3; ++state) {
      auto* button = new CPushButton;
      button->setImageName(QString(":/Image/SysButton/%1").arg(name));
      button->setFixedSize(30, 30);
      layout->addWidget(button, row, state + 1);
      if (state >= 1) sendEnter(button);
      if (state == 2) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(button, &press);
      }
    }
    ++row;
  }
  layout->addWidget(caption("普通 / 悬停 / 按下"), row++, 1, 1, 3);
  auto* normal = new CDvBasicButton("确定", nullptr);
  auto* hover = new CDvBasicButton("悬停时的按钮", nullptr);
  sendEnter(hover);
  layout->addWidget(normal, row++, 0, 1, 4);
  layout->addWidget(hover, row++, 0, 1, 4);
  auto* icons = new QHBoxLayout;
  // Four Latin and two Chinese resource names, each loaded as a 24 x 24 label image.
  for (const char* name : {"user", "passwd1", "phonenum", "checknum", "用户名", "密码"}) {
    auto* icon = new CDvLabel;
    icon->setFixedSize(24, 24);
    icon->setImagePath(QString(":/Image/SysButton/") + QString::fromUtf8(name));
    icons->addWidget(icon);
  }
  auto* label = new CDvLabel;
  label->setText("带颜色的标签文字");
  label->setTextColor(QColor(41, 130, 198));
  icons->addWidget(label);
  layout->addLayout(icons, row++, 0, 1, 4);
  g_shots.save(&panel, "kit_buttons.png");
}

void shootCheckNumStates() {
  QWidget panel;
  auto* layout = new QVBoxLayout(&panel);
  // Three buttons: ready, counting after startCountdown and one tmclick_st call, and error after
  // setErrorState.
  auto* ready = new CheckNumBtn("点击获取验证码", nullptr);
  auto* counting = new CheckNumBtn("点击获取验证码", nullptr);
  counting->startCountdown();
  counting->tmclick_st();
  auto* error = new CheckNumBtn("点击获取验证码", nullptr);
  error->startCountdown();
  error->setErrorState();
  for (CheckNumBtn* b : {ready, counting, error}) layout->addWidget(b);
  g_shots.save(&panel, "check_num_states.png");
}

void shootGrids() {
  // Five organisations with ids org0 to org4.
  QList<DvCommonName> orgs;
  const char* names[] = {"测绘一院", "航测中心", "遥感数据部", "质检中心", "规划设计院"};
  for (int i = 0; i < 5; ++i)
    orgs << DvCommonName(i, QString::fromUtf8(names[i]), QString("org%1").arg(i));
  QWidget panel;
  auto* layout = new QVBoxLayout(&panel);
  // Styles 0 to 2, three buttons to a row, with org1 current and button 3 shown hovered.
  for (int style = 0; style < 3; ++style) {
    layout->addWidget(caption(QString("style %1").arg(style)));
    auto* grid = new CGridContentWidget(orgs, 3, style, nullptr);
    grid->setCurrId("org1");
    grid->buttons().at(3)->setHover(true);
    layout->addWidget(grid);
  }
  panel.setStyleSheet("QLabel { color: #212529; }");
  g_shots.save(&panel, "grid_chooser.png");
}

void shootBasicWidgets() {
  QWidget panel;
  auto* layout = new QVBoxLayout(&panel);

  // One widget with all four shade flags combined.
  auto* shaded = new CDvBasicWidget(nullptr, DvType::DV_SHADE_TOP | DvType::DV_SHADE_BOTTOM |
                                                 DvType::DV_SHADE_LEFT | DvType::DV_SHADE_RIGHT);
  shaded->setFixedSize(240, 30);
  layout->addWidget(caption("四边阴影线"));
  layout->addWidget(shaded);

  layout->addWidget(caption("图标组"));
  layout->addWidget(new CBasicBtnGroup({{":/ICON/wait.png", "等待", true, 1},
                                        {":/ICON/说明.png", "说明", true, 2},
                                        {":/ICON/说明_展开.png", "展开", false, 3}},
                                       nullptr));

  // One expand widget left folded, and one opened with a content layout.
  auto* folded = new CBasicExpandWidget("折叠的说明", nullptr);
  auto* open = new CBasicExpandWidget("展开的说明", nullptr);
  auto* inner = new QVBoxLayout;
  inner->addWidget(new QLabel("这里是展开后显示的内容。"));
  open->setContentLayout(inner);
  open->setExpanded(true);
  layout->addWidget(folded);
  layout->addWidget(open);

  auto* tools = new QHBoxLayout;
  auto* wait = new CBasicWaitIcon;
  wait->setFixedSize(32, 32);
  tools->addWidget(wait);
  auto* iconText = new CDvBasicToolButton(":/ICON/wait.png", "刷新", nullptr);
  auto* over = new CDvBasicToolButton("悬停", nullptr);
  over->setOver(true);
  auto* pressed = new CDvBasicToolButton("按下", nullptr);
  pressed->setPress(true);
  auto* inactive = new CDvBasicToolButton("不可用", nullptr);
  inactive->setActive(false);
  // All four tool buttons get one size, so their states can be compared.
  for (CDvBasicToolButton* b : {iconText, over, pressed, inactive}) {
    b->setFixedSize(90, 36);
    tools->addWidget(b);
  }
  layout->addLayout(tools);
  panel.setStyleSheet("QLabel { color: #212529; }");
  g_shots.save(&panel, "basic_widgets.png");
}

void shootWebView() {
  CDvBasicWebWgt web(nullptr);
  web.resize(420, 220);
  const QByteArray html =
      "<html><head><meta charset='utf-8'></head><body style='font-family:sans-serif'>"
      "<h3>平台公告</h3><p>欢迎使用摄影测量数据云平台。</p>"
      "<p><a href='https://example.invalid/'>查看详情</a></p></body></html>";
  // The first finished load is followed by one load of the base address.
  web.setBaseUrl(QUrl("data:text/html;charset=utf-8;base64," + html.toBase64()));
  // Waits for two loadFinished signals or ten seconds, whichever comes first.
  QEventLoop loop;
  int finished = 0;
  // Connected before setHtml, so no finished signal is missed.
  QObject::connect(web.getWebView(), &QWebView::loadFinished, &loop, [&] {
    if (++finished == 2) loop.quit();
  });
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  web.show();
  web.getWebView()->setHtml(QString::fromUtf8(html));
  // Both loads may already have finished during show and setHtml, and exec would then wait out the
  // whole timeout.
  if (finished < 2) loop.exec();
  g_shots.save(&web, "web_view.png");
}

}  // namespace

int main(int argc, char** argv) {
  // The platform must be set before QApplication is built; an explicit QT_QPA_PLATFORM is left as
  // it is.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // Before the web view makes its network access manager.
  if (!testsupport::AwaitQtNetworkThreadAtEnd("kit_screenshots")) return EXIT_FAILURE;
  // Exit code 2 is for wrong usage, and 1 is for every other failure.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  // open must succeed before makeSkin, which writes into the writer's folder.
  if (!g_shots.open(QString::fromLocal8Bit(argv[1]))) return 1;
  // Without a Simplified Chinese font the Chinese texts cannot be drawn, so the run fails before
  // any picture is taken.
  if (QFontDatabase().families(QFontDatabase::SimplifiedChinese).isEmpty()) {
    std::fprintf(stderr, "kit_screenshots: no font for Simplified Chinese (fonts-noto-cjk)\n");
    return 1;
  }
  // The substitutes are installed before the application font is chosen.
  basewidgetkit::installCjkFontSubstitutes();
  QApplication::setFont(basewidgetkit::uiFont("Microsoft YaHei", 10, QFont::Normal));

  const QString skin = makeSkin();
  // setKitLook runs once, after the skin file exists and before any shoot function builds widgets.
  signonkit::setKitLook({skin, ":/Image/SysButton/user", ""});

  shootMessages();
  shootFramelessDialog();
  shootKitButtons();
  shootCheckNumStates();
  shootGrids();
  shootBasicWidgets();
  shootWebView();

  // The temporary skin is removed whatever happened. The exit code is 0 only if the writer reports
  // success.
  QFile::remove(skin);
  return g_shots.ok() ? 0 : 1;
}
