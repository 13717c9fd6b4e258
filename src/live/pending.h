// Pending file drops folded into the stored context, and the cut of the
// legacy pulse log from a context text.
//
// An agent may leave a commune or a signoff for its psyche as a file,
// `<cwd>/.claude/<id>-commune.md` or `<cwd>/.claude/<id>-signoff.md`. When
// the Self downloads its context, each drop still there becomes a dated
// section at the end of `live_context.md` and of the download text, and the
// drop is removed, so it is folded in once.
//
// Who shares the drops: the agent writes them, its poll announces them, and
// the psyche wrapper and the download consume them. A consumer claims a drop
// before reading it: it renames the drop to a unique sibling name that poll
// never announces, so two consumers never both fold one drop. Only a regular
// file is read, opened without following links: a drop that is a link is
// never read, appended or removed. A section is appended by rewriting the
// whole context under the agent's context lock (context.h), so a failed
// append leaves the context as it was, and the claimed drop goes back under
// its name for a later attempt.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace live::context {

/// A drop kind and the label of its section.
struct DropKind {
  std::string_view kind;
  std::string_view label;
};

/// The drop kinds, in the order they are folded.
inline constexpr std::array<DropKind, 2> PENDING_DROP_KINDS{{
    {"commune", "Pending Commune"},
    {"signoff", "Pending Signoff"},
}};

/// The start of a legacy pulse-log heading line.
inline constexpr std::string_view PULSE_LOG_HEADING = "## Pulse Log (gen";

/// "\n## <label> (written <time>)\n" + `content` + "\n" unless `content`
/// already ends with one.
std::string pending_section(std::string_view label, std::string_view written_time,
                            std::string_view content);

/// Folds the drops under `cwd`/.claude for `self_id` into the stored
/// context and appends each folded section to `text` (after a line feed
/// when `text` is not empty and does not end with one). True when a section
/// was added. An invalid id folds nothing and touches nothing.
bool append_pending_sections(std::string& text, const std::filesystem::path& cwd,
                             std::string_view self_id);

/// `text` cut before its first line that starts with PULSE_LOG_HEADING,
/// with trailing white space replaced by one line feed; unchanged when it
/// has no such line.
std::string strip_pulse_log(std::string_view text);

}  // namespace live::context
