// The tervik executable. The command-line grammar and runner arrive in cli/;
// until then the program knows its version only.
#include <cstdio>
#include <cstring>

#include "build_config.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tervik %s\n", tervik::build::VERSION);
    return 0;
  }
  std::fprintf(stderr, "tervik %s: no commands are available in this build yet\n", tervik::build::VERSION);
  return 2;
}
