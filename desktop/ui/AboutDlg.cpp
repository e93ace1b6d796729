/*
 * Supplies and paints the about dialog's text: lines() builds four strings, and paintEvent draws
 * them in grey at fixed fractions of the widget's height. AboutDlg places this widget under its
 * plain frameless title.
 */
#include "ui/AboutDlg.h"

#include <QPainter>

#include "core/ProgramVersion.h"

namespace desk {

QStringList AboutConWgt::lines() {
  return {QStringLiteral("软件版本：%1").arg(programVersion()),
          QStringLiteral("产品网站：www.kelmora.example"),
          QStringLiteral("服务邮箱：support@kelmora.example"),
          QStringLiteral("Kelmora 摄影测量数据云桌面，版权所有，保留一切权利。")};
}

void AboutConWgt::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QColor(150, 150, 150, 255));
  const int w = width();
  // The height is split into 15 line heights; at 300 pixels each is 20, so the rows start at 40,
  // 80, 120 and 200.
  const float lineHeight = static_cast<float>(height() / 15.0);
  // The version line and the contact lines at 2, 4, 6 and 10 line heights.
  static const int kRows[] = {2, 4, 6, 10};
  const QStringList texts = lines();
  for (int i = 0; i < 4; ++i) {
    painter.drawText(
        QRect(50, static_cast<int>(kRows[i] * lineHeight), w, static_cast<int>(lineHeight)),
        Qt::AlignVCenter, texts[i]);
  }
}

AboutDlg::AboutDlg(QWidget* parent) : FramelessDlg(parent), m_content(new AboutConWgt(this)) {
  setContentWidget(m_content);
}

}  // namespace desk
