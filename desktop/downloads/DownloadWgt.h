// The download list: the frameless dialog "下载管理" with one row per file
// saved from the web pages. A row shows the file's icon and name, a progress
// bar behind it, "xx.xx%   y.yKB/s" (the bytes, "1.25MB   y.yKB/s", while no
// length is known), and the buttons pause/start and delete; the icon opens
// the file's folder. A failed download shows "下载失败" in place of the
// speed, with the share (or bytes) that its file holds, and offers start,
// which continues the file. A finished one shows a full bar and
// "100.00%   0.0KB/s", whatever lengths were named on the way, and no
// pause button.
//
// Threads: GUI thread, except DownloadLabel::progress and ended, which the
// download worker calls and which only post an event to the row.
#pragma once

#include <QEvent>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QVector>

#include <chrono>

#include "core/DeskEvents.h"
#include "downloads/HttpTransfers.h"
#include "ui/FramelessDlg.h"

namespace desk {

class DownloadLabel;

// Progress of a download, posted to its row at every progress report:
// libcurl's total and now of the transfer's current run, and the bytes the
// file held when the run began.
class DnUpdateEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(kDownloadProgressEvent);
  DnUpdateEvent(double total, double now, double offset = 0)
      : QEvent(kType), total(total), now(now), offset(offset) {}
  const double total;
  const double now;
  const double offset;
};

// The end of a run of a download, posted to its row.
class DnEndEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(kDownloadEndEvent);
  explicit DnEndEvent(const TransferEnd& end) : QEvent(kType), end(end) {}
  const TransferEnd end;
};

// A row's button: 0 the file's icon (opens its folder), 1 pause, 2 delete,
// 3 start.
class LabelBtn : public QToolButton {
  Q_OBJECT
 public:
  enum Kind { kExplore = 0, kPause = 1, kDelete = 2, kStart = 3 };
  LabelBtn(Kind kind, DownloadLabel* row);
  Kind kind() const { return m_kind; }
  // The kind with its picture (pause and start switch on one button).
  void setKind(Kind kind);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  Kind m_kind;
  DownloadLabel* m_row;
};

class DownloadLabel : public QWidget, public TransferSink {
  Q_OBJECT
 public:
  static constexpr int kHeight = 60;
  static constexpr int kPitch = 80;  // row and gap
  // Speed updates at most this often.
  static constexpr std::chrono::milliseconds kSpeedInterval{500};

  // path: the target file; size: its length from the HEAD request (-1 when
  // the server named none: the length the transfer names is taken then);
  // transfer: the download.
  DownloadLabel(const QString& path, double size, Transfer* transfer, QWidget* parent);

  // Worker thread: posts a DnUpdateEvent to this row.
  void progress(double total, double now, double offset) override;
  // Worker thread: posts a DnEndEvent to this row.
  void ended(const TransferEnd& end) override;

  // The delete action: cancels the transfer, leaves the list and is
  // destroyed (later). The file stays on disk as far as it got.
  void remove();

  Transfer* transfer() const { return m_transfer; }
  QString filePath() const { return m_filePath; }
  QString fileName() const;
  // "xx.xx%   y.yKB/s"; the bytes in place of the share while no length is
  // known; "下载失败" in place of the speed after a failure.
  QString progressText() const;
  // The size the share is taken of; not above 0 while unknown.
  double totalSize() const { return m_totalSize; }
  bool failed() const { return m_failed; }
  // The download ended well.
  bool finished() const { return m_finished; }
  float ratio() const { return m_ratio; }
  float speedKBps() const { return m_speedKBps; }
  double doneBytes() const { return m_doneBytes; }
  LabelBtn* iconButton() { return &m_iconBtn; }
  LabelBtn* pauseButton() { return &m_pauseBtn; }
  LabelBtn* deleteButton() { return &m_deleteBtn; }

  // The button actions (LabelBtn presses).
  void buttonPressed(LabelBtn* button);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void takeProgress(const DnUpdateEvent& event);
  void takeEnd(const TransferEnd& end);

  Transfer* m_transfer;
  float m_ratio = 0;
  float m_speedKBps = 0;
  double m_totalSize;
  double m_doneBytes = 0;
  double m_lastNow = 0;
  bool m_failed = false;
  bool m_finished = false;
  std::chrono::steady_clock::time_point m_lastTick;
  QPixmap m_icon;
  QString m_filePath;
  LabelBtn m_iconBtn;
  LabelBtn m_deleteBtn;
  LabelBtn m_pauseBtn;
};

class DownloadWgt : public FramelessDlg {
  Q_OBJECT
 public:
  static constexpr int kTitleHeight = 60;
  static constexpr int kMinimumSide = 600;

  // The one list, made on the first call, never destroyed; showing it is
  // the caller's.
  static DownloadWgt& instance();

  // A new row for a download at the end of the list, shown.
  DownloadLabel* addLabel(const QString& path, double size, Transfer* transfer);
  // Places the rows from index to the end.
  void relayoutFrom(int index);
  // Takes a row out of the list (its delete action) and moves the rows below
  // it up.
  void removeLabel(DownloadLabel* row);

  const QVector<DownloadLabel*>& rows() const { return m_rows; }
  QWidget* container() const { return m_container; }
  QScrollArea* scrollArea() const { return m_scroll; }

 protected:
  // The rows follow the list's width.
  void resizeEvent(QResizeEvent* event) override;

 private:
  explicit DownloadWgt(QWidget* parent);

  QScrollArea* m_scroll = nullptr;
  QWidget* m_container = nullptr;
  QVector<DownloadLabel*> m_rows;
};

}  // namespace desk
