// The `setup` command: brings a perch up without a running poll. It writes
// the perch directory, its record and its `ready` file; it binds no
// listener (a listener that ended with the command would only unregister
// itself again), so until `poll` runs, messages for the perch wait in its
// spool.
#pragma once

#include "cli/commands.h"

namespace kiv::setup {

/// Sets up the perch of the command's id and mode. Returns the process exit
/// status.
int run_setup(const cli::Commands::Setup& args);

}  // namespace kiv::setup
