#include "kiv/hook_subagent.h"

#include <cstdio>

namespace kiv::hook_subagent {

namespace {

// Claude Code writes the whole hook input; taking it to the end keeps the
// writer from meeting a closed pipe. Nothing in it is needed.
void drain_stdin() {
  char buf[65536];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

}  // namespace

int run_hook_subagent_start(const cli::Commands::HookSubagentStart& /*args*/) {
  drain_stdin();
  return 0;
}

int run_hook_subagent_stop(const cli::Commands::HookSubagentStop& /*args*/) {
  drain_stdin();
  return 0;
}

}  // namespace kiv::hook_subagent
