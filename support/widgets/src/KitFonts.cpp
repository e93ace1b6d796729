/*
 * Supplies the kit's fonts. installCjkFontSubstitutes maps the Windows UI font families to the
 * system's CJK fonts exactly once. uiFont calls it first, so any font it builds resolves through
 * those substitutes.
 */
#include "basewidgetkit/KitFonts.h"

#include <QStringList>

#include <mutex>

namespace basewidgetkit {

void installCjkFontSubstitutes() {
  static std::once_flag once;
  // std::call_once lets concurrent first callers run the lambda only once.
  std::call_once(once, [] {
    const QStringList cjk{"Noto Sans CJK SC", "Noto Sans CJK TC", "Noto Sans CJK JP",
                          "WenQuanYi Micro Hei", "Droid Sans Fallback"};
    for (const char* family : {"Microsoft YaHei", "微软雅黑", "SimSun", "宋体", "SimHei", "黑体"})
      QFont::insertSubstitutions(QString::fromUtf8(family), cjk);
  });
}

QFont uiFont(const QString& family, int pointSize, int weight) {
  installCjkFontSubstitutes();
  QFont font(family, pointSize, weight, false);
  return font;
}

}  // namespace basewidgetkit
