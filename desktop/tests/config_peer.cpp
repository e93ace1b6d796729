// Another process on a config.db, as a second desktop on the same work
// folder or a tool would be, driven by command lines on standard input; each
// answer is one line on standard output that starts with "@ ":
//   lock <exclusive|immediate> <path>   begins that transaction on the file
//                                       and holds it: "@ locked"
//   release                             commits it: "@ released"
//   hold <exclusive|immediate> <ms> <path>
//                                       as lock, then releases by itself
//                                       after ms: "@ locked", "@ released"
//   writes <ms> <path>                  for ms, writes a setting of its own
//                                       ("peerwrite") again and again, each
//                                       write a transaction, with a pause of
//                                       2 ms after each: "@ written <count>"
//   open <path>                         opens the file as the desktop does
//                                       (LocalConfigDb) and asks it for the
//                                       hub's host: "@ opened <refused> <ok>
//                                       <host>", the first two 0 or 1
// A command that fails answers "@ failed <what>".
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "settings/LocalConfigDb.h"

namespace {

void answer(const std::string& line) { std::cout << "@ " << line << std::endl; }

// The rest of a command line after its leading words.
std::string rest(std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  return text;
}

bool exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (!ok) answer("failed " + sql + ": " + (error ? error : "?"));
  sqlite3_free(error);
  return ok;
}

}  // namespace

int main() {
  sqlite3* held = nullptr;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "lock" || command == "hold") {
      std::string mode;
      int ms = 0;
      in >> mode;
      if (command == "hold") in >> ms;
      const std::string path = rest(in);
      if (held || sqlite3_open(path.c_str(), &held) != SQLITE_OK) {
        answer("failed open " + path);
        continue;
      }
      if (!exec(held, "begin " + mode)) continue;
      answer("locked");
      if (command == "lock") continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (command == "writes") {
      int ms = 0;
      in >> ms;
      const std::string path = rest(in);
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      sqlite3_busy_timeout(db, 120 * 1000);
      int count = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      bool ok = true;
      while (ok && std::chrono::steady_clock::now() < until) {
        ok = exec(db, "begin immediate; insert or replace into configtable values('peerwrite', '" +
                          std::to_string(count) + "'); commit;");
        count += ok ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      sqlite3_close(db);
      if (ok) answer("written " + std::to_string(count));
      continue;
    } else if (command == "open") {
      desk::LocalConfigDb db(rest(in));
      bool ok = false;
      const std::string host = db.serverHost(&ok);
      answer(std::string("opened ") + (db.refusal() ? "1 " : "0 ") + (ok ? "1 " : "0 ") + host);
      continue;
    } else if (command != "release") {
      answer("failed unknown command " + command);
      continue;
    }
    // release, and the end of hold
    if (!held) {
      answer("failed nothing held");
      continue;
    }
    const bool ok = exec(held, "commit");
    sqlite3_close(held);
    held = nullptr;
    if (ok) answer("released");
  }
  sqlite3_close(held);
  return 0;
}
