// MenuView: the left column of a store page (200 px wide), showing the
// scene's menu entries over the menu band; the wheel moves it by 80 px.
//
// Threads: GUI thread only.
#pragma once

#include <QGraphicsView>
#include <QPixmap>

namespace desk {

class MainScene;

class MenuView : public QGraphicsView {
  Q_OBJECT
 public:
  static constexpr int kWheelStep = 80;

  explicit MenuView(MainScene* scene);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void drawBackground(QPainter* painter, const QRectF& rect) override;

 private:
  QPixmap m_band;  // ":/Resources/leftbar.png"
};

}  // namespace desk
