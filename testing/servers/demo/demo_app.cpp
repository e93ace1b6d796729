// kelmora-demo-app: the program that the demo store's packages install
// (update.demo), so that an app started from the desktop shows that it runs.
//
//   kelmora-demo-app                      the app: opens a window naming the
//                                         app, its version and the folder it
//                                         runs in
//   kelmora-demo-app --write-help <dir>   writes every demo app's help file,
//                                         "<id>.pdf", and icon, "<id>.png",
//                                         into dir (build time)
//
// The app reads what it names from "demo-app.ini" beside the program, which
// its package writes; without that file it names itself. Each start is
// noted as "started in <folder>" in "started.marker" in the folder it runs
// in. The app ends with the program that started it (the desktop), so that
// ending a run leaves no demo app behind.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QSettings>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstring>

#include "demo_store.h"

namespace {

struct AppInfo {
  QString id, name, shortname, version, description;
  QColor colour;
};

AppInfo readInfo() {
  AppInfo info;
  QSettings file(QDir(QCoreApplication::applicationDirPath())
                     .filePath(QString::fromLatin1(standin_demo::kDemoAppInfoFile)),
                 QSettings::IniFormat);
  file.setIniCodec("UTF-8");
  file.beginGroup(QStringLiteral("app"));
  info.id = file.value(QStringLiteral("id"), QCoreApplication::applicationName()).toString();
  info.name = file.value(QStringLiteral("name"), QStringLiteral("演示软件")).toString();
  info.shortname = file.value(QStringLiteral("shortname"), info.name).toString();
  info.version = file.value(QStringLiteral("version"), QStringLiteral("1.0")).toString();
  info.description = file.value(QStringLiteral("description")).toString();
  info.colour = QColor(file.value(QStringLiteral("colour"), QStringLiteral("#216fcc")).toString());
  if (!info.colour.isValid()) info.colour = QColor(33, 111, 204);
  return info;
}

void noteStart(const QString& folder) {
  QFile marker(QStringLiteral("started.marker"));
  if (marker.open(QIODevice::Append)) marker.write("started in " + folder.toUtf8() + "\n");
}

QString escaped(const QString& text) { return text.toHtmlEscaped(); }

int runApp(int argc, char** argv) {
  // Ends with the program that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  QApplication app(argc, argv);
  const AppInfo info = readInfo();
  const QString folder = QDir::currentPath();
  noteStart(folder);

  QWidget window;
  window.setWindowTitle(info.shortname + QLatin1Char(' ') + info.version);
  // Its icon lies beside the program, where the desktop finds it too.
  window.setWindowIcon(QIcon(QCoreApplication::applicationFilePath() + QStringLiteral(".png")));
  window.setMinimumSize(560, 360);
  window.setStyleSheet(QStringLiteral("QWidget#window{background:white}"));
  window.setObjectName(QStringLiteral("window"));
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 20);
  column->setSpacing(12);

  auto* header = new QLabel;
  header->setTextFormat(Qt::RichText);
  header->setText(QStringLiteral("<div style='font-size:26px;font-weight:bold'>%1</div>"
                                 "<div style='font-size:15px'>%2 · 版本 %3</div>")
                      .arg(escaped(info.name), escaped(info.shortname), escaped(info.version)));
  header->setStyleSheet(QStringLiteral("QLabel{background:%1;color:white;padding:22px 28px}")
                            .arg(info.colour.name()));
  // Its text can be selected and copied, as the body's.
  header->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(header);

  auto* body = new QLabel;
  body->setTextFormat(Qt::RichText);
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  body->setText(
      QStringLiteral("<p style='font-size:15px'>%1</p>"
                     "<p style='font-size:14px'><b>运行目录：</b>%2</p>"
                     "<p style='font-size:14px'><b>进程号：</b>%3　<b>启动时间：</b>%4</p>"
                     "<p style='font-size:13px;color:#777'>这是 Kelmora 演示环境中的演示软件，"
                     "由应用商店的演示安装包安装到桌面的程序目录。</p>")
          .arg(escaped(info.description), escaped(folder), QString::number(::getpid()),
               QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
  body->setStyleSheet(QStringLiteral("QLabel{padding:0 28px;color:#333}"));
  column->addWidget(body, 1);

  auto* close = new QPushButton(QStringLiteral("关闭"));
  QObject::connect(close, &QPushButton::clicked, &window, &QWidget::close);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(close);
  row->addSpacing(28);
  column->addLayout(row);

  window.resize(640, 400);
  window.show();
  return app.exec();
}

// One page: the app's name, version and what it does, and how to use it.
bool writeHelp(const standin_demo::DemoApp& app, const QString& path) {
  QPdfWriter pdf(path);
  pdf.setTitle(QStringLiteral("%1 帮助").arg(QString::fromUtf8(app.shortname)));
  pdf.setCreator(QStringLiteral("Kelmora 演示"));
  pdf.setPageSize(QPageSize(QPageSize::A5));
  pdf.setResolution(144);
  QTextDocument text;
  text.setDefaultFont(QFont(QStringLiteral("Noto Sans CJK SC"), 15));
  text.setHtml(
      QStringLiteral("<h1 style='color:%1'>%2</h1>"
                     "<p><b>%3</b> · 版本 %4</p>"
                     "<p>%5</p>"
                     "<h3>使用说明</h3>"
                     "<ol><li>在“我的桌面”页点击“打开软件”启动本软件。</li>"
                     "<li>软件窗口显示它的名称、版本和运行目录。</li>"
                     "<li>关闭窗口即退出软件；桌面退出时，由它启动的软件一并结束。</li></ol>"
                     "<p style='color:#777'>本帮助文件为 Kelmora 演示环境中的演示文件。</p>")
          .arg(standin_demo::colourOf(app).c_str(), QString::fromUtf8(app.name).toHtmlEscaped(),
               QString::fromUtf8(app.shortname).toHtmlEscaped(), QString::fromUtf8(app.ver),
               QString::fromUtf8(app.des).toHtmlEscaped()));
  QPainter painter;
  if (!painter.begin(&pdf)) return false;
  const QRectF page = pdf.pageLayout().paintRectPixels(pdf.resolution());
  text.setTextWidth(page.width());
  text.drawContents(&painter);
  return painter.end();
}

// The app's icon, the picture the store shows for it.
bool writeIcon(const standin_demo::DemoApp& app, const QString& path) {
  QImage icon(standin_demo::kDemoIconSize, standin_demo::kDemoIconSize, QImage::Format_ARGB32);
  for (int y = 0; y < icon.height(); ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      const uint32_t rgba = standin_demo::demoIconPixel(app, x, y);
      icon.setPixel(x, y, qRgba(rgba >> 24, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, rgba & 0xff));
    }
  }
  return icon.save(path, "PNG");
}

int writeHelpFiles(int argc, char** argv, const QString& folder) {
  // No screen is needed to write a file.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "kelmora-demo-app: cannot make %s\n", qPrintable(folder));
    return 1;
  }
  for (const standin_demo::DemoApp& demo : standin_demo::kDemoApps) {
    const QString path =
        QDir(folder).filePath(QString::fromLatin1(demo.id) + QStringLiteral(".pdf"));
    const QString icon =
        QDir(folder).filePath(QString::fromLatin1(demo.id) + QStringLiteral(".png"));
    if (!writeHelp(demo, path) || !writeIcon(demo, icon)) {
      std::fprintf(stderr, "kelmora-demo-app: cannot write %s or %s\n", qPrintable(path),
                   qPrintable(icon));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-help") == 0)
    return writeHelpFiles(argc, argv, QString::fromLocal8Bit(argv[2]));
  return runApp(argc, argv);
}
