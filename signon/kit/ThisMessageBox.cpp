#include "signon/ThisMessageBox.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// A window-modal message box on FramelessDlg with a 30-pixel title bar and no title text. It shows
// a word-wrapped, centred message above an OK button that accepts the dialog.
ThisMessageBox::ThisMessageBox(const QString& text, QWidget* parent)
    : FramelessDlg(30, QString(), parent) {
  setWindowModality(Qt::WindowModal);
  setFixedSize(250, 150);

  auto* content = new QWidget(this);
  content->setStyleSheet("QLabel { color: black;}");
  auto* layout = new QVBoxLayout;
  content->setLayout(layout);

  m_textLabel = new QLabel(text);
  m_textLabel->setObjectName("messageText");
  m_textLabel->setWordWrap(true);
  m_textLabel->setAlignment(Qt::AlignCenter);
  layout->addWidget(m_textLabel, 1);

  // A text wider than the box widens it to the text and makes it higher.
  const int textWidth = fontMetrics().horizontalAdvance(text);
  // For example, a text measured at 310 pixels in the dialog's font gives a 310 by 200 box, while
  // 250 or less keeps 250 by 150.
  if (textWidth > 250) setFixedSize(textWidth, 200);

  m_okButton = new QPushButton(tr("确定"));
  m_okButton->setObjectName("okButton");
  m_okButton->setFixedWidth(100);
  layout->addWidget(m_okButton, 0, Qt::AlignHCenter);
  connect(m_okButton, &QPushButton::clicked, this, &QDialog::accept);

  // This is called last, after any resize, because setContentWidget places the content using
  // width() and height() at that moment.
  setContentWidget(content);
}

ThisMessageBox::~ThisMessageBox() = default;
