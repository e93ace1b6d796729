#include "downloads/DownloadWgt.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

#include "core/DeskTrace.h"
#include "downloads/DownloadManager.h"
#include "dvcommon/Clock.h"
#include "dvcommon/GuiThread.h"

namespace desk {
namespace {

const QColor kBarColour(211, 233, 255);
const QColor kFailedColour(190, 30, 30);
// The share of a failed download stays short of 100 %.
constexpr float kFailedShareCap = 0.9999f;
// 1.024 bytes per millisecond make 1 KB/s.
constexpr double kBytesPerMsPerKBps = 1.024;
// The shell's large icon.
constexpr int kIconSide = 32;

QString pictureOf(LabelBtn::Kind kind) {
  switch (kind) {
    case LabelBtn::kPause:
      return QStringLiteral(":/Resources/dnpause.png");
    case LabelBtn::kStart:
      return QStringLiteral(":/Resources/dnstart.png");
    case LabelBtn::kDelete:
      return QStringLiteral(":/Resources/dndel.png");
    case LabelBtn::kExplore:
      break;
  }
  return QString();
}

// The file's icon as the desktop shows files; a plain file picture when the
// system has none for it.
QPixmap iconOf(const QString& path) {
  QIcon icon = QFileIconProvider().icon(QFileInfo(path));
  if (icon.isNull()) icon = QFileIconProvider().icon(QFileIconProvider::File);
  QPixmap pixmap = icon.isNull() ? QPixmap() : icon.pixmap(kIconSide, kIconSide);
  if (pixmap.isNull()) pixmap = QPixmap(QStringLiteral(":/Resources/dnfile.png"));
  return pixmap;
}

// A share from 0 to 1 (a count that is no number gives 0).
float shareOf(double done, double total) {
  const double share = done / total;
  if (!(share > 0)) return 0;
  return share < 1 ? static_cast<float>(share) : 1.0f;
}

// Bytes for a person: "512.0KB", "1.25MB", "2.00GB".
QString bytesText(double bytes) {
  const double kb = std::max(0.0, bytes) / 1024;
  if (kb < 1024) return QString::number(kb, 'f', 1) + QStringLiteral("KB");
  if (kb < 1024 * 1024) return QString::number(kb / 1024, 'f', 2) + QStringLiteral("MB");
  return QString::number(kb / (1024 * 1024), 'f', 2) + QStringLiteral("GB");
}

}  // namespace

// ---- LabelBtn

LabelBtn::LabelBtn(Kind kind, DownloadLabel* row) : QToolButton(row), m_kind(kind), m_row(row) {
  setStyleSheet(QStringLiteral("border:0px"));
  setFocusPolicy(Qt::NoFocus);
  setKind(kind);
}

void LabelBtn::setKind(Kind kind) {
  m_kind = kind;
  const QString picture = pictureOf(kind);
  if (picture.isEmpty()) return;  // the row gives the icon button its picture
  const QPixmap pixmap(picture);
  setIcon(QIcon(pixmap));
  setFixedSize(pixmap.size());
  setIconSize(pixmap.size());
}

void LabelBtn::mousePressEvent(QMouseEvent* event) {
  QToolButton::mousePressEvent(event);
  m_row->buttonPressed(this);
}

// ---- DownloadLabel

DownloadLabel::DownloadLabel(const QString& path, double size, Transfer* transfer, QWidget* parent)
    : QWidget(parent),
      m_transfer(transfer),
      m_totalSize(size),
      m_lastTick(dvcommon::clock().now()),
      m_filePath(path),
      m_iconBtn(LabelBtn::kExplore, this),
      m_deleteBtn(LabelBtn::kDelete, this),
      m_pauseBtn(LabelBtn::kPause, this) {
  m_icon = iconOf(path);
  m_iconBtn.setIcon(QIcon(m_icon));
  m_iconBtn.setFixedSize(m_icon.size());
  m_iconBtn.setIconSize(m_icon.size());
  m_iconBtn.setToolTip(QFileInfo(path).absolutePath());
}

QString DownloadLabel::fileName() const { return QFileInfo(m_filePath).fileName(); }

QString DownloadLabel::progressText() const {
  const QString done =
      m_totalSize > 0 || m_finished
          ? QString::number(static_cast<double>(m_ratio) * 100, 'f', 2) + QStringLiteral("%")
          : bytesText(m_doneBytes);
  const QString state =
      m_failed ? QStringLiteral("下载失败")
               : QString::number(static_cast<double>(m_speedKBps), 'f', 1) + QStringLiteral("KB/s");
  return done + QStringLiteral("   ") + state;
}

void DownloadLabel::progress(double total, double now, double offset) {
  QCoreApplication::postEvent(this, new DnUpdateEvent(total, now, offset));
}

void DownloadLabel::ended(const TransferEnd& end) {
  QCoreApplication::postEvent(this, new DnEndEvent(end));
}

bool DownloadLabel::event(QEvent* event) {
  if (event->type() == DnUpdateEvent::kType) {
    takeProgress(*static_cast<DnUpdateEvent*>(event));
  } else if (event->type() == DnEndEvent::kType) {
    takeEnd(static_cast<DnEndEvent*>(event)->end);
  } else {
    return QWidget::event(event);
  }
  event->accept();
  return true;
}

void DownloadLabel::takeProgress(const DnUpdateEvent& event) {
  const auto t = dvcommon::clock().now();
  // The length that a whole answer (from byte 0) names is the file's, also
  // where the size request named another; while neither named one, the
  // length that a resumed run names is taken (what is left, past the bytes
  // held).
  if (event.total > 0 && (event.offset == 0 || !(m_totalSize > 0)))
    m_totalSize = event.offset + event.total;
  // The bytes of the file ahead of this run and those that it received: a
  // run that started the file over counts from 0 again.
  m_doneBytes = event.offset + event.now;
  // Without a length, the bytes alone.
  if (m_totalSize > 0) m_ratio = shareOf(m_doneBytes, m_totalSize);
  if (t > m_lastTick + kSpeedInterval) {
    const double ms = std::chrono::duration<double, std::milli>(t - m_lastTick).count();
    // After a resume libcurl counts from 0 again: the first speed is 0.
    m_speedKBps =
        std::max(0.0f, static_cast<float>((event.now - m_lastNow) / ms / kBytesPerMsPerKBps));
    m_lastTick = t;
    m_lastNow = event.now;
    QWidget::update();
  } else if (event.now == event.total && event.now > 0) {
    // The end, too soon after the last speed: no speed is left to show.
    m_speedKBps = 0;
    QWidget::update();
  }
}

void DownloadLabel::takeEnd(const TransferEnd& end) {
  if (end.ok) {
    // Finished, whatever lengths were named on the way: the file is whole at
    // the length it has. Nothing is left to pause.
    m_finished = true;
    m_failed = false;
    m_totalSize = m_doneBytes = end.fileBytes;
    m_ratio = 1;
    m_speedKBps = 0;
    m_pauseBtn.hide();
    QWidget::update();
    return;
  }
  // What the file holds, not what the failed answer counted.
  m_failed = true;
  m_speedKBps = 0;
  m_doneBytes = end.fileBytes;
  if (m_totalSize > 0) m_ratio = std::min(shareOf(end.fileBytes, m_totalSize), kFailedShareCap);
  // Start continues the file.
  m_pauseBtn.setKind(LabelBtn::kStart);
  KM_TRACE("[Out] Download into %s failed: HTTP status %ld, curl code %d, %.0f bytes held",
           m_filePath.toUtf8().constData(), end.status, end.curlCode, end.fileBytes);
  QWidget::update();
}

void DownloadLabel::buttonPressed(LabelBtn* button) {
  switch (button->kind()) {
    case LabelBtn::kExplore:
      QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(m_filePath).absolutePath()));
      break;
    case LabelBtn::kPause:
      button->setKind(LabelBtn::kStart);
      DownloadManager::instance().pause(m_transfer);
      // Nothing arrives while paused.
      m_speedKBps = 0;
      QWidget::update();
      break;
    case LabelBtn::kStart:
      button->setKind(LabelBtn::kPause);
      m_failed = false;
      DownloadManager::instance().resume(m_transfer);
      QWidget::update();
      break;
    case LabelBtn::kDelete:
      remove();
      break;
  }
}

void DownloadLabel::remove() {
  DownloadManager::instance().cancel(m_transfer);
  m_transfer = nullptr;
  DownloadWgt::instance().removeLabel(this);
  hide();
  setParent(nullptr);
  // Later: this runs inside the press of one of the row's own buttons.
  deleteLater();
}

void DownloadLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(0, 0, static_cast<int>(width() * m_ratio), height(), kBarColour);
  p.setPen(Qt::black);
  p.drawText(QRect(90, 0, 200, 30), Qt::AlignLeft | Qt::AlignVCenter, fileName());
  if (m_failed) p.setPen(kFailedColour);
  p.drawText(QRect(90, 30, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, progressText());
}

void DownloadLabel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  m_iconBtn.move((kHeight - m_iconBtn.width()) / 2, (kHeight - m_iconBtn.height()) / 2);
  m_pauseBtn.move(w - m_deleteBtn.width() - m_pauseBtn.width() - 50,
                  (kHeight - m_pauseBtn.height()) / 2);
  m_deleteBtn.move(w - m_deleteBtn.width() - 30, (kHeight - m_deleteBtn.height()) / 2);
}

// ---- DownloadWgt

DownloadWgt& DownloadWgt::instance() {
  static DownloadWgt* list = new DownloadWgt(nullptr);
  return *list;
}

DownloadWgt::DownloadWgt(QWidget* parent)
    : FramelessDlg(kTitleHeight, QStringLiteral("下载管理"), parent) {
  setMinimumSize(kMinimumSide, kMinimumSide);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  resize(kMinimumSide, kMinimumSide);

  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 20, 0, 20);
  m_scroll = new QScrollArea(content);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_container = new QWidget;
  m_container->resize(width(), 100);
  m_scroll->setWidget(m_container);
  column->addWidget(m_scroll);
  setContentWidget(content);
}

DownloadLabel* DownloadWgt::addLabel(const QString& path, double size, Transfer* transfer) {
  DV_ASSERT_GUI_THREAD();
  auto* row = new DownloadLabel(path, size, transfer, m_container);
  row->show();
  const int n = m_rows.size();
  row->setGeometry(0, DownloadLabel::kPitch * n, width(), DownloadLabel::kHeight);
  m_rows.append(row);
  m_container->resize(width(), DownloadLabel::kPitch * (n + 1) + 100);
  return row;
}

void DownloadWgt::relayoutFrom(int index) {
  for (int i = std::max(0, index); i < m_rows.size(); ++i) {
    m_rows[i]->setGeometry(0, DownloadLabel::kPitch * i, width(), DownloadLabel::kHeight);
  }
}

void DownloadWgt::resizeEvent(QResizeEvent* event) {
  FramelessDlg::resizeEvent(event);
  if (!m_container) return;
  m_container->resize(width(), m_container->height());
  relayoutFrom(0);
}

void DownloadWgt::removeLabel(DownloadLabel* row) {
  const int index = m_rows.indexOf(row);
  if (index < 0) return;
  m_rows.remove(index);
  // The container keeps its size.
  relayoutFrom(index);
}

}  // namespace desk
