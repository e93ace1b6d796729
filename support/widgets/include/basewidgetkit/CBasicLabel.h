// CBasicLabel: a clickable label that carries user data.
#pragma once

#include <QLabel>
#include <QList>
#include <QPalette>
#include <QVariant>

#include <tuple>

#include "BaseWidgetKit_export.h"

// GUI thread only; owned by its Qt parent.
class BASEWIDGETKIT_EXPORT CBasicLabel : public QLabel {
  Q_OBJECT
 public:
  // (int, float) pairs kept with the label for its users.
  using ScoreMap = QList<std::tuple<int, float>>;

  explicit CBasicLabel(QWidget* parent);
  ~CBasicLabel() override;

  // Only role 32 (Qt::UserRole) stores or returns the user data; other roles
  // leave it unchanged and read as an invalid QVariant.
  void setData(QVariant value, int role);
  QVariant getData(int role) const;

  // The value list and the score map, stored only for role 32.
  void setDatas(const QList<QVariant>& values, const int& role);
  QList<QVariant> getDatas() const { return m_values; }
  void setDatas(const ScoreMap& scores, const int& role);
  ScoreMap getScoreMap() const { return m_scores; }

 signals:
  // A mouse release inside the label emits these three in this order.
  void reqClicked();
  void reqClicked(QVariant userData);
  void reqClicked(CBasicLabel* label);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QVariant m_userData;
  QList<QVariant> m_values;
  ScoreMap m_scores;
  QPalette m_palette;
};
