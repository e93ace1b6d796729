// Which progress call of a task is its final one, for a layer above the
// engine whose progress form carries no bytes (ferryclient_data): the final
// call of a task that succeeded while it left existing files alone
// (skipOnExist) shows the percent of the bytes it wrote, below 100, as a
// running call would. Not part of the engine's interface.
#pragma once

#include "ferryclient_export.h"

namespace ferryclient {

// True while the calling thread runs a task's final progress call (inside
// the callback, on the engine's callback thread); false anywhere else.
FERRYCLIENT_EXPORT bool InFinalProgressCall();

}  // namespace ferryclient
