// The `stop` command: takes a perch, or every perch, down. For each perch it
// first ends the process that serves it (see perch_process.h: asked to end,
// forced only after a grace period, and only while it runs kiv), then stops
// the perch softly: its "ready" file and other up-markers go, while its
// directory, record and spool stay, so it can come up again under its id.
//
// `stop --all` stops every perch that is up (a "ready" file, or a running kiv
// process in its record) except psyche perches, whose wrappers belong to
// live agents; a psyche perch named as ID is stopped as well. Each stopped
// perch gets one line on standard output.
#pragma once

#include <optional>
#include <string>

#include "cli/commands.h"

namespace kiv::stop {

/// Takes perch `id` (a valid id whose directory exists) down as `stop` does
/// and prints its line; false, with a line on standard error, when its
/// ready file could not be removed, so the perch is still up.
bool stop_perch(const std::string& id);

/// Why perch `id`'s ready file still stands after a stop removed it:
/// "<file>: <cause> (os error N)", from one more try at removing it;
/// nothing when it is gone.
std::optional<std::string> ready_file_remains(const std::string& id);

/// Runs `stop`. Returns the process exit status: 0 when done, 1 for a
/// malformed or unknown ID, 2 when neither ID nor --all is given.
int run_stop(const cli::Commands::Stop& args);

}  // namespace kiv::stop
