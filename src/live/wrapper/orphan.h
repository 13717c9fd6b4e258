// The end of a psyche whose Self is gone. At the start of every round the
// wrapper asks check_orphan whether the Self's Claude Code session still
// exists. When it is gone the psyche gets one last echo commune over the
// Self's transcript (run to its end, never forwarded to the Self, bounded by
// ORPHAN_FIRE_LIMIT), then the wrapper waits ORPHAN_GRACE_PERIOD, looks
// again, and only when the Self is still gone puts an init_signoff envelope
// into the psyche's inbox and tells the loop to end. A Self that comes back
// within the grace (a re-poll, a handoff swapping its executable) gets no
// signoff.
//
// The Self counts as gone when its perch has no ready file, or its record's
// parent_pid (preferred: it survives a re-poll of the Self) or, lacking
// one, its numeric pid names no running process. A pid is the process only
// with its start: the parent_pid counts as running only while it shows the
// parent_start the record keeps (a pid reused by any other process, the
// neighbour's included, is gone); a pid the record keeps no start for (the
// poll's pid, a parent in a record of an older build) only while it runs as
// this user. A record that gives neither ("BUSY", missing, broken) never
// makes an orphan.
//
// A Self whose perch is gone because it signed off while the psyche was in a
// turn is no orphan: its signoff still waits in the psyche's spool, and the
// check takes it (with whatever waited before it) for the final turn.
//
// Only the numbers of the echo-commune run (exit code, bytes of output) are
// logged, never its output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/loop.h"
#include "live/wrapper/state.h"

namespace live::wrapper {

/// The pause between the first sight of a gone Self and the re-check.
inline constexpr std::chrono::seconds ORPHAN_GRACE_PERIOD{5};
/// The longest the orphan path's echo commune may run; then its process
/// group is killed and the teardown goes on.
inline constexpr std::chrono::minutes ORPHAN_FIRE_LIMIT{5};

/// How the orphan path's echo-commune run ended.
struct DispatchOutcome {
  enum class Kind {
    Captured,     ///< it ran to its end
    TimedOut,     ///< the limit passed; its process group was killed
    SpawnFailed,  ///< it could not be started (or waited for)
  };
  Kind kind = Kind::Captured;
  /// Captured: the exit code, -1 when a signal ended it.
  std::int32_t exit_code = -1;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  /// SpawnFailed: the system's description of the failure.
  std::string error;

  static DispatchOutcome captured(std::int32_t code, std::uint64_t out, std::uint64_t err) {
    return {Kind::Captured, code, out, err, {}};
  }
  static DispatchOutcome timed_out(std::uint64_t out, std::uint64_t err) {
    return {Kind::TimedOut, -1, out, err, {}};
  }
  static DispatchOutcome spawn_failed(std::string error) {
    return {Kind::SpawnFailed, -1, 0, 0, std::move(error)};
  }
  bool operator==(const DispatchOutcome&) const = default;
};

/// "Captured { exit_code: 0, stdout_bytes: 1, stderr_bytes: 2 }",
/// "TimedOut { stdout_bytes: 1, stderr_bytes: 2 }" or
/// "SpawnFailed(\"...\")".
std::string debug_string(const DispatchOutcome& outcome);
std::ostream& operator<<(std::ostream& out, const DispatchOutcome& outcome);

/// True when the Self `self_id` (a valid agent id) is gone, by the rule in
/// the header comment; reads its files afresh.
bool self_gone(std::string_view self_id);

/// The Self's current Claude session from its perch record: nothing when
/// the record is missing or does not parse, or its session_id is empty or
/// not in Claude's 8-4-4-4-12 form (it becomes a command-line argument).
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

/// "_echo-commune", "--force", then the three values in that order.
std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid,
                                                std::string_view self_id,
                                                std::string_view psyche_id);

/// Runs `exe` with `args` to its end (empty standard input, our
/// environment, both output streams counted), for at most `limit`.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = ORPHAN_FIRE_LIMIT);

/// The re-check's result, unchanged: check_orphan's late answer.
bool classify_orphan_return(bool still_gone);

/// Blocks the wrapper's thread (the loop's clock seam).
using Sleeper = std::function<void(std::chrono::milliseconds)>;

/// True when the Self is confirmed gone and the loop must end; see the
/// header comment. `sleep` waits out the grace; `fire_limit` bounds the
/// echo commune (ORPHAN_FIRE_LIMIT but for tests).
bool check_orphan(WrapperState& state, const Sleeper& sleep,
                  std::chrono::milliseconds fire_limit = ORPHAN_FIRE_LIMIT);

/// When an init_signoff waits in the psyche's spool: the rows up to and
/// including the first one, oldest first, each as the inner poll prints it,
/// as one text; they are marked delivered. Nothing (and nothing marked)
/// when no signoff waits.
std::optional<std::string> take_waiting_signoff(const WrapperState& state);

/// The loop's orphan check: SelfPresent while the Self is there; SignedOff,
/// with the final turn's input, when it is gone and its signoff waits in
/// the psyche's spool (take_waiting_signoff; no echo commune, no grace, no
/// orphan envelope); else check_orphan's answer.
OrphanVerdict orphan_verdict(WrapperState& state, const Sleeper& sleep,
                             std::chrono::milliseconds fire_limit = ORPHAN_FIRE_LIMIT);

}  // namespace live::wrapper
