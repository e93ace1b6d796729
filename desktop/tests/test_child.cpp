// A program that tests start below the desktop's code, copied under the
// names they need ("update", "Update", "tool"):
//   desk_test_child                 sleeps until ended (60 s at most)
//   desk_test_child exit            ends at once
//   desk_test_child spawn <program> starts <program> as its own child, then sleeps
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "exit") == 0) return 0;
  if (argc > 2 && std::strcmp(argv[1], "spawn") == 0) {
    pid_t pid = 0;
    char* childArgv[] = {argv[2], nullptr};
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, childArgv, environ) != 0) return 2;
  }
  for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);
  return 0;
}
