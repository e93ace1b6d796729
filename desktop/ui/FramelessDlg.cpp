#include "ui/FramelessDlg.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace desk {
namespace {

const int kPlainTitleHeight = 113;
const QSize kPlainSize(456, 400);
const QSize kTitledSize(400, 400);

// The close button's look: its picture, hover and pressed pictures. The tab
// runs are those of the original sheet.
const char kCloseSheet[] =
    "QPushButton{border: 1px solid #8f8f91;border-radius: 2px; "
    "border-image:url(:/Resources/close.png)} "
    "\t\t\t\t\t\t\t QPushButton:hover{border-image:url(:/Resources/close_hover.png)} "
    "\t\t\t\t\t\t\t QPushButton:pressed{border-image:url(:/Resources/close_pressed.png)}";

}  // namespace

void DlgTitleBar::CloseBtn::mousePressEvent(QMouseEvent* event) {
  QPushButton::mousePressEvent(event);
  // The title bar's parent is the dialog.
  if (QWidget* dialog = parentWidget() ? parentWidget()->parentWidget() : nullptr) dialog->close();
}

DlgTitleBar::DlgTitleBar(const QString& title, const QString& background, QWidget* parent)
    : QLabel(parent), m_title(title), m_closeBtn(this), m_background(background) {
  m_closeBtn.setStyleSheet(QString::fromUtf8(kCloseSheet));
}

DlgTitleBar::DlgTitleBar(const QString& title, QWidget* parent)
    : DlgTitleBar(title, QStringLiteral(":/Resources/titlebar.png"), parent) {}

DlgTitleBar::DlgTitleBar(QWidget* parent)
    : DlgTitleBar(QString(), QStringLiteral(":/Resources/titlebar2.png"), parent) {}

void DlgTitleBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const int w = width();
  const int h = height();
  painter.drawPixmap(rect(), m_background);
  painter.setPen(Qt::white);
  painter.drawText(QRect(20, static_cast<int>(h * 0.25), w / 3, static_cast<int>(h * 0.5)),
                   Qt::AlignVCenter, m_title);
}

void DlgTitleBar::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  m_closeBtn.setGeometry(width() - 27, 0, 27, 22);
}

FramelessDlg::FramelessDlg(QWidget* parent)
    : FramelessWidget(kPlainTitleHeight, parent),
      m_titleHeight(kPlainTitleHeight),
      m_titleBar(nullptr) {
  setUpLook();
  setFixedSize(kPlainSize);
  m_titleBar = new DlgTitleBar(this);
}

FramelessDlg::FramelessDlg(int titleHeight, const QString& title, QWidget* parent)
    : FramelessWidget(titleHeight, parent), m_titleHeight(titleHeight), m_titleBar(nullptr) {
  setUpLook();
  setFixedSize(kTitledSize);
  m_titleBar = new DlgTitleBar(title, this);
}

void FramelessDlg::setUpLook() {
  // A dialog of the desktop, even one without parent, is never the window
  // whose closing ends the program: with the main window hidden in the tray
  // it is the last window shown, and only the main window's exit may end the
  // program (through the exit test of child programs).
  setAttribute(Qt::WA_QuitOnClose, false);
  QPalette look = palette();
  look.setColor(QPalette::WindowText, QColor(100, 100, 100, 255));
  setPalette(look);
  QFont dialogFont(QStringLiteral("Microsoft YaHei"), 11, QFont::Light, false);
  setFont(dialogFont);
}

void FramelessDlg::setContentWidget(QWidget* content) {
  m_content = content;
  if (m_content) m_content->setGeometry(0, m_titleHeight, width(), height() - m_titleHeight);
}

void FramelessDlg::resizeEvent(QResizeEvent* event) {
  FramelessWidget::resizeEvent(event);
  m_titleBar->setGeometry(0, 0, width(), m_titleHeight);
  if (m_content) m_content->setGeometry(0, m_titleHeight, width(), height() - m_titleHeight);
}

// The content: the word-wrapped text and "确定" below it. The box is
// 250 x 150, or w x 200 for a text w pixels wide when w > 250.
TextMessageBox::TextMessageBox(const QString& text, QWidget* parent)
    : FramelessDlg(30, QString(), parent) {
  setWindowModality(Qt::WindowModal);
  setFixedSize(250, 150);
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  m_label = new QLabel(text, content);
  const int width = QFontMetrics(font()).horizontalAdvance(text);
  if (width > 250) setFixedSize(width, 200);
  m_label->setWordWrap(true);
  m_label->setAlignment(Qt::AlignCenter);
  layout->addWidget(m_label, 1);
  m_ok = new QPushButton(QStringLiteral("确定"), content);
  m_ok->setFixedWidth(100);
  layout->addWidget(m_ok, 0, Qt::AlignHCenter);
  setContentWidget(content);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace desk
