// A program that tests start below the desktop's code, copied under the
// names they need ("update", "Update", "tool", "viewer app"):
//   desk_test_child                 sleeps until ended (60 s at most)
//   desk_test_child exit            ends at once
//   desk_test_child spawn <program> starts <program> as its own child, then sleeps
// With DESK_RECORD_FILE set it first writes its working folder and then each
// of its arguments (argv[0] included) on a line of that file.
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (const char* record = std::getenv("DESK_RECORD_FILE")) {
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    const std::string part = std::string(record) + ".part";
    if (std::FILE* file = std::fopen(part.c_str(), "w")) {
      std::fprintf(file, "%s\n", cwd);
      for (int i = 0; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
      std::fclose(file);
      std::rename(part.c_str(), record);
    }
  }
  if (argc > 1 && std::strcmp(argv[1], "exit") == 0) return 0;
  if (argc > 2 && std::strcmp(argv[1], "spawn") == 0) {
    pid_t pid = 0;
    char* childArgv[] = {argv[2], nullptr};
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, childArgv, environ) != 0) return 2;
  }
  for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);
  return 0;
}
