// The psyche download: the one text a Self reads when it takes up its work.
// Blocks, in order, with nothing between them but the line feeds shown:
//
//   <memformat>\n{memformat.xml}</memformat>\n\n         when memformat.xml reads
//   <psyche-stamp{attrs}/>\n                              when the context has a head block
//   <current{attrs} commits_since="N" commits_unpulled="M"/>\n     always
//   {DRIFT_DIRECTIVE}                                     when the project drifted, unsuppressed
//   {context without its head block}                      when live_context.md reads
//   {pending sections}                                    when drops were folded in
//
// Everything is read afresh at each call. The download consumes the pending
// drops of the current directory (pending.h), so it writes the context too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace live::context {

/// Asked of the Self when its project has moved on since the saved context.
/// 12 lines, each ending in a line feed; nothing is filled in.
/// In the Self's perch directory: the stamp and commit counts of the last
/// download, with the repository files that gave them (common/tracked/
/// kept_counts.h), so a start in an unmoved repository runs no git.
inline constexpr std::string_view KEPT_COUNTS_FILE = "repo-counts.json";

inline constexpr std::string_view DRIFT_DIRECTIVE =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT be "
    "offered.\n"
    "-->\n";
static_assert(DRIFT_DIRECTIVE.size() == 472);

/// The download text of `self_id`; nothing when only the current-stamp
/// line would be in it (no memory format, no context, no pending section)
/// and for an id that is not a valid agent id (then nothing is touched).
std::optional<std::string> download_payload(std::string_view self_id);

/// download_payload with the legacy pulse log and all after it cut off
/// (strip_pulse_log), for the text shown at a session's re-attach.
std::optional<std::string> download_payload_for_injection(std::string_view self_id);

/// "NO-CONTEXT:<id> (no stored context)"
std::string no_context_token(std::string_view self_id);

}  // namespace live::context
