// The system configuration dialog "系统配置": the work sites of config.db
// (one BoxAddWidget row each: choice, name, kind "本地"/"云端", service
// address, "保存" and "删除"), the new-site button "新建工作地点", the
// switches "启用自动分配组织登录" and "开启自动更新", and "确定", which
// switches the desktop to the chosen site: the user is logged out, the hub
// connection is dropped and rebuilt against the new address, and the main
// window reloads its pages (resetContent_sl).
//
// The dialog reads the sites and the switches once, when it is built. When
// a read fails (config.db held by another program past its wait), the
// dialog shows no site and its switches and sites cannot be worked, so that
// nothing is stored from a state that was not read; a box "读取失败！" says
// so, and the dialog reads again when it is shown the next time.
//
// Every change that config.db cannot store (a full disk) is said in a box:
// "保存失败！" for a switch, a save or the choice of a site, "删除失败！" for
// a deletion; a switch then shows what config.db holds (where that cannot be
// read, the state before the click), a failed save or deletion leaves its
// row as it was. The choice of a site is stored before
// the desktop switches, so that its next start takes the same site: the
// chosen row is stored as it stands (as its "保存" would) together with its
// row id as the choice, in one transaction. A row or choice that cannot be
// stored stores neither and switches nothing, a box "保存失败！" says so, and
// the dialog shows the site in use again, the one that config.db holds and
// the desktop is connected to.
//
// Threads: GUI thread only. A switch runs the hub client's stop and start on
// it, so the dialog does not react meanwhile.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QVector>

#include "ui/FramelessDlg.h"

class QScrollArea;

namespace desk {

class HalvoConfigWgt;

// One work site.
class BoxAddWidget : public QWidget {
  Q_OBJECT
 public:
  BoxAddWidget(HalvoConfigWgt* dialog, QWidget* parent);

  // The site's worktable rowid; -1 while the row has not been saved.
  int rowId = -1;
  QRadioButton chosenRadio;
  QLineEdit nameEdit;
  QComboBox kindCombo;  // "本地" (0), "云端" (1)
  QLineEdit ipEdit;
  QPushButton deleteButton;
  QPushButton saveButton;

  // Stores the row as it stands (insert, then update), and with asChoice
  // its row id as the chosen site in the same transaction (both or
  // neither): true when stored, with rowId the site's row id; a failed store
  // changes nothing in the row.
  bool store(bool asChoice = false);

 public slots:
  // Stores the row and says how it went.
  void save_st();
  // Deletes the site and the row, without asking; a site that cannot be
  // deleted keeps its row, and a box says so.
  void del_st();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  HalvoConfigWgt* m_dialog;
};

class HalvoConfigWgt : public FramelessDlg {
  Q_OBJECT
 public:
  static constexpr int kTitleHeight = 50;
  static constexpr int kSide = 600;

  explicit HalvoConfigWgt(QWidget* parent);

  // Places the rows and the new-site button, and sizes the site area.
  void relayoutRows();
  // Takes a row out of the dialog and destroys it (later).
  void removeRow(BoxAddWidget* row);

  const QVector<BoxAddWidget*>& siteRows() const { return m_siteRows; }
  QString currentHost() const { return m_currentHost; }
  QWidget* siteArea() const { return m_siteArea; }
  QScrollArea* scrollArea() const { return m_scroll; }
  QPushButton* newSiteButton() { return &m_newSiteBtn; }
  QPushButton* confirmButton() { return &m_confirmBtn; }
  QCheckBox* autoOrgBox() { return &m_autoOrgBox; }
  QCheckBox* autoUpdateBox() { return m_autoUpdateBox; }

 signals:
  // After a successful switch of work site.
  void resetContent_sl();

 public slots:
  // The switches store Qt's check state: 0 cleared, 2 set. When the state
  // cannot be stored, the box shows what config.db holds again and a box
  // says so.
  void stateChanged_st(int state);
  void stateChanged1_st(int state);
  // Appends an empty row and returns it.
  BoxAddWidget* addAddr_st();
  // The switch to the chosen site: its row and the choice stored, then
  // connected.
  void apply_st();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void placeHeadings();
  void placeNewSiteButton();
  // Reads the switches and the sites into the dialog, unless a read fails:
  // then the switches and the site area are disabled, a box says so once
  // the event loop runs, and false is returned.
  bool loadStored();
  // Sets the choice button of the site in use (none when its row is gone).
  void showChoiceInUse();

  // The address and the row of the site in use: the one chosen when the
  // dialog was built, then the one last switched to.
  QString m_currentHost;
  BoxAddWidget* m_rowInUse = nullptr;
  // The switches and the sites were read; else they are read again at the
  // next showing.
  bool m_loaded = false;
  bool m_loadAtShow = false;
  QWidget* m_siteArea = nullptr;
  QScrollArea* m_scroll = nullptr;
  QPushButton m_newSiteBtn;
  QPushButton m_confirmBtn;
  QCheckBox m_autoOrgBox;
  QCheckBox* m_autoUpdateBox = nullptr;
  QButtonGroup m_siteGroup;
  QVector<BoxAddWidget*> m_siteRows;
  QLabel* m_headings[3] = {};
};

}  // namespace desk
