// The `setup` command: brings a perch up without a running poll. It writes
// the perch directory, its record and its `ready` file; it binds no
// listener (a listener that ended with the command would only unregister
// itself again), so until `poll` runs, messages for the perch wait in its
// spool.
#pragma once

#include <string>

namespace kiv::setup {

/// Sets up perch `id` with `mode`. Returns the process exit status.
int run_setup(const std::string& id, const std::string& mode);

}  // namespace kiv::setup
