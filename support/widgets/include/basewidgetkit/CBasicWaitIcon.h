// CBasicWaitIcon: a wait icon that turns by a quarter every 200 ms.
#pragma once

#include <QPixmap>
#include <QWidget>

#include <memory>

#include "BaseWidgetKit_export.h"

class QLabel;
class QTimer;

// GUI thread only; owned by its Qt parent.
class BASEWIDGETKIT_EXPORT CBasicWaitIcon : public QWidget {
  Q_OBJECT
 public:
  explicit CBasicWaitIcon(QWidget* parent = nullptr);
  ~CBasicWaitIcon() override;

  // Starts turning (the name is the kit's own spelling).
  void stat();
  // Stops turning; the icon keeps its current orientation.
  void stop();
  bool isTurning() const;

  // The picture as shown now.
  QPixmap pixmap() const { return m_pixmap; }

 protected:
  // Scales the picture to the label's size (keeping its aspect ratio).
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void onTimeOutFunc();

 private:
  std::unique_ptr<QTimer> m_timer;
  QPixmap m_pixmap;
  QLabel* m_label = nullptr;
};
