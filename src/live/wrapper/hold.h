// The wrapper's hold: a step it could not take because a file could not be
// written, removed or read (a full disk, an I/O error, no inode left), or
// because its inner poll could not run. While a hold stands the input it
// concerns does not run and nothing new is taken; the step is tried again
// after a wait that doubles from DISK_FIRST_WAIT up to DISK_LONGEST_WAIT
// (loop.h). The hold is said once in the wrapper's log and, written in
// place, in wrapper-hold.json (common/wrapper_shared/psyche_hold.h), where `live
// list` reads it; its end is said the same way. TurnRecord::hold
// (state.h) is the one record of it: the loop, the final turn and the
// start-up steps move it only through these functions, on the wrapper's
// one thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "live/wrapper/state.h"

namespace live::wrapper {

/// Blocks the wrapper's thread for a hold's wait; returns early once a
/// stop is asked for.
using HoldSleep = std::function<void(std::chrono::milliseconds)>;

/// `step` could not be taken (`what`, one line naming the file and the
/// cause): the hold begins, or goes on when it already stands on the same
/// thing (said once).
void begin_hold(WrapperState& state, HoldStep step, std::string what);

/// The step the hold waited on went through: the hold ends (said), when
/// it stands on `step`.
void end_hold(WrapperState& state, HoldStep step);

/// Waits before the held step is tried again: from DISK_FIRST_WAIT,
/// doubling, up to DISK_LONGEST_WAIT. Nothing when no hold stands.
void wait_in_hold(WrapperState& state, const HoldSleep& sleep);

/// Says where `live list` reads it what holds the wrapper, or that nothing
/// does.
void show_hold(const WrapperState& state);

}  // namespace live::wrapper
