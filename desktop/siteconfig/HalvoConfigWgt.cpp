#include "siteconfig/HalvoConfigWgt.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "core/DeskTrace.h"
#include "dvcommon/GuiThread.h"
#include "service/AppStoreService.h"
#include "service/NetWorkWatcher.h"
#include "settings/LocalConfigDb.h"

namespace desk {
namespace {

// The columns' weights: name 4, kind 1, address 2, buttons 2, of 9.
constexpr float kWeights = 9.0f;
constexpr int kRowTop = 35;
constexpr int kRowPitch = 40;
constexpr int kRowHeight = 30;

// The share of width w that a sum of weights k takes, before truncation.
float share(int w, int k) { return static_cast<float>(w) * static_cast<float>(k) / kWeights; }
int truncated(float value) { return static_cast<int>(value); }

const char kSaved[] = "保存成功！";
const char kNotSaved[] = "保存失败！";
const char kNotDeleted[] = "删除失败！";
const char kNotRead[] = "读取失败！";

// The dialog's modal box with one text.
void tell(const char* text, QWidget* parent) {
  ThisMessageBox box(QString::fromUtf8(text), parent);
  box.exec();
}

// A check box shows the stored value without storing it again. Through its
// check state: inside the box's own click a plain setChecked would leave the
// box's note of the state it last announced behind, and the next click to
// that state would announce nothing.
void showStored(QCheckBox* box, bool checked) {
  const QSignalBlocker quiet(box);
  box->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

}  // namespace

// ---- BoxAddWidget

BoxAddWidget::BoxAddWidget(HalvoConfigWgt* dialog, QWidget* parent)
    : QWidget(parent),
      chosenRadio(this),
      nameEdit(this),
      kindCombo(this),
      ipEdit(this),
      deleteButton(QStringLiteral("删除"), this),
      saveButton(QStringLiteral("保存"), this),
      m_dialog(dialog) {
  kindCombo.addItem(QStringLiteral("本地"));
  kindCombo.addItem(QStringLiteral("云端"));
  kindCombo.setCurrentIndex(kApplianceSite);
  connect(&saveButton, &QPushButton::clicked, this, &BoxAddWidget::save_st);
  connect(&deleteButton, &QPushButton::clicked, this, &BoxAddWidget::del_st);
}

bool BoxAddWidget::store(bool asChoice) {
  LocalConfigDb& db = LocalConfigDb::instance();
  const int saved =
      asChoice ? db.writeChosenSite(rowId, nameEdit.text(), kindCombo.currentIndex(), ipEdit.text())
               : db.writeSite(rowId, nameEdit.text(), kindCombo.currentIndex(), ipEdit.text());
  // A failed store leaves the row as it was: a saved site keeps its row id,
  // so that the next store updates it instead of adding a second one.
  if (saved == -1) return false;
  rowId = saved;
  return true;
}

void BoxAddWidget::save_st() { tell(store() ? kSaved : kNotSaved, this); }

void BoxAddWidget::del_st() {
  // A row never saved has no site to delete; a site that could not be
  // deleted keeps its row.
  if (rowId != -1 && LocalConfigDb::instance().deleteSite(rowId) != 0) {
    tell(kNotDeleted, this);
    return;
  }
  m_dialog->removeRow(this);
}

void BoxAddWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  chosenRadio.setGeometry(0, 0, 30, kRowHeight);
  nameEdit.setGeometry(30, 0, truncated(share(w, 4) - 30), kRowHeight);
  kindCombo.setGeometry(truncated(share(w, 4) + 2), 0, truncated(share(w, 1) - 4), kRowHeight);
  ipEdit.setGeometry(truncated(share(w, 5) + 2), 0, truncated(share(w, 2) - 4), kRowHeight);
  saveButton.setGeometry(truncated(share(w, 7) + 2), 0, 50, kRowHeight);
  deleteButton.setGeometry(truncated(share(w, 7) + 54), 0, 50, kRowHeight);
}

// ---- HalvoConfigWgt

HalvoConfigWgt::HalvoConfigWgt(QWidget* parent)
    : FramelessDlg(kTitleHeight, QStringLiteral("系统配置"), parent),
      m_newSiteBtn(QStringLiteral("新建工作地点")),
      m_confirmBtn(QStringLiteral("确定")),
      m_autoOrgBox(QStringLiteral("启用自动分配组织登录")) {
  setFixedSize(kSide, kSide);
  setContentsMargins(0, 0, 0, 0);

  m_siteArea = new QWidget;
  m_siteArea->setContentsMargins(0, 0, 0, 0);
  m_newSiteBtn.setParent(m_siteArea);
  const QString headings[3] = {QStringLiteral("名称"), QStringLiteral("类型"),
                               QStringLiteral("服务IP")};
  for (int i = 0; i < 3; ++i) {
    m_headings[i] = new QLabel(headings[i], m_siteArea);
    m_headings[i]->setAlignment(Qt::AlignCenter);
  }

  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  m_scroll = new QScrollArea(content);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setWidget(m_siteArea);
  column->addWidget(m_scroll);
  auto* bottom = new QHBoxLayout;
  m_autoUpdateBox = new QCheckBox(QStringLiteral("开启自动更新"), content);
  m_confirmBtn.setMaximumWidth(400);
  bottom->addWidget(&m_autoOrgBox, 0, Qt::AlignLeft);
  bottom->addWidget(m_autoUpdateBox);
  bottom->addStretch(1);
  bottom->addWidget(&m_confirmBtn, 0, Qt::AlignRight);
  column->addLayout(bottom);
  setContentWidget(content);

  m_siteGroup.setExclusive(true);
  connect(&m_autoOrgBox, &QCheckBox::stateChanged, this, &HalvoConfigWgt::stateChanged_st);
  connect(m_autoUpdateBox, &QCheckBox::stateChanged, this, &HalvoConfigWgt::stateChanged1_st);
  connect(&m_newSiteBtn, &QPushButton::clicked, this, &HalvoConfigWgt::addAddr_st);
  connect(&m_confirmBtn, &QPushButton::clicked, this, &HalvoConfigWgt::apply_st);
  m_loaded = loadStored();
  placeHeadings();
}

bool HalvoConfigWgt::loadStored() {
  // One read after the other, up to the first that fails: each waits for
  // the lock of another program.
  LocalConfigDb& db = LocalConfigDb::instance();
  bool read = false;
  const int autoOrg = db.autoOrgFetch(&read);
  int autoUpdate = -1;
  int chosen = -1;
  QVector<WorkSite> sites;
  if (read) autoUpdate = db.configInt("autoupdate", &read);
  if (read) chosen = db.chosenSiteId(&read);
  if (read) sites = db.readSites(&read);
  m_autoOrgBox.setEnabled(read);
  m_autoUpdateBox->setEnabled(read);
  m_siteArea->setEnabled(read);
  if (!read) {
    // Once the dialog is on screen.
    QTimer::singleShot(0, this, [this] { tell(kNotRead, this); });
    return false;
  }

  // Shown without being stored again. A missing key (-1) shows a set box.
  showStored(&m_autoOrgBox, autoOrg != 0);
  showStored(m_autoUpdateBox, autoUpdate != 0);
  for (const WorkSite& site : sites) {
    BoxAddWidget* row = addAddr_st();
    row->rowId = site.rowId;
    row->nameEdit.setText(site.name);
    row->kindCombo.setCurrentIndex(
        site.cate == kApplianceSite || site.cate == kCloudSite ? site.cate : -1);
    row->ipEdit.setText(site.ip);
    if (site.rowId == chosen) {
      row->chosenRadio.setChecked(true);
      m_currentHost = site.ip;
      m_rowInUse = row;
    }
  }
  return true;
}

void HalvoConfigWgt::showEvent(QShowEvent* event) {
  FramelessDlg::showEvent(event);
  if (!m_loadAtShow) return;
  m_loadAtShow = false;
  m_loaded = loadStored();
}

void HalvoConfigWgt::hideEvent(QHideEvent* event) {
  FramelessDlg::hideEvent(event);
  m_loadAtShow = !m_loaded;
}

void HalvoConfigWgt::stateChanged_st(int state) {
  LocalConfigDb& db = LocalConfigDb::instance();
  if (db.setAutoOrgFetch(state) == 0) return;
  // What the file holds; where it cannot be read, the state before the click.
  bool read = false;
  const int stored = db.autoOrgFetch(&read);
  showStored(&m_autoOrgBox, read ? stored != 0 : state == Qt::Unchecked);
  tell(kNotSaved, this);
}

void HalvoConfigWgt::stateChanged1_st(int state) {
  LocalConfigDb& db = LocalConfigDb::instance();
  if (db.setConfigInt("autoupdate", state) == 0) return;
  bool read = false;
  const int stored = db.configInt("autoupdate", &read);
  showStored(m_autoUpdateBox, read ? stored != 0 : state == Qt::Unchecked);
  tell(kNotSaved, this);
}

void HalvoConfigWgt::showChoiceInUse() {
  if (m_rowInUse) {
    m_rowInUse->chosenRadio.setChecked(true);
    return;
  }
  // No row of the dialog is the site in use: none is set. An exclusive
  // group keeps its set button; it lets go while it is not exclusive.
  m_siteGroup.setExclusive(false);
  for (BoxAddWidget* row : m_siteRows) row->chosenRadio.setChecked(false);
  m_siteGroup.setExclusive(true);
}

BoxAddWidget* HalvoConfigWgt::addAddr_st() {
  auto* row = new BoxAddWidget(this, m_siteArea);
  row->show();
  const int n = m_siteRows.size();
  row->setGeometry(5, kRowTop + kRowPitch * n, width() - 10, kRowHeight);
  m_siteRows.append(row);
  placeNewSiteButton();
  m_siteGroup.addButton(&row->chosenRadio);
  return row;
}

void HalvoConfigWgt::relayoutRows() {
  for (int i = 0; i < m_siteRows.size(); ++i) {
    m_siteRows[i]->setGeometry(5, kRowTop + kRowPitch * i, width() - 10, kRowHeight);
  }
  placeNewSiteButton();
}

void HalvoConfigWgt::removeRow(BoxAddWidget* row) {
  if (!m_siteRows.removeOne(row)) return;
  if (row == m_rowInUse) m_rowInUse = nullptr;
  relayoutRows();
  m_siteGroup.removeButton(&row->chosenRadio);
  row->hide();
  row->setParent(nullptr);
  // Later: this runs inside the press of the row's own delete button.
  row->deleteLater();
}

void HalvoConfigWgt::placeNewSiteButton() {
  const int n = m_siteRows.size();
  m_newSiteBtn.setGeometry(5, kRowTop + kRowPitch * n, 120, kRowHeight);
  m_siteArea->resize(width(), kRowPitch * n + 80);
}

void HalvoConfigWgt::placeHeadings() {
  const int w = width();
  m_headings[0]->setGeometry(0, 5, truncated(share(w, 4)), 25);
  m_headings[1]->setGeometry(truncated(share(w, 4)), 5, truncated(share(w, 1)), 25);
  m_headings[2]->setGeometry(truncated(share(w, 5)), 5, truncated(share(w, 2)), 25);
}

void HalvoConfigWgt::resizeEvent(QResizeEvent* event) {
  FramelessDlg::resizeEvent(event);
  if (!m_siteArea) return;
  placeHeadings();
  placeNewSiteButton();
}

void HalvoConfigWgt::apply_st() {
  DV_ASSERT_GUI_THREAD();
  auto* chosen = m_siteGroup.checkedButton();
  BoxAddWidget* row = nullptr;
  for (BoxAddWidget* r : m_siteRows) {
    if (&r->chosenRadio == chosen) row = r;
  }
  if (!row) {
    accept();
    return;
  }
  const QString host = row->ipEdit.text();
  if (host == m_currentHost) {
    accept();
    return;
  }
  // Stored first, the row as it stands with its row id as the choice, in
  // one transaction: the desktop switches only to a site that its next
  // start takes too, the address and kind that the row shows, also when the
  // row was never saved or was edited since. A site or choice that cannot
  // be stored (config.db held by another program, a full disk) stores
  // neither, so that config.db keeps the site in use as it was; nothing
  // switches, and the dialog shows the site in use again.
  if (!row->store(true)) {
    showChoiceInUse();
    tell(kNotSaved, this);
    return;
  }
  m_currentHost = host;
  m_rowInUse = row;
  KM_TRACE("[In] Switch of work site to %s", host.toUtf8().constData());
  AppStoreService& service = AppStoreService::instance();
  service.disconnectHub();
  const bool ok = service.connectHub(host, row->kindCombo.currentIndex());
  if (!ok) {
    // The title bar has shown the failure; the desktop stays offline.
    accept();
    return;
  }
  NetWorkWatcher::instance().notifyFail();
  emit resetContent_sl();
}

}  // namespace desk
