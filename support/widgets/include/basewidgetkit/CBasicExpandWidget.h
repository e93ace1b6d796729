// CBasicExpandWidget: a titled section whose content folds in and out when
// its icon is clicked.
#pragma once

#include <QString>
#include <QWidget>

#include "BaseWidgetKit_export.h"

class CBasicLabel;
class QLabel;
class QLayout;

// GUI thread only; owned by its Qt parent. Starts folded (content hidden).
class BASEWIDGETKIT_EXPORT CBasicExpandWidget : public QWidget {
  Q_OBJECT
 public:
  CBasicExpandWidget(QString title, QWidget* parent);
  ~CBasicExpandWidget() override;

  // Installs `layout` (with margins 0) on the content widget.
  void setContentLayout(QLayout* layout);
  // Opens (true) or folds the section: its icon and the content's visibility.
  void setExpanded(bool expanded);
  bool isExpanded() const { return m_expanded; }

  CBasicLabel* iconLabel() const { return m_iconLabel; }
  QWidget* contentWidget() const { return m_content; }

  // Building blocks run by the constructor; createConnection() connects the
  // icon's click to the fold toggle (each call adds one more connection).
  void createWidget();
  void createLayout();
  void createConnection();

 signals:
  // Declared for users of the class; the section does not emit it.
  void reqExpendClicked(bool bExpend);

 private slots:
  void onExpendClicked();

 private:
  void showState();

  bool m_expanded = false;
  QString m_title;
  CBasicLabel* m_iconLabel = nullptr;
  QLabel* m_titleLabel = nullptr;
  QWidget* m_content = nullptr;
};
