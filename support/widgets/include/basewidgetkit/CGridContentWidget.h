// CGridContentWidget: a single-choice grid of CBasicButtons built from a list
// of name records; reports the id of the chosen item.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include "BaseWidgetKit_export.h"
#include "dvcommon/DvCommonName.h"

class CBasicButton;
class QGridLayout;

// GUI thread only; owned by its Qt parent. The buttons are built once and
// never reordered.
class BASEWIDGETKIT_EXPORT CGridContentWidget : public QWidget {
  Q_OBJECT
 public:
  // One 130 x 35 button per item (its name as text, its id as user data), in
  // list order, row by row, `columns` to a row; every button gets `style`
  // (see CBasicButton). A column count of 0 or less puts each button on a
  // row of its own, starting at row 1.
  CGridContentWidget(QList<DvCommonName> items, int columns, int style, QWidget* parent);
  ~CGridContentWidget() override;

  // Selects the first button whose id is `id` (clearing the buttons before
  // it), makes `id` current, emits reqItemClicked(id) and returns true. With
  // no such button every button loses its selection and the result is false
  // (nothing emitted, the current id kept).
  bool setCurrId(QString id);
  // The id chosen last (by a click or setCurrId); empty at first.
  QString currId() const { return m_currId; }

  // The buttons in item order.
  const QList<CBasicButton*>& buttons() const { return m_buttons; }
  QGridLayout* gridLayout() const { return m_layout; }

  // Building blocks run by the constructor.
  void createWidget();
  void createLayout();

 signals:
  // The id of the item clicked (again on every click) or set by setCurrId.
  void reqItemClicked(QString id);

 private slots:
  void onItemClicked(void* button);

 private:
  QList<CBasicButton*> m_buttons;
  QList<DvCommonName> m_items;
  int m_columns = 0;
  int m_style = 0;
  QGridLayout* m_layout = nullptr;
  QString m_currId;
};
