/*
 * Shows a titled message in a fixed 300 x 150 shadow frame: a title row with a close button, the
 * text wrapped in a 250-pixel column, and a centred OK button between two stretches. OK accepts
 * the dialog. Painting lays the kit's background picture over the frame, and the picture is read
 * anew at every paint.
 */
#include "signon/CBasicMsgDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "signon/CDvBasicButton.h"
#include "signon/CPushButton.h"
#include "signon/KitLook.h"

CBasicMsgDlg::CBasicMsgDlg(QString title, QString text, QWidget* parent)
    : CShadowFrame(parent), m_title(std::move(title)), m_text(std::move(text)) {
  setFixedSize(300, 150);

  m_titleLabel = new QLabel(m_title);
  m_titleLabel->setObjectName("messageTitle");
  m_textLabel = new QLabel(m_text);
  m_textLabel->setObjectName("messageText");
  m_textLabel->setFixedWidth(250);
  m_textLabel->setWordWrap(true);
  m_textLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop | Qt::AlignVCenter);
  m_closeButton = new CPushButton(this);
  m_closeButton->setImageName(":/Image/SysButton/close");
  m_closeButton->setFixedSize(16, 16);
  m_okButton = new CDvBasicButton(tr("确定"), this);
  m_okButton->setFixedSize(70, 20);

  m_titleRow = new QHBoxLayout;
  m_titleRow->addWidget(m_titleLabel, 0, Qt::AlignLeft | Qt::AlignTop);
  m_titleRow->addWidget(m_closeButton, 0, Qt::AlignRight | Qt::AlignTop);
  m_titleRow->setSpacing(5);
  m_titleRow->setContentsMargins(10, 0, 5, 10);

  auto* textRow = new QHBoxLayout;
  textRow->addWidget(m_textLabel, 0, Qt::AlignCenter);
  textRow->setSpacing(2);

  auto* buttonRow = new QHBoxLayout;
  buttonRow->addStretch();
  buttonRow->addWidget(m_okButton);
  buttonRow->addStretch();

  m_mainLayout = new QVBoxLayout;
  m_mainLayout->addLayout(m_titleRow);
  m_mainLayout->addStretch();
  m_mainLayout->addLayout(textRow);
  m_mainLayout->addStretch();
  m_mainLayout->addLayout(buttonRow);
  setLayout(m_mainLayout);

  // QWidget::close on a visible QDialog goes through its close event, which rejects, so exec()
  // returns 0 when the close button is used.
  connect(m_closeButton, &CPushButton::clicked, this, &QWidget::close);
  connect(m_okButton, &CDvBasicButton::reqClicked, this, &CBasicMsgDlg::onOkBtnCLicked);
}

CBasicMsgDlg::~CBasicMsgDlg() = default;

void CBasicMsgDlg::onOkBtnCLicked() { accept(); }

void CBasicMsgDlg::paintEvent(QPaintEvent* event) {
  CShadowFrame::paintEvent(event);
  // Because the look is read here at each paint, a setKitLook after construction shows at the next
  // repaint. An empty or missing path gives a null pixmap, which leaves only the frame's own
  // painting.
  const QPixmap background(signonkit::kitLook().backGroundImage);
  if (background.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QBrush(background));
  // The corners are inclusive, so on 300 x 150 the rectangle spans (1,1) to (298,148), 298 x 148
  // pixels, leaving the outermost pixel ring. The pixmap brush tiles the picture from the widget's
  // origin.
  painter.drawRect(QRect(QPoint(1, 1), QPoint(width() - 2, height() - 2)));
}
