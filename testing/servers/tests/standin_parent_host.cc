// A program that starts a stand-in through the kit and then ends without
// stopping it, for the test of a stand-in's end with its parent. It reads
// commands from its standard input and answers on its standard error, where
// the stand-in's own lines go too:
//
//   start            starts a stand-in (probe) on this thread; answers
//                    "@ standin <pid> <address>"
//   start-on-thread  the same from a thread of its own, which has ended by
//                    the time of the answer
//   abort            aborts the program, as a sanitizer's halt does
//
// A test ends it by SIGKILL too. Its stand-ins are never stopped: the
// program keeps them for the rest of its life.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "standin/process.h"

int main() {
  std::vector<std::unique_ptr<standin::StandinProcess>> kept;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "start" || command == "start-on-thread") {
      std::unique_ptr<standin::StandinProcess> standin(new standin::StandinProcess({"probe"}));
      bool started = false;
      if (command == "start") {
        started = standin->Start();
      } else {
        std::thread starter([&] { started = standin->Start(); });
        starter.join();
      }
      if (!started) {
        std::cerr << "@ failed to start a stand-in" << std::endl;
        return 1;
      }
      // One write: the stand-in's own lines go to the same stream.
      const std::string line =
          "@ standin " + std::to_string(standin->pid()) + " " + standin->address() + "\n";
      std::cerr << line << std::flush;
      kept.push_back(std::move(standin));
    } else if (command == "abort") {
      std::abort();
    }
  }
  // The end of input: the test is done with the program, which now stops
  // its stand-ins as any kit user does.
  return 0;
}
