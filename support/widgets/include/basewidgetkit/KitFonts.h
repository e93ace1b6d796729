// Fonts of the platform's windows on Linux.
#pragma once

#include <QFont>

#include "BaseWidgetKit_export.h"

namespace basewidgetkit {

// The Windows UI font families the platform's windows name ("Microsoft
// YaHei", "SimSun"...) are not on Linux: maps each, once per process, to the
// CJK fonts of the system (Noto Sans CJK SC first), so Chinese and Latin
// texts are drawn in one matching face. Any thread; idempotent.
BASEWIDGETKIT_EXPORT void installCjkFontSubstitutes();

// A font of `family` and `pointSize` with `weight` (QFont::Weight), after
// installCjkFontSubstitutes().
BASEWIDGETKIT_EXPORT QFont uiFont(const QString& family, int pointSize, int weight);

}  // namespace basewidgetkit
