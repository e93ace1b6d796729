// COrgSetWidget: the small popup grid of the login dialog's chooser page from
// which the user picks an organisation (the member's companies) or an
// appliance (the sign-on manager's appliance list).
#pragma once

#include <QString>

#include "SignonMgr_export.h"
#include "signon/ShadowFrame.h"

class CGridContentWidget;

// GUI thread only. Run modally with exec(): a click on an item accepts it
// (1, currentId() the item's id); the pointer leaving the popup closes it
// (0).
class SIGNONMGR_EXPORT COrgSetWidget : public ShadowFrame::CShadowFrame {
  Q_OBJECT
 public:
  // isHalvo false: organisations; true: appliances.
  COrgSetWidget(QWidget* parent, bool isHalvo);
  ~COrgSetWidget() override;

  // Selects the item of id (when there is one) and makes it current; exec()
  // still waits for a click.
  void setCurrId(QString id);
  // The id of the item picked; empty at first.
  QString currentId();

  CGridContentWidget* grid() const { return m_grid; }
  bool isHalvo() const { return m_isHalvo; }

  void createWidget();
  void createLayout();

 protected:
  void leaveEvent(QEvent* event) override;

 private slots:
  void onOrgChanged(QString id);

 private:
  CGridContentWidget* m_grid = nullptr;
  QString m_currentId;
  bool m_isHalvo = false;
};
