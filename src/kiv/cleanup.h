// Tidying up after one Claude session: every perch whose record names the
// session is taken down and its serving process ended, except the psyche
// perches of live agents, which outlive the session of their Self. Working
// perches go entirely; the others keep directory, record and spool so they
// can come up again under the same id. `cleanup-session` runs it.
//
// A record belongs to a session when its text holds "session_id":"<id>"
// exactly; every writer of records writes compact JSON, which this relies
// on. No locks: hooks and other commands may see a perch half stopped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"

namespace kiv::cleanup {

/// The icon of the report line.
inline constexpr std::string_view CLEANED_ICON = "\u2716";

/// The text a record of `session_id` holds: "session_id":"<session_id>",
/// the id put in as it is.
std::string match_text(std::string_view session_id);

/// The session to clean: `arg` when given (even empty), else KIV_SESSION_ID
/// when set (even empty), else a fresh generated id that no record holds.
std::string settle_session_id(const std::optional<std::string>& arg);

/// Cleans the perches of the session `settle_session_id(session_id)` names,
/// reporting "CLEANED:<name> (session cleanup)" on standard error for each.
/// An empty session id cleans nothing. A record that holds the session but
/// does not parse is left alone (it may be a psyche's). Never fails: an
/// unreadable kivery or entry, a failed stop or removal pass in silence.
void cleanup(const std::optional<std::string>& session_id);

/// The `cleanup-session` command: cleanup() with its argument. Prints only
/// the report lines; always returns 0.
int run_cleanup_session(const cli::Commands::CleanupSession& args);

}  // namespace kiv::cleanup
