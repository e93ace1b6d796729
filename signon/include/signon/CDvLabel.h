// CDvLabel: a label that can draw a picture over its whole area, takes a
// text colour and is clicked by a mouse release inside it.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>

#include "SignonMgr_export.h"

// GUI thread only; owned by its Qt parent.
class SIGNONMGR_EXPORT CDvLabel : public QLabel {
  Q_OBJECT
 public:
  explicit CDvLabel(QWidget* parent = nullptr);
  ~CDvLabel() override;

  // Picture (resource or file path) drawn scaled over the label after its
  // text; empty or missing draws none. Used from the next paint on.
  void setImagePath(const QString& path) { m_imagePath = path; }
  QString imagePath() const { return m_imagePath; }
  // The colour of the label's text.
  void setTextColor(const QColor& color);

 signals:
  // A release of any mouse button inside the label (edges included).
  void reqClicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_imagePath;
};
