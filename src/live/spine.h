// The Spine: the hidden command `_spine-wrapper <SPINE_ID> <TOUCH_ID>`,
// which `live boot-spine` starts detached.
//
// The Spine reads its own perch in process: it registers the perch's
// listener and drains its spool itself, so that its record keeps the state
// "spine" (a poll would rewrite it as a listener's, and the hooks would then
// take the Spine for a user's agent). It keeps the Touch (touch.h) running,
// starting it again TOUCH_RESTART_DELAY after it has died, and acts on the
// Touch's psyche-dead reports: a report is only a hint, since any process of
// the user may send one, so the Spine believes it only when the id is a
// valid agent id ending in "-psyche", the psyche's perch is up, and its own
// look at the process list finds no psyche wrapper for that Self. A
// confirmed death is written to the Spine's log and, when the Self is
// online, told to the Self in one message that names `$LIVE revive <id>`;
// the Spine restarts nothing itself. A message that is no psyche-dead
// report is not the Spine's: a frame is refused (its sender spools it) and
// a spooled row stays undelivered, logged once, for whoever serves the id
// after the Spine.
//
// The Spine ends, ending the Touch and taking both perches down, when its
// perch's ready file is gone (`kiv stop <SPINE_ID>`) or on SIGINT, SIGTERM
// or SIGHUP. It signals only a Touch confirmed by the finder
// (wrapper_finder::runs_command_for) with the start time it was found with.
//
// Its standard streams are /dev/null when it runs detached; everything it
// has to say goes to <home>/logs/<SPINE_ID>/spine.log. Run by hand with
// ids it cannot serve, it says why on standard error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/commands.h"

namespace live::spine {

/// How long the Spine waits for a message before it looks at its ready file
/// and at the Touch again.
inline constexpr std::chrono::milliseconds ROUND{250};

/// The pause between a Touch's death and its next start, so that a Touch
/// that cannot run is not started over and over.
inline constexpr std::chrono::milliseconds TOUCH_RESTART_DELAY{2000};

/// How long a Touch asked to end may take before it is ended at once.
inline constexpr std::chrono::milliseconds TOUCH_STOP_GRACE{2000};

/// The message the Spine sends the Self of a psyche that has died.
std::string psyche_dead_notice(std::string_view self_id);

/// Runs the Spine. Exit status 0 after a normal end; 1 for ids that cannot
/// be served (invalid, the same for both, no perch set up for the Spine),
/// a perch already served by another process, or a listener that cannot be
/// registered.
int run_spine_wrapper(const cli::Commands::SpineWrapper& args);

}  // namespace live::spine
