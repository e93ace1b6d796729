/*
 * Pops up a grid of either the halvo list or the signed-in user's companies, both read from
 * CSignonMgr once at construction. Clicking an item ends the dialog as accepted and keeps that
 * item's id for currentId. Moving the mouse out of the popup closes it.
 */
#include "signon/COrgSetWidget.h"

#include <QVBoxLayout>

#include "basewidgetkit/CGridContentWidget.h"
#include "signon/CSignonMgr.h"

COrgSetWidget::COrgSetWidget(QWidget* parent, bool isHalvo)
    : CShadowFrame(parent), m_isHalvo(isHalvo) {
  setObjectName(isHalvo ? QStringLiteral("halvoPopup") : QStringLiteral("orgPopup"));
  setStyleSheet(QStringLiteral("QLabel { color: white; }"));
  createWidget();
  createLayout();
  // m_grid exists only after createWidget, so this connect must come after it.
  connect(m_grid, &CGridContentWidget::reqItemClicked, this, &COrgSetWidget::onOrgChanged);
}

COrgSetWidget::~COrgSetWidget() = default;

void COrgSetWidget::createWidget() {
  CSignonMgr* mgr = CSignonMgr::GetSinglePton();
  const QList<DvCommonName> items = m_isHalvo ? mgr->getHalvoList() : mgr->getUserInfo().companies;
  m_grid = new CGridContentWidget(items, 2, 0, this);
}

void COrgSetWidget::createLayout() {
  auto* layout = new QVBoxLayout;
  layout->addWidget(m_grid);
  layout->setContentsMargins(20, 20, 20, 20);
  setLayout(layout);
}

void COrgSetWidget::setCurrId(QString id) { m_grid->setCurrId(id); }

// Empty until an item has been clicked; setCurrId does not change it.
QString COrgSetWidget::currentId() { return m_currentId; }

void COrgSetWidget::onOrgChanged(QString id) {
  m_currentId = id;
  QDialog::accept();
}

void COrgSetWidget::leaveEvent(QEvent* event) {
  CShadowFrame::leaveEvent(event);
  close();
}
