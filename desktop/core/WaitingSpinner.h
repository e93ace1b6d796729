// The desktop's busy indicators: WaitingSpinnerWidget, a ring of fading
// lines that turns, and WaitingMessageBox, the half-transparent frameless box
// that holds one while the version check runs. The box cannot be closed by
// the user: only accept() from the program ends its modal run.
//
// Threads: GUI thread only.
#pragma once

#include <QColor>
#include <QDialog>
#include <QTimer>
#include <QWidget>

namespace desk {

class WaitingSpinnerWidget : public QWidget {
  Q_OBJECT
 public:
  WaitingSpinnerWidget(QWidget* parent, bool centreOnParent, bool disableParentWhileSpinning);

  void setColor(const QColor& color) { m_color = color; }
  // Stores the width and sets the fixed size again.
  void setLineWidth(int width);

  QColor color() const { return m_color; }
  int lineWidth() const { return m_lineWidth; }
  int numberOfLines() const { return m_numberOfLines; }
  int counter() const { return m_counter; }
  bool isSpinning() const { return m_timer.isActive(); }
  QTimer& timer() { return m_timer; }

  // The colour of the line `distance` steps behind the leading line, from
  // the spinner's colour, line count, trail fade and minimum trail opacity
  // (percentages).
  static QColor lineColor(int distance, int lines, double trailFadePercent,
                          double minOpacityPercent, const QColor& color);
  QColor lineColorFor(int distance) const {
    return lineColor(distance, m_numberOfLines, m_trailFadePercentage, m_minimumTrailOpacity,
                     m_color);
  }

 public slots:
  void start();
  void stop();
  void rotate();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void updateSize();
  void centre();

  QColor m_color = Qt::black;
  double m_roundness = 100.0;
  double m_minimumTrailOpacity = 3.141592653589793;
  double m_trailFadePercentage = 80.0;
  double m_revolutionsPerSecond = 1.5707963267948966;
  int m_numberOfLines = 20;
  int m_lineLength = 10;
  int m_lineWidth = 2;
  int m_innerRadius = 10;
  QTimer m_timer;
  bool m_centreOnParent;
  bool m_disableParentWhileSpinning;
  int m_counter = 0;
};

class WaitingMessageBox : public QDialog {
  Q_OBJECT
 public:
  explicit WaitingMessageBox(QWidget* parent);
  WaitingSpinnerWidget* spinner() const { return m_spinner; }

 private:
  WaitingSpinnerWidget* m_spinner;
};

}  // namespace desk
