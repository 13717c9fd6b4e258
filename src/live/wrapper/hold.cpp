/*
 * Keeps the single hold record in state.turn.hold and mirrors it, under this process's pid, to
 * where other processes can read it. begin_hold sets the record, wait_in_hold lengthens its wait
 * before each retry, and end_hold clears it once the same step succeeds.
 */
#include "live/wrapper/hold.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/platform/process.h"
#include "common/wrapper_shared/psyche_hold.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/loop.h"

namespace live::wrapper {

namespace {

// The one line of a hold, to follow "The psyche of '<id>' ".
std::string hold_line(const DiskHold& hold) {
  if (hold.step == HoldStep::Poll) return "is waiting: " + hold.what;
  return "is holding an input: " + hold.what;
}

}  // namespace

void show_hold(const WrapperState& state) {
  const auto& hold = state.turn.hold;
  (void)common::psyche_hold::set_hold(
      state.psyche_id, common::process::current_pid(),
      hold ? std::optional<std::string>(hold_line(*hold)) : std::nullopt);
}

void begin_hold(WrapperState& state, HoldStep step, std::string what) {
  auto& hold = state.turn.hold;
  // The same step and cause again is a retry, so it is neither logged nor published twice.
  if (hold && hold->step == step && hold->what == what) return;
  // A hold that moves to another step or cause inherits the wait, so the back-off does not start
  // over.
  const std::chrono::seconds wait = hold ? hold->wait : std::chrono::seconds{0};
  hold = DiskHold{step, std::move(what), wait};
  log(state, fmt::format("[HOLD] {}: nothing runs until it goes through; tried again, waiting "
                         "longer each time (up to {} s)",
                         hold->what, DISK_LONGEST_WAIT.count()));
  show_hold(state);
}

void end_hold(WrapperState& state, HoldStep step) {
  auto& hold = state.turn.hold;
  // Success of some other step leaves the hold standing.
  if (!hold || hold->step != step) return;
  log(state, fmt::format("[HOLD] went through after the hold ({}); going on", hold->what));
  hold.reset();
  show_hold(state);
}

void wait_in_hold(WrapperState& state, const HoldSleep& sleep) {
  auto& hold = state.turn.hold;
  if (!hold) return;
  // Zero means no wait so far; later waits double until the longest caps them.
  hold->wait = hold->wait.count() == 0
                   ? DISK_FIRST_WAIT
                   : std::min<std::chrono::seconds>(hold->wait * 2, DISK_LONGEST_WAIT);
  sleep(hold->wait);
}

}  // namespace live::wrapper
