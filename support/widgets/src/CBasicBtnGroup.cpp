/*
 * Builds a horizontal row of clickable picture labels, one per BtnItemInfo, and reports clicks as
 * the clicked item's value plus the group's custom data. The constructor creates the labels and
 * wires each one's plain click through one QSignalMapper keyed by item index, then lays them out.
 * onClicked turns the index back into an item, so m_items and m_labels must stay in the same
 * order.
 */
#include "basewidgetkit/CBasicBtnGroup.h"

#include <QHBoxLayout>
#include <QPixmap>
#include <QSignalMapper>

#include "basewidgetkit/CBasicLabel.h"

CBasicBtnGroup::CBasicBtnGroup(QList<BtnItemInfo> items, QWidget* parent)
    : QWidget(parent), m_items(std::move(items)) {
  createWidget();
  createLayout();
}

CBasicBtnGroup::~CBasicBtnGroup() = default;

void CBasicBtnGroup::createWidget() {
  // The mapper is parented to the group, so it lives as long as the group does.
  auto* mapper = new QSignalMapper(this);
  for (int i = 0; i < m_items.size(); ++i) {
    const BtnItemInfo& item = m_items.at(i);
    auto* label = new CBasicLabel(this);
    label->setPixmap(QPixmap(item.iconPath));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    // A disabled label gets no mouse events, so its item never reaches onClicked.
    label->setEnabled(item.enabled);
    label->setToolTip(item.toolTip);
    connect(label, qOverload<>(&CBasicLabel::reqClicked), mapper, qOverload<>(&QSignalMapper::map));
    // The mapper tags each label with its position in m_items. For example, the second label maps
    // to 1, and item 1's value is emitted.
    mapper->setMapping(label, i);
    m_labels.append(label);
  }
  connect(mapper, &QSignalMapper::mappedInt, this, &CBasicBtnGroup::onClicked);
}

void CBasicBtnGroup::createLayout() {
  m_layout = new QHBoxLayout;
  // A stretch comes first, then each label is followed by a stretch and 2 px of spacing, and a
  // final stretch closes the row. This spreads the labels evenly across the width.
  m_layout->addStretch();
  for (CBasicLabel* label : m_labels) {
    m_layout->addWidget(label);
    m_layout->addStretch();
    m_layout->addSpacing(2);
  }
  m_layout->addStretch();
  setLayout(m_layout);
}

void CBasicBtnGroup::setCustomData(QVariant value, int role) {
  // Any role other than Qt::UserRole is ignored, and the previous custom data is kept.
  if (role == Qt::UserRole) m_customData = std::move(value);
}

void CBasicBtnGroup::onClicked(int index) {
  // This guard drops any index outside m_items before at() is called.
  if (index < 0 || index >= m_items.size()) return;
  emit reqClicked(m_items.at(index).value, m_customData);
}
