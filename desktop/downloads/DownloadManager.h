// DownloadManager: the desktop's one HTTP download manager. The web pages
// hand it the files that the user saves; it asks the server for the size,
// opens the target, puts a row into the download list and hands the
// transfer to its engine (HttpTransfers), whose worker thread fetches it and
// reports progress to the row.
//
// Threads: GUI thread. The engine's worker ends when the application ends.
#pragma once

#include <QString>

#include <memory>

#include "downloads/HttpTransfers.h"

namespace desk {

class DownloadManager {
 public:
  // The one manager, made on the first call (after the application exists).
  static DownloadManager& instance();

  // Starts the download of url into the file at path (both as the user sees
  // them): the HEAD request runs here and is waited for. True when a row was
  // added; false, with nothing added and a trace record of the reason, when
  // the address is not http or https or the HEAD request failed.
  bool addDownload(const QString& url, const QString& path);

  // Commands from the rows' buttons, applied at the worker's next pass. A
  // resume continues at the end of what the file holds.
  void pause(Transfer* transfer);
  void resume(Transfer* transfer);
  // The transfer's row gets no progress after this call.
  void cancel(Transfer* transfer);

  // The engine; null once the application has ended.
  HttpTransfers* transfers() const { return m_transfers.get(); }

 private:
  DownloadManager();
  static void endWithApplication();

  std::unique_ptr<HttpTransfers> m_transfers;
};

}  // namespace desk
