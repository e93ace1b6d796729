// The look that the host gives the sign-on windows: the skin of the title
// band, the title-bar icon and the background of the titled message dialog.
// The sign-on manager stores them here when the host sets them up; the kit's
// windows read them each time they are built or painted.
#pragma once

#include <QString>

#include "SignonMgr_export.h"

namespace signonkit {

struct KitLook {
  QString skin;             // picture drawn in a frameless dialog's title band
  QString logIcon;          // picture of a frameless dialog's title-bar icon
  QString backGroundImage;  // picture painted over the titled message dialog
};

// Replace the look. GUI thread only; an empty or missing path draws nothing.
SIGNONMGR_EXPORT void setKitLook(const KitLook& look);
// The look now (all paths empty until set). GUI thread only.
SIGNONMGR_EXPORT KitLook kitLook();

}  // namespace signonkit
