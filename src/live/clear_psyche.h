// `live clear-psyche [SELF_ID]`: clears a psyche's runtime state, so that
// the agent's next start begins a fresh psyche session instead of resuming
// the last one.
//
// It removes the psyche's wrapper-state.json (the Claude session a wrapper
// resumes, and its generation) and the wrapper's pid file, and takes the
// psyche's perch down softly (its ready file and markers go; its record
// and spool stay). It never touches the tracked store (the agent's stored
// context, memory format and session log), the status file, or the
// undelivered messages in the psyche's spool, which the next psyche reads.
//
// It refuses while the agent's psyche wrapper runs: a running wrapper
// writes its state back, so clearing under it would clear nothing.
#pragma once

#include "cli/commands.h"

namespace live::clear_psyche {

/// Runs the command. SELF_ID defaults to the session's own live agent.
/// Prints one line naming what it removed (or that there was nothing to
/// remove), exit 0; one line on standard error and exit 1 for an invalid or
/// unresolvable id, a running wrapper, or a file that could not be removed.
int run_clear_psyche(const cli::LiveCommands::ClearPsyche& args);

}  // namespace live::clear_psyche
