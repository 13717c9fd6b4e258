// The state of one psyche wrapper process: which agent it serves, the
// psyche's Claude session and generation, the pulse period, and the
// bookkeeping of its loop. One record per process, owned by the process for
// its whole life and changed only by its one thread; a handoff passes the
// session, generation and fresh-launch time to the successor through the
// psyche's "wrapper-state.json" (common/wrapper/wrapper_state.h).
//
// Built by new_state (lifecycle.h), driven by run (loop.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "live/wrapper/pending_turn.h"

namespace live::wrapper {

/// The instants of the process's monotonic clock.
using MonotonicClock = std::chrono::steady_clock;

/// The input the loop works on and its fate. The loop decides the fate
/// from how each turn on it ended; a turn only reports its end. Kept on disk
/// as pending-turn.json (pending_turn.h), whose fields stay as a previous
/// release reads them: the sender follows from the delivery, and of the
/// fates only `Running` is written.
struct InputRecord {
  enum class Fate {
    Waiting,  ///< taken, no turn on it yet, or waiting for the next
    Running,  ///< a turn on it has begun and its end is not yet recorded
    Done,     ///< handled, or a turn on it went well
    Stopped,  ///< a stop from outside ended its turn: not counted
    Failed,   ///< its turn ran and failed: counted in `attempts`
    Faulted,  ///< its turn met a fault trying again will not cure
    Dropped,  ///< given up on after MAX_TURN_ATTEMPTS failed turns
  };
  /// Where its REPLY goes (reply_target, loop.h).
  std::string sender;
  /// The input exactly as the turn is given it.
  std::string delivery;
  /// Turns on it that ran and failed.
  std::uint32_t attempts = 0;
  /// The psyche session that holds it already; empty when none does.
  std::string session;
  Fate fate = Fate::Waiting;

  /// The record of a saved input whose REPLY goes to `sender`.
  static InputRecord from_pending(const PendingTurn& turn, std::string sender) {
    return {std::move(sender), turn.delivery, turn.attempts, turn.session,
            turn.running ? Fate::Running : Fate::Waiting};
  }
  /// The record as pending-turn.json keeps it.
  PendingTurn to_pending() const { return {delivery, attempts, session, fate == Fate::Running}; }
  bool operator==(const InputRecord&) const = default;
};

/// While a fault stands: whether the Self was told, and the wait before the
/// next try.
struct FaultHold {
  bool reported = false;
  std::chrono::seconds wait{0};
  bool operator==(const FaultHold&) const = default;
};

/// Everything the loop keeps of its turns between them.
struct TurnRecord {
  /// The input the loop is working on: nothing between inputs.
  std::optional<InputRecord> input;
  /// The fault that stands, as the loop holds for it.
  FaultHold fault;
  /// The client said the session does not exist (its first turn failed
  /// before the client kept it): the next turn creates it.
  bool session_not_kept = false;
  /// Told to the psyche in front of its next turn: an input it was given
  /// and that was given up on (pending_turn.h keeps it on disk).
  std::optional<std::string> dropped_note;
};

struct WrapperState {
  /// The Self agent's id, validated before anything else is built from it.
  std::string self_id;
  /// The psyche's perch id: self_id + "-psyche".
  std::string psyche_id;
  /// The psyche's Claude session id; empty until the first fresh session.
  std::string session_uuid;
  /// Seconds an inner poll waits for a delivery before it reports a pulse.
  std::uint64_t period = 0;
  /// The psyche's generation; the loop never changes it.
  std::uint32_t gen = 0;
  /// Handed on unchanged to a successor.
  std::string session_name;
  /// Loop iterations begun; 0 before the first.
  std::uint32_t iteration = 0;
  /// The wrapper's private log file.
  std::filesystem::path log_path;
  /// Our own executable, started again for the inner poll.
  std::filesystem::path exe;
  /// The Claude command-line program of the psyche's turns.
  std::string cli_binary = "claude";
  /// When the psyche's Claude session was last started fresh.
  MonotonicClock::time_point last_fresh_launch{};
  /// A pulse interval for the next inner poll only.
  std::optional<std::uint64_t> next_pulse_override;
  /// The state was rebuilt from a predecessor's wrapper-state.json.
  bool hydrated_from_handoff = false;
  /// Commune drops whose turns failed in this process, by path: the text
  /// that failed and how many turns failed on it. Every failed turn puts
  /// the drop back and so has it announced again; this bounds the retries.
  struct FailedDrop {
    std::string text;
    std::uint32_t turns = 0;
  };
  std::map<std::string, FailedDrop> failed_drops;

  /// The loop's record of its turns (TurnRecord).
  TurnRecord turn;
};

}  // namespace live::wrapper
