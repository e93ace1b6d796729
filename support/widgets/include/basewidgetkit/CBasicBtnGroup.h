// CBasicBtnGroup: a row of icons (CBasicLabels) that reports which one was
// clicked.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "BaseWidgetKit_export.h"

class CBasicLabel;
class QHBoxLayout;

// One icon of a group.
struct BtnItemInfo {
  QString iconPath;  // loaded as a pixmap
  QString toolTip;
  bool enabled = true;  // a disabled icon emits nothing
  int value = 0;        // reported when the icon is clicked
};

// GUI thread only; owned by its Qt parent.
class BASEWIDGETKIT_EXPORT CBasicBtnGroup : public QWidget {
  Q_OBJECT
 public:
  CBasicBtnGroup(QList<BtnItemInfo> items, QWidget* parent);
  ~CBasicBtnGroup() override;

  // Stores the value sent with every click; only role 32 (Qt::UserRole).
  void setCustomData(QVariant value, int role);

  // The icons in item order.
  const QList<CBasicLabel*>& labels() const { return m_labels; }

  // Building blocks run by the constructor.
  void createWidget();
  void createLayout();

 signals:
  // An icon was clicked: its item's value and the current custom data.
  void reqClicked(int nIndex, QVariant userData);
  // Declared for users of the class; the group does not emit it.
  void reqTest(int nIndex, int nData);

 private slots:
  void onClicked(int index);

 private:
  QList<CBasicLabel*> m_labels;
  QList<BtnItemInfo> m_items;
  QHBoxLayout* m_layout = nullptr;
  QVariant m_customData{QString("")};
};
