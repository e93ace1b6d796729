// A child for the ChildProcess tests; what it does is its first argument.
//   args            prints each further argument on a line of its own
//   flood N         writes N lines to standard error, then "done" to output
//   echo            copies input lines to output until the input ends
//   tagged          writes "noise", "PORT 4321" and a last line without newline
//   exit N          exits with N
//   stubborn        ignores SIGTERM and sleeps; after a minute it ends itself
//                   (SIGALRM), so that an end that never kills it shows
//                   late and with that signal instead of holding the test
//   cwd             prints its working folder and $ONLY
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  } else if (mode == "flood" && argc > 2) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) std::fprintf(stderr, "line %d of a long flood of lines\n", i);
    std::printf("done\n");
  } else if (mode == "echo") {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "got " << line << std::endl;
  } else if (mode == "tagged") {
    std::printf("noise\nPORT 4321\nlast");
  } else if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  } else if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(60);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  } else if (mode == "cwd") {
    char buf[4096];
    if (::getcwd(buf, sizeof(buf))) std::printf("%s\n", buf);
    const char* only = std::getenv("ONLY");
    std::printf("%s\n", only ? only : "(unset)");
  } else {
    return 100;
  }
  return 0;
}
