// The Spine supervisor: `live boot-spine <ID>` and what the Spine, its
// health-check loop the Touch, and the command share.
//
// The Spine (hidden command `_spine-wrapper <SPINE_ID> <TOUCH_ID>`, see
// spine.h) serves the perch ID and keeps the Touch (`_touch-wrapper
// <SPINE_ID> <TOUCH_ID>`, see touch.h) running under the perch
// `<ID>-touch`. The Touch watches the psyche wrappers of the live agents and
// tells the Spine that one has died with an ordinary message whose body is
// "PSYCHE_DEAD: " followed by the psyche's perch id (`<self_id>-psyche`).
// The Spine may see that body bare or inside the message envelope a poll
// would print:
//
//   <EVENT type="msg" from="<touch id>">PSYCHE_DEAD: <psyche id></EVENT>
//
// Any process of the user can send such a message, so the id read here is a
// claim to check, never a fact.
//
// Both perches carry the states "spine" and "touch", which the hooks and a
// session's own listings skip, and the pid "BUSY": neither is served by a
// poll, and `kiv stop <ID>` takes the Spine's perch down without a signal;
// the Spine then ends, and ends the Touch.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "common/core/result.h"

namespace live::boot_spine {

/// The marker that opens a psyche-dead report: upper case, one blank after
/// the colon.
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";

/// The hidden commands of the Spine and of the Touch.
inline constexpr std::string_view SPINE_WRAPPER_COMMAND = "_spine-wrapper";
inline constexpr std::string_view TOUCH_WRAPPER_COMMAND = "_touch-wrapper";

/// The Touch's perch id is the Spine's followed by this.
inline constexpr std::string_view TOUCH_SUFFIX = "-touch";

/// The longest Spine id, so that its Touch id stays a valid agent id.
inline constexpr std::size_t MAX_SPINE_ID_LEN = 58;

/// The psyche id of the first psyche-dead report in `text`: what follows the
/// first marker, up to the first "<" (a closing tag or an escaped "<br>") or
/// line feed, with white space trimmed at both ends. Nothing when there is no
/// marker, nothing follows it, or the id holds anything but ASCII letters,
/// digits, "-" and "_". The answer is a part of `text`.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

/// "<spine_id>-touch".
std::string touch_id_for(std::string_view spine_id);

/// Success when both ids of the hidden commands may become paths: each a
/// valid agent id, and not the same.
common::Status check_pair(std::string_view spine_id, std::string_view touch_id);

/// <home>/logs/<id>/spine.log and <home>/logs/<id>/touch.log, for the
/// Spine's and the Touch's own ids (valid agent ids); the directories are
/// created (mode 0700) when missing.
std::filesystem::path spine_log_path(std::string_view spine_id);
std::filesystem::path touch_log_path(std::string_view touch_id);

/// Appends "[<local time>] <message>" and a line feed to a log; failures
/// pass in silence.
void log_line(const std::filesystem::path& log, std::string_view message);

/// `live boot-spine <ID>`: sets up the perches ID (state spine) and
/// `<ID>-touch` (state touch), both with pid "BUSY" and their ready files,
/// starts `_spine-wrapper <ID> <ID>-touch` detached and waits until it
/// serves its perch. One line on standard output on success (exit 0); one
/// line on standard error and exit 1 for an invalid or too long id, a
/// Spine of that id already running, a perch of either id up as something
/// else, or a Spine that could not be started or ended at once.
int run_boot_spine(const cli::LiveCommands::BootSpine& args);

}  // namespace live::boot_spine
