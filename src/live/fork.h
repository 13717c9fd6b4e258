// Forking a live agent: `live fork <SRC> <NEW_ID> [--period <PERIOD>]` gives
// a new agent id a copy of an existing agent's stored state (its
// live_context.md and, when it has one, its memformat.xml in the tracked
// store), commits the copy on the new agent's branch, and starts the new
// agent. Nothing of the source's perch, status, session log or logs is
// copied, and the source is never changed.
//
// The copy is made under the new agent's context lock (context.h), so a
// context save of the new id never interleaves with it; the start comes
// after the lock is released.
#pragma once

#include <string_view>

#include "cli/commands.h"
#include "common/core/result.h"
#include "live/start.h"

namespace live::fork {

/// The refusals of fork_files_only that need no store: the two ids and a
/// new id that has a perch, with the same texts. Writes nothing.
common::Status check_fork(std::string_view src, std::string_view new_id);

/// Copies and commits the source's files for the new id. Errors, one line
/// each: "INVALID_SRC:<src> (<reason>)", "INVALID_NEW_ID:<new> (<reason>)",
/// "INVALID_FORK:<src> src and new_id must differ", "COLLISION:<new> already
/// has a perch (use a different new_id)", "NO_CONTEXT:<src> (no
/// agents/<src>/live_context.md — nothing to fork)", "COPY_FAILED:<from> ->
/// <to> (<reason>)", and "LOCK_FAILED:<new> (<reason>)" when the new id's
/// context lock cannot be taken. A failed memformat copy or commit only
/// warns on standard error.
common::Status fork_files_only(std::string_view src, std::string_view new_id);

/// `live fork`: check_fork and every check of the start it will make
/// (start::preflight), then fork_files_only, then the start of the new id in
/// this process with the fork's period. A refusal copies nothing: exit 1
/// with the error on standard error (2 for a period the start refuses);
/// otherwise the start's status.
int run_fork(const cli::LiveCommands::Fork& args, start::WrapperLogPath wrapper_log);

}  // namespace live::fork
