// The desktop program's own four-part version ("1.2.0.37"), as the about
// dialog shows it.
#pragma once

#include <QString>

namespace desk {

QString programVersion();

}  // namespace desk
