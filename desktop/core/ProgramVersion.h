// The desktop program's own four-part version ("1.2.0.37"), as the about
// dialog shows it: the build's file-version stamp of the program file; empty
// when the file carries none.
#pragma once

#include <QString>

namespace desk {

QString programVersion();

}  // namespace desk
