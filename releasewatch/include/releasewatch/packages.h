// Packages: the installer files that the updater (an app or the desktop) and
// the release watcher's self-update (a new updater) fetch from the file
// service and run. A package is any executable file, an ELF program or a
// "#!" script; it installs itself when started in its own folder.
//
// The protocol carries no hash or signature, so a package cannot be
// verified: callers run one only right after a transfer that ended with 0,
// from the path they chose themselves.
//
// Threads: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "releasewatch_export.h"

namespace release_watch {

// The name of a transfer result code ("FTP_ERROR_REMOTE_FILE_NOT_EXIST" for
// 10, ...); null for the codes without a name here (0, the engine's own 1
// to 9 and 31, 201, any other).
RELEASEWATCH_EXPORT const char* transferErrorName(int code);

// Logs the name of a transfer result code at error level; nothing for a
// code without a name.
RELEASEWATCH_EXPORT void logTransferError(int code);

// Starts the package at path: makes it executable for its owner and starts
// it with the argument vector [path] in its own folder, through no shell,
// with the caller's environment and standard input from /dev/null. Returns
// the process id (the caller reaps it), or -1 with *error set to the errno
// value when it could not be started (not a file, no program, ENOEXEC for a
// file that is neither an ELF program nor a "#!" script).
RELEASEWATCH_EXPORT pid_t startPackage(const std::string& path, int* error = nullptr);

}  // namespace release_watch
