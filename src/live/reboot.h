// `reboot [ID]`: restarts an agent. A live agent is revived (`live revive`:
// stopped, psyche wrapper included, and started again) with the period its
// running wrapper was started with, or the default period when none runs.
// Any other perch is served by a poll that its own session runs, which no
// command can restart for it: the answer names `kiv stop` and a new poll.
#pragma once

#include "cli/commands.h"
#include "live/start.h"

namespace live::reboot {

/// Runs the command. ID defaults to the session's own perch, of any kind.
/// Exit status: the revive's for a live agent; 1 with one line on standard
/// error for an invalid or unresolvable id, an unknown perch, or a perch
/// that is not a live agent's.
int run_reboot(const cli::Commands::Reboot& args, start::WrapperLogPath wrapper_log);

}  // namespace live::reboot
