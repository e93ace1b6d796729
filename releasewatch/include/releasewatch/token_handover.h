// What the release watcher hands to the updater apart from its command line,
// as inherited descriptors named in the environment (command_line.h):
//   - the hub login token, which every local user could read on the command
//     line: the release watcher writes it into a pipe, closes the writing
//     end, and passes the reading end, its number in kTokenFdVariable; word 3
//     of the command line holds kTokenPlaceholder;
//   - in mode download, the rate service's socket, bound and listening on
//     127.0.0.1 at the port of word 7, its number in kRateFdVariable: the port
//     is the release watcher's from its choice on, so no other program can
//     take it and answer its polls.
// Every other descriptor of the release watcher is close-on-exec.
//
// Threads: the take functions change the process's environment; call them
// at the start of main, before any thread runs.
#pragma once

#include <optional>
#include <string>

#include "releasewatch_export.h"

namespace release_watch {

// In the updater, once, before it starts any other program. Without a
// hand-over (kTokenFdVariable unset) nothing: the token is word 3 of the
// command line. With one: reads the token from the descriptor, closes it and
// removes the variable, so that the packages the updater runs inherit
// neither, and returns the token; the empty text when the descriptor is not
// a pipe or cannot be read (the mode then finds its token missing).
RELEASEWATCH_EXPORT std::optional<std::string> takeHandedOverToken();

// In the updater, once, before it starts any other program. Without a
// hand-over (kRateFdVariable unset) nothing: the rate service listens on
// word 7 itself. With one: removes the variable and returns the descriptor,
// made close-on-exec at once so that the packages the updater runs do not
// inherit it; -1 when the variable names no open descriptor above standard
// error. Whether it is a listening socket is for the rate server to judge
// (pbrpc::RpcServer::StartOnListeningSocket).
RELEASEWATCH_EXPORT std::optional<int> takeHandedOverRateSocket();

}  // namespace release_watch
