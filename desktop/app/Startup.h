// The desktop program's start and end (main calls desktopMain): one instance
// per user, the program folder, the application object with the local code
// page, the main window, the command-line sign-on, the single-instance mark,
// the event loop, and the end of the program-wide objects before main
// returns. The quit request (requestQuit) is core/ProgramObjects.h's.
#pragma once

#include <QString>

#include <optional>

namespace desk {

struct CommandLineSignOn {
  QString user;
  QString token;  // empty when the command line has no second argument
};

// Argument 1 as the user name and argument 2 as the hub login token, read
// through the local code page; none when no argument follows the program.
std::optional<CommandLineSignOn> commandLineSignOn(int argc, char** argv);

// The program: 0 after a normal run, -1 when an earlier instance was found
// and brought forward, 1 when config.db cannot be opened (by this user, or
// now).
int desktopMain(int argc, char** argv);

}  // namespace desk
