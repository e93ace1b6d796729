// The command line the desktop benchmarks share: `--quick` for the short
// run CI makes, and `--<name> N` for each count the benchmark takes.
// Header only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace bench {

// One count: its flag without the dashes, where it goes, and its value in
// a --quick run (left as it is when quick is 0).
struct CountArg {
  const char* name;
  int* value;
  int quick;
};

// Reads argv into the counts (each at least 1). On anything else prints the
// usage of program and returns false.
inline bool ParseCountArgs(int argc, char** argv, const char* program,
                           std::initializer_list<CountArg> counts) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      for (const CountArg& c : counts)
        if (c.quick > 0) *c.value = c.quick;
      continue;
    }
    const CountArg* match = nullptr;
    for (const CountArg& c : counts)
      if (argv[i][0] == '-' && argv[i][1] == '-' && std::strcmp(argv[i] + 2, c.name) == 0)
        match = &c;
    if (match && i + 1 < argc) {
      *match->value = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    std::string usage = std::string("usage: ") + program + " [--quick]";
    for (const CountArg& c : counts) usage += std::string(" [--") + c.name + " N]";
    std::fprintf(stderr, "%s\n", usage.c_str());
    return false;
  }
  return true;
}

}  // namespace bench
