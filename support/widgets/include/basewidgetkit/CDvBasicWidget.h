// CDvBasicWidget: a plain widget that draws thin shaded lines along chosen
// edges; the base of painted buttons and of the web view panel.
#pragma once

#include <QFlags>
#include <QWidget>

#include "BaseWidgetKit_export.h"

namespace DvType {
// Edges along which a CDvBasicWidget draws its shade line.
enum DV_SHADE_TYPE {
  DV_SHADE_TOP = 1,
  DV_SHADE_BOTTOM = 2,
  DV_SHADE_LEFT = 4,
  DV_SHADE_RIGHT = 8,
};
Q_DECLARE_FLAGS(DV_SHADE_TYPES, DV_SHADE_TYPE)
}  // namespace DvType
Q_DECLARE_OPERATORS_FOR_FLAGS(DvType::DV_SHADE_TYPES)

// GUI thread only; owned by its Qt parent.
class BASEWIDGETKIT_EXPORT CDvBasicWidget : public QWidget {
  Q_OBJECT
 public:
  // A child widget (no window flags) that shades the edges in `shade`.
  CDvBasicWidget(QWidget* parent, QFlags<DvType::DV_SHADE_TYPE> shade);
  ~CDvBasicWidget() override;

  // The edges this widget shades.
  QFlags<DvType::DV_SHADE_TYPE> shadeFlags() const { return m_shade; }

 protected:
  // Draws the shade lines, in the order top, right, bottom, left, each with a
  // short gray-to-dark gradient across the line; one path collects the edges
  // and is redrawn after each, so earlier edges take the later gradients.
  // A subclass calls it from its own painting.
  void paintEvent(QPaintEvent* event) override;

 private:
  QFlags<DvType::DV_SHADE_TYPE> m_shade;
  int m_bottomInset = 1;
};
