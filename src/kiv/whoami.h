// The `whoami` command: which up perch belongs to the calling session. An
// agent runs it through its shell tool, so the session is known by
// KIV_SESSION_ID when the session-start hook exported it, and otherwise by
// the Claude process above the shell.
#pragma once

#include "cli/commands.h"

namespace kiv::whoami {

/// Prints the perch id and a line feed (exit 0), or says on standard error
/// that no perch was found (exit 1).
int run_whoami(const cli::Commands::Whoami& args);

}  // namespace kiv::whoami
