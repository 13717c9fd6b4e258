// A running wrapper hands itself over to a newer installed build
// (common::handoff::handoff_available names it) without ending the psyche:
// it saves the psyche's session, generation and fresh-launch time in the
// psyche's wrapper-state.json, starts the new executable detached as
// `_psyche-wrapper` with its own four arguments, its whole environment and
// NUQ_WRAPPER_HANDOFF=1, and, once the successor has taken over, leaves the
// pid file naming the successor and ends with status 0 without clean-up, so
// the psyche's perch stays up for the successor.
//
// A successor must show that it took over before the old wrapper goes: it
// consumes the state file and writes it again (a new inode; the old file is
// held open meanwhile, so its inode number cannot come back) or names
// itself in the pid file, within HANDOFF_VERIFY_WINDOW. A successor that
// dies first, or is still silent when the window has passed, is ended
// (with the processes it started); the old wrapper writes the state and
// pid file for itself again, goes on, and skips that build (its device,
// inode, size and modification time) for a back-off that starts at
// HANDOFF_BACKOFF_FIRST and doubles with every further failure of the same
// build up to HANDOFF_BACKOFF_MAX. So one build that crashes at start ends
// no psyche.
//
// The back-off lives in the wrapper process only; a wrapper started afresh
// tries every build once more.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/core/result.h"
#include "common/platform/file_identity.h"
#include "common/platform/spawn.h"
#include "live/wrapper/state.h"

namespace live::wrapper {

/// How long a successor has to show that it took over.
inline constexpr std::chrono::seconds HANDOFF_VERIFY_WINDOW{5};
/// How long a build whose successor failed is skipped the first time.
inline constexpr std::chrono::minutes HANDOFF_BACKOFF_FIRST{10};
/// The longest back-off.
inline constexpr std::chrono::hours HANDOFF_BACKOFF_MAX{6};

/// Builds a wrapper must not hand over to for a while.
class HandoffBackoff {
 public:
  /// True while `build` is being skipped at `now`.
  bool skips(const common::file_identity::FileIdentity& build,
             MonotonicClock::time_point now) const;
  /// Skips `build` from `now` for its next back-off; answers its length.
  std::chrono::seconds record_failure(const common::file_identity::FileIdentity& build,
                                      MonotonicClock::time_point now);

 private:
  struct Entry {
    common::file_identity::FileIdentity build;
    MonotonicClock::time_point until;
    std::chrono::seconds length{0};
  };
  std::vector<Entry> entries_;
};

/// The successor's arguments: "_psyche-wrapper", self_id, period, gen and
/// session_name, numbers in decimal.
std::vector<std::string> build_successor_args(const WrapperState& state);

/// `ours` less every NUQ_WRAPPER_HANDOFF (by env_key_eq), then
/// ("NUQ_WRAPPER_HANDOFF", "1") at the end: the marker exactly once.
common::spawn::EnvList build_successor_env(const common::spawn::EnvList& ours);

/// What hand_over needs from the world; tests replace parts.
struct HandoffWorld {
  /// Starts the successor detached; its pid or the error.
  std::function<common::Result<std::uint32_t>(const std::filesystem::path&,
                                              const std::vector<std::string>&,
                                              const common::spawn::EnvList&)>
      start;
  /// Our environment as it stands.
  std::function<common::spawn::EnvList()> environment;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<MonotonicClock::time_point()> now;
  std::chrono::milliseconds verify_window = HANDOFF_VERIFY_WINDOW;

  /// The real start (spawn_detached_no_inherit), environment and clocks.
  static HandoffWorld standard();
};

/// How a handoff attempt ended.
enum class HandoffResult {
  HandedOver,     ///< the successor took over: this process must end now
  SpawnFailed,    ///< no successor started; state file written, pid file kept
  NotTakenOver,   ///< a successor started but failed; it was ended, the
                  ///< build is backed off and this wrapper goes on
};

/// The handoff up to, not including, the exit (see the header comment).
HandoffResult hand_over(WrapperState& state, const std::filesystem::path& target,
                        HandoffBackoff& backoff, const HandoffWorld& world);

/// hand_over, then, when the successor took over, the end of this process
/// with status 0 and no clean-up. Returns only when it did not.
void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target,
                             HandoffBackoff& backoff, const HandoffWorld& world);

}  // namespace live::wrapper
