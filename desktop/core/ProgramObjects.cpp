/*
 * Holds the program folder and the quit flag that the functions below set and read.
 */
#include "core/ProgramObjects.h"

#include <QCoreApplication>

#include <atomic>

namespace desk {
namespace {
std::string& folderValue() {
  static std::string folder;
  return folder;
}
std::atomic<bool> g_quitRequested{false};
}  // namespace

const std::string& programFolder() { return folderValue(); }

void setProgramFolder(const std::string& folder) { folderValue() = folder; }

std::string appProgramPath(const std::string& path) {
  // "bin/app" becomes programFolder() + "bin/app"; "ab" and "/usr/x" are returned as given.
  if (path.size() > 2 && path[0] != '/') return programFolder() + path;
  return path;
}

void requestQuit() {
  // The flag is set first, so quitRequested() is true even with no application object, or before
  // its loop runs the queued quit.
  g_quitRequested.store(true);
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

bool quitRequested() { return g_quitRequested.load(); }

}  // namespace desk
