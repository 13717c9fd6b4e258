// Session resume: telling the agent of a starting Claude Code session which
// perches it already owns, so it goes on under the same id instead of
// setting up a new perch, and giving a live agent's Self its psyche's
// stored context back. Used by the `session-resume` command, as the last
// step of the session-start hook, and (inject_reorientation) for a session
// that was cleared or compacted.
//
// A perch belongs to the session through the `parent_pid` of its record
// alone (the Claude Code process above this one); a record without one
// belongs to every session. The `session-resume` command prints the blocks
// as plain text, which Claude Code adds to the session's context; the
// session-start hook takes them as text and hands them over inside its one
// output line. Nothing is written to standard error and nothing here fails.
//
// Shared files: the perch records (read only; written whole by their
// owners), the project's agent-id list ".claude/LIVE_AGENT_IDS.json", bumped
// for every live perch (read, changed and renamed over whole, no lock), and
// the session cache's ".resume", the last scan's perches (its form and the
// rule it is kept under: common/session/session_cache.h).
//
// The psyche's context comes from the live layer above this module; the
// command line hands its download in as a PsycheDownload.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/session/session_perch.h"

namespace kiv::resume {

/// The psyche-download text of a Self, ready to show; nothing when the agent
/// has no stored context. An empty function stands for "nothing".
using PsycheDownload = std::function<std::optional<std::string>(std::string_view self_id)>;

/// The active-perch block of `id`: the live text (the Self and its psyche)
/// or the listener text; ends in a line feed.
std::string active_perch_block(std::string_view id, bool is_live);

/// The psyche-context block of `id` around `context`, trimmed of trailing
/// whitespace, the closing tag right after its last character.
std::string psyche_context_block(std::string_view id, std::string_view context);

/// The warning for a live perch of `id` that has no poll listener.
std::string orphan_warning(std::string_view id);

/// The <driftmoor-reorientation> block for a cleared or compacted session
/// whose perch is `id`: the reset, then the active-perch text, and for a
/// live perch the psyche's context when `psyche_context` is given.
std::string reorientation_block(std::string_view id, bool is_live,
                                const std::optional<std::string>& psyche_context);

/// True when the record of `id`, read afresh, holds a numeric pid naming a
/// running process.
bool is_listener_alive(std::string_view id);

/// For every perch of the session, in listing order: records a re-attach
/// of a live perch in the agent-id list, prints its active-perch block, the
/// psyche's context and, for a live perch without a listener, the orphan
/// warning. Prints nothing when the kivery cannot be listed.
void inject_active_perch_context(const PsycheDownload& download = {});

/// What inject_active_perch_context prints, with the same effects on the
/// agent-id list; the empty text when no perch belongs to the session.
/// `kept` is the scan of the hook this runs in, when it has one.
std::string active_perch_context(const PsycheDownload& download = {},
                                 const common::session_perch::KeptScan* kept = nullptr);

/// The resume step of the session-start hook, over the input it read: the
/// text of active_perch_context, which the hook hands over together with
/// its other blocks.
std::string run_with_input(std::string_view input, const PsycheDownload& download = {},
                           const common::session_perch::KeptScan* kept = nullptr);

/// Prints the re-orientation block of `id` as one SessionStart output line.
void inject_reorientation(std::string_view id, bool is_live, const PsycheDownload& download = {});

/// The `session-resume` command: reads the hook input from standard input
/// when it is not a terminal and runs the resume step. Returns 0.
int run(const cli::Commands::SessionResume& args, const PsycheDownload& download = {});

}  // namespace kiv::resume
