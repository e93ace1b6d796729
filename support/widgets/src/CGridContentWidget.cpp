/*
 * Lays out a single-choice grid of CBasicButtons from the list of name records. createWidget
 * builds one button per item and places it row by row in a new grid layout, and createLayout
 * installs that layout. onItemClicked clears every other button and reports the clicked item's id.
 * setCurrId picks a button by id and emits the same signal.
 */
#include "basewidgetkit/CGridContentWidget.h"

#include <QGridLayout>

#include "basewidgetkit/CBasicButton.h"

CGridContentWidget::CGridContentWidget(QList<DvCommonName> items, int columns, int style,
                                       QWidget* parent)
    : QWidget(parent), m_items(std::move(items)), m_columns(columns), m_style(style) {
  createWidget();
  createLayout();
}

CGridContentWidget::~CGridContentWidget() = default;

void CGridContentWidget::createWidget() {
  // The clear stops a second call from keeping stale pointers, but a second call still builds new
  // buttons and a new layout.
  m_buttons.clear();
  m_layout = new QGridLayout;
  int row = 0;
  int column = 0;
  for (const DvCommonName& item : m_items) {
    auto* button = new CBasicButton(item.name, this, m_style);
    button->setUserData(item.id);
    connect(button, qOverload<void*>(&CBasicButton::reqClicked), this,
            &CGridContentWidget::onItemClicked);
    button->setFixedSize(130, 35);
    // The row wraps before a button is placed. With columns = 3, the fourth button goes to (1, 0).
    // With columns ≤ 0 the test is true for every button, so they land at (1, 0), (2, 0) and so
    // on.
    if (column >= m_columns) {
      ++row;
      column = 0;
    }
    m_layout->addWidget(button, row, column);
    ++column;
    m_buttons.append(button);
  }
}

void CGridContentWidget::createLayout() { setLayout(m_layout); }

void CGridContentWidget::onItemClicked(void* sender) {
  auto* clicked = static_cast<CBasicButton*>(sender);
  // The clicked button keeps the selection its own press set; only the others are cleared.
  for (CBasicButton* button : m_buttons)
    if (button != clicked) button->setFocus(false);
  m_currId = clicked->getUserData();
  emit reqItemClicked(m_currId);
}

bool CGridContentWidget::setCurrId(QString id) {
  for (CBasicButton* button : m_buttons) {
    // Buttons before the first match are cleared. The early return leaves any later ones,
    // including a duplicate id, as they were.
    if (button->getUserData() != id) {
      button->setFocus(false);
      continue;
    }
    button->setFocus(true);
    m_currId = id;
    emit reqItemClicked(m_currId);
    return true;
  }
  return false;
}
