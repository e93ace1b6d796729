/*
 * Keeps one HttpTransfers engine for the whole program and passes the rows' commands to it.
 * addDownload prepares a transfer, gives it a row in the download list and hands it to the engine.
 * When the application ends, a post routine drops the engine; from then on every command does
 * nothing and addDownload answers false.
 */
#include "downloads/DownloadManager.h"

#include <QCoreApplication>
#include <QUrl>

#include "core/DeskTrace.h"
#include "downloads/DownloadWgt.h"
#include "dvcommon/GuiThread.h"
#include "dvcommon/LocalCodePage.h"

namespace desk {
namespace {

// The address for a trace record: no user part and no query, which may
// carry what the page put there for the server alone.
QByteArray traceable(const QString& url) {
  return QUrl(url)
      .toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
      .toUtf8();
}

}  // namespace

DownloadManager& DownloadManager::instance() {
  // Made once and never deleted; only its engine ends, through the routine that qAddPostRoutine
  // runs when the application object is destroyed.
  static DownloadManager* manager = [] {
    auto* made = new DownloadManager;
    // The worker must not outlive the application whose rows it reports to.
    qAddPostRoutine(&DownloadManager::endWithApplication);
    return made;
  }();
  return *manager;
}

DownloadManager::DownloadManager()
    : m_transfers(new HttpTransfers(true, [](const std::string& url, const std::string& line) {
        // Each line that the engine reports for a download is traced with the address cut down by
        // traceable.
        KM_TRACE("[Info] Download of %s: %s", traceable(QString::fromStdString(url)).constData(),
                 line.c_str());
      })) {}

void DownloadManager::endWithApplication() { instance().m_transfers.reset(); }

bool DownloadManager::addDownload(const QString& url, const QString& path) {
  DV_ASSERT_GUI_THREAD();
  if (!m_transfers || !m_transfers->usable()) return false;
  HeadResult head;
  PreparedTransfer prepared =
      m_transfers->prepare(url.toUtf8().toStdString(), dvcommon::toLocalString(path), &head);
  if (!prepared) {
    KM_TRACE("[Out] No download of %s: %s", traceable(url).constData(), head.error.c_str());
    return false;
  }
  // The row takes the raw pointer before prepared is moved into the engine, which then reports
  // progress and the end to that row.
  DownloadLabel* row = DownloadWgt::instance().addLabel(path, head.size, prepared.get());
  m_transfers->start(std::move(prepared), row);
  KM_TRACE("[In] Download of %s into %s", traceable(url).constData(), path.toUtf8().constData());
  return true;
}

void DownloadManager::pause(Transfer* transfer) {
  DV_ASSERT_GUI_THREAD();
  if (m_transfers) m_transfers->pause(transfer);
}

void DownloadManager::resume(Transfer* transfer) {
  DV_ASSERT_GUI_THREAD();
  if (m_transfers) m_transfers->resume(transfer);
}

void DownloadManager::cancel(Transfer* transfer) {
  DV_ASSERT_GUI_THREAD();
  if (m_transfers) m_transfers->cancel(transfer);
}

}  // namespace desk
