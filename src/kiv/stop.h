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

#include "cli/commands.h"

namespace kiv::stop {

/// Runs `stop`. Returns the process exit status: 0 when done, 1 for a
/// malformed or unknown ID, 2 when neither ID nor --all is given.
int run_stop(const cli::Commands::Stop& args);

}  // namespace kiv::stop
