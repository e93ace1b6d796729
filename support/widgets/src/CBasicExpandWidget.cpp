/*
 * Implements a titled section whose content widget is shown or hidden by clicking the header icon.
 * The constructor builds an icon-and-title header above a content widget that starts hidden, then
 * connects the icon's click to a toggle. Both the toggle and setExpanded go through showState,
 * which keeps the icon picture and the content's visibility in step with m_expanded.
 */
#include "basewidgetkit/CBasicExpandWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "basewidgetkit/CBasicLabel.h"

CBasicExpandWidget::CBasicExpandWidget(QString title, QWidget* parent)
    : QWidget(parent), m_title(std::move(title)) {
  createWidget();
  createLayout();
  createConnection();
}

CBasicExpandWidget::~CBasicExpandWidget() = default;

void CBasicExpandWidget::createWidget() {
  m_titleLabel = new QLabel(m_title);
  m_iconLabel = new CBasicLabel(this);
  m_iconLabel->setPixmap(QPixmap(tr(":/ICON/说明.png")));
  m_content = new QWidget(this);
  // The content starts hidden, so a new section shows folded.
  m_content->hide();
}

void CBasicExpandWidget::createLayout() {
  auto* header = new QHBoxLayout;
  header->addWidget(m_iconLabel);
  header->addSpacing(5);
  header->addWidget(m_titleLabel);
  header->addStretch();
  auto* layout = new QVBoxLayout;
  layout->addLayout(header);
  layout->addSpacing(5);
  layout->addWidget(m_content);
  setLayout(layout);
}

void CBasicExpandWidget::createConnection() {
  connect(m_iconLabel, qOverload<>(&CBasicLabel::reqClicked), this,
          &CBasicExpandWidget::onExpendClicked);
}

// Zero margins line the caller's content up with the section's own layout. The content widget
// takes ownership of the layout.
void CBasicExpandWidget::setContentLayout(QLayout* layout) {
  layout->setContentsMargins(0, 0, 0, 0);
  m_content->setLayout(layout);
}

// The state is applied even when it has not changed, so calling setExpanded(true) on an open
// section just redraws the same picture.
void CBasicExpandWidget::setExpanded(bool expanded) {
  m_expanded = expanded;
  showState();
}

void CBasicExpandWidget::onExpendClicked() {
  m_expanded = !m_expanded;
  showState();
}

void CBasicExpandWidget::showState() {
  // The open state uses the "_展开" picture and the folded state the plain one. These are the same
  // resources the constructor loads.
  m_iconLabel->setPixmap(QPixmap(m_expanded ? tr(":/ICON/说明_展开.png") : tr(":/ICON/说明.png")));
  m_content->setVisible(m_expanded);
}
