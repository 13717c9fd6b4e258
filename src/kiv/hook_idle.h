// The `hook-idle` command: Claude Code's Notification hook for the idle
// prompt. When the idle session is a live Self whose psyche runs, it leaves
// the ".more-done" sentinel in the psyche's perch; the psyche wrapper ages
// that file by its creation time and fires an echo commune once it is old
// enough. This module is the sentinel's only writer.
//
// The sentinel is always empty; only its existence and creation time mean
// anything. It is created or truncated in place, never replaced through a
// temporary file and a rename, which would give it a new creation time and
// keep the wrapper's window from ever closing. Neither the hook nor the
// wrapper locks it: concurrent idle notifications all leave the same empty
// file, and the hook never removes it.
//
// Output: none. Exit status: always 0 (no one reads it).
#pragma once

#include <string_view>

#include "cli/commands.h"

namespace kiv::hook_idle {

/// Writes the empty sentinel for `self_id` when KIV_ECHO_COMMUNE is unset or
/// empty, the Self's record reads, is live and names a session, and the
/// psyche's "ready" file exists. Every failed condition and a failed write
/// end the call silently with nothing written; no directory is created, and
/// ids that are not well-formed agent ids (the psyche's included) are
/// refused.
void write_more_done_sentinel(std::string_view self_id);

/// Reads the hook JSON from standard input once, finds the session's perch
/// without writing any record (hook_input::find_session_perch), and writes
/// its sentinel. Returns 0.
int run_hook_idle(const cli::Commands::HookIdle& args);

}  // namespace kiv::hook_idle
