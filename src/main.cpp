// Entry point: hands the command line to the dispatcher and turns the fatal
// stops of the foundation into exit status 1.
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/fatal.h"

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
      std::puts("kiv 1.10.20");
      return 0;
    }
    std::fputs("Usage: kiv <COMMAND>\n", stderr);
    return 2;
  } catch (const common::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
