// The download list: the frameless dialog "下载管理" with one row per file
// saved from the web pages. A row shows the file's icon and name, a progress
// bar behind it, "xx.xx%   y.yKB/s", and the buttons pause/start and delete;
// the icon opens the file's folder.
//
// Threads: GUI thread, except DownloadLabel::progress, which the download
// worker calls and which only posts a DnUpdateEvent to the row.
#pragma once

#include <QEvent>
#include <QPixmap>
#include <QScrollArea>
#include <QString>
#include <QToolButton>
#include <QVector>

#include <chrono>

#include "downloads/HttpTransfers.h"
#include "ui/FramelessDlg.h"

namespace desk {

class DownloadLabel;

// Progress of a download, posted to its row at every progress report:
// libcurl's total and now of the transfer's current run.
class DnUpdateEvent : public QEvent {
 public:
  static constexpr QEvent::Type kType = static_cast<QEvent::Type>(1002);
  DnUpdateEvent(double total, double now) : QEvent(kType), total(total), now(now) {}
  const double total;
  const double now;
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
  // the server named none); transfer: the download.
  DownloadLabel(const QString& path, double size, Transfer* transfer, QWidget* parent);

  // Worker thread: posts a DnUpdateEvent to this row.
  void progress(double total, double now) override;

  // The delete action: cancels the transfer, leaves the list and is
  // destroyed (later). The file stays on disk as far as it got.
  void remove();

  Transfer* transfer() const { return m_transfer; }
  QString filePath() const { return m_filePath; }
  QString fileName() const;
  // "xx.xx%   y.yKB/s"
  QString progressText() const;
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

  Transfer* m_transfer;
  float m_ratio = 0;
  float m_speedKBps = 0;
  double m_totalSize;
  double m_doneBytes = 0;
  double m_lastNow = 0;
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
