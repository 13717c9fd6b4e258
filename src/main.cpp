// Entry point: settles the home variable, hands the command line to the
// dispatcher and turns the fatal stops of the foundation into exit status 1.
#include <cstdio>

#include "cli/dispatch.h"
#include "common/core/fatal.h"
#include "common/core/hook_road.h"
#include "common/home/kivery.h"

KIV_HOOK_ROAD int main(int argc, char** argv) {
  // Before any other thread, and before anything reads the home.
  common::kivery::settle_home_variable();
  common::kivery::trust_checked_dirs();
  try {
    return cli::run(argc, argv);
  } catch (const common::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
