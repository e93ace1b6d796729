// The custom event types of the desktop, posted by worker threads to objects
// of the GUI thread.
#pragma once

#include <QEvent>

namespace desk {

enum DeskEventType : int {
  // The version check has ended (to the service object), or a store
  // loader's data has arrived (to its store view).
  kLoadedEvent = QEvent::User + 1,  // 1001
  // Progress of an HTTP download (to its row of the download list).
  kDownloadProgressEvent = QEvent::User + 2,  // 1002
  // The end of a run of an HTTP download, well or failed (to its row).
  kDownloadEndEvent = QEvent::User + 3,  // 1003
};

}  // namespace desk
