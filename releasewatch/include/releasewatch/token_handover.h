// The hub login token on its way from the release watcher to the updater,
// apart from the updater's command line, which every local user can read:
// the release watcher writes the token into a pipe, closes the writing end,
// and starts the updater with the reading end as its only inheritance and
// its number in kTokenFdVariable (command_line.h); word 3 of the command line
// holds kTokenPlaceholder.
//
// Threads: takeHandedOverToken changes the process's environment; call it at
// the start of main, before any thread runs.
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

}  // namespace release_watch
