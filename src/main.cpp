// Entry point: hands the command line to the dispatcher and turns the fatal
// stops of the foundation into exit status 1.
#include <cstdio>

#include "cli/dispatch.h"
#include "common/fatal.h"

int main(int argc, char** argv) {
  try {
    return cli::run(argc, argv);
  } catch (const common::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
