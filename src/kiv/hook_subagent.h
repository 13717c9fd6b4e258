// The `hook-subagent-start` and `hook-subagent-stop` commands: Claude Code's
// SubagentStart and SubagentStop hooks. They take their input and say
// nothing. Showing the session's pending messages to a subagent would mark
// them delivered while the Self never saw them, so these hooks leave the
// spool alone.
#pragma once

#include "cli/commands.h"

namespace kiv::hook_subagent {

/// Reads standard input to its end once and prints nothing. Returns 0.
int run_hook_subagent_start(const cli::Commands::HookSubagentStart& args);

/// Reads standard input to its end once and prints nothing. Returns 0.
int run_hook_subagent_stop(const cli::Commands::HookSubagentStop& args);

}  // namespace kiv::hook_subagent
