/*
 * A frameless dialog on CShadowFrame with a title bar of icon, title text and close button, and
 * one content widget below it. The bar and the content are positioned by hand in resizeEvent
 * rather than by a layout on the dialog: the bar fills the top m_titleHeight pixels and the
 * content fills the rest. paintEvent lays the kit's skin picture over the inside and then paints
 * white below the title band.
 */
#include "signon/FramelessDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QResizeEvent>

#include "basewidgetkit/KitFonts.h"
#include "signon/CDvLabel.h"
#include "signon/CPushButton.h"
#include "signon/KitLook.h"

FramelessDlg::FramelessDlg(int titleHeight, const QString& title, QWidget* parent)
    : CShadowFrame(parent), m_titleHeight(titleHeight), m_title(title) {
  QPalette pal = palette();
  pal.setBrush(QPalette::All, QPalette::WindowText, QBrush(QColor(100, 100, 100, 255)));
  setPalette(pal);
  setFont(basewidgetkit::uiFont("Microsoft YaHei", 11, QFont::Light));
  setFixedSize(400, 400);
  // createWidget must run first, because createLayout puts the widgets it creates into the title
  // bar's layout.
  createWidget();
  createLayout();
}

FramelessDlg::~FramelessDlg() = default;

void FramelessDlg::createWidget() {
  m_closeButton = new CPushButton(this);
  m_closeButton->setFixedSize(30, 30);
  // CPushButton appends "_hover" or "_pressed" to this base name for its other states.
  m_closeButton->setImageName(tr(":/Image/SysButton/close"));
  connect(m_closeButton, &CPushButton::clicked, this, &QWidget::close);

  m_iconLabel = new CDvLabel(this);
  m_iconLabel->setFixedSize(20, 20);
  m_iconLabel->setImagePath(signonkit::kitLook().logIcon);

  m_titleLabel = new CDvLabel(this);
  m_titleLabel->setText(m_title);
  m_titleLabel->setContentsMargins(10, 0, 0, 0);
  m_titleLabel->setTextColor(QColor(255, 255, 255, 255));
}

void FramelessDlg::createLayout() {
  auto* layout = new QHBoxLayout;
  layout->addWidget(m_iconLabel);
  layout->addWidget(m_titleLabel);
  layout->addStretch();
  // The stretch pushes the close button to the right edge, and AlignTop keeps it in the top
  // corner.
  layout->addWidget(m_closeButton, 0, Qt::AlignTop);
  layout->setContentsMargins(5, 0, 0, 0);
  layout->setSpacing(0);
  m_titleBar = new QLabel(this);
  m_titleBar->setFixedHeight(32);
  m_titleBar->setLayout(layout);
}

void FramelessDlg::setContentWidget(QWidget* content) {
  m_contentWidget = content;
  // A null content only clears the stored pointer, and resizeEvent then skips it.
  if (!content) return;
  content->setAttribute(Qt::WA_TranslucentBackground);
  content->setWindowFlags(Qt::FramelessWindowHint);
  // Placed at once, and on every resize from now on.
  content->setGeometry(0, m_titleHeight, width(), height() - m_titleHeight);
}

void FramelessDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Both children get rects from the new size; for example a 250 by 150 box with a 30-pixel title
  // puts the content at (0, 30) sized 250 by 120.
  m_titleBar->setGeometry(0, 0, width(), m_titleHeight);
  if (m_contentWidget)
    m_contentWidget->setGeometry(0, m_titleHeight, width(), height() - m_titleHeight);
}

void FramelessDlg::paintEvent(QPaintEvent* event) {
  // The shadow frame paints first, and everything below is drawn over it.
  CShadowFrame::paintEvent(event);
  const int w = width();
  const int h = height();
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QBrush(Qt::white));
  const QPixmap skin(signonkit::kitLook().skin);
  // The skin spans from (1, 1) to (w-2, h-2) inclusive, which leaves a one-pixel margin on every
  // side.
  if (!skin.isNull()) painter.drawPixmap(QRect(QPoint(1, 1), QPoint(w - 2, h - 2)), skin);
  // The skin shows in the title band only.
  painter.drawRect(QRect(QPoint(1, m_titleHeight), QPoint(w - 2, h - 2)));
}
