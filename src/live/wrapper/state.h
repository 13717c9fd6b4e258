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

#include "common/wrapper/turn_fault.h"
#include "live/wrapper/pending_turn.h"

namespace live::wrapper {

/// The instants of the process's monotonic clock.
using MonotonicClock = std::chrono::steady_clock;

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

  /// The input the loop is working on and its fate, as pending-turn.json
  /// holds it (pending_turn.h): nothing between inputs.
  std::optional<PendingTurn> input;

  // What the newest turn reported; the loop decides what follows.
  /// The newest turn failed (a non-zero exit, an error result, a kill, its
  /// time limit, or no start).
  bool last_turn_failed = false;
  /// The newest turn's program started, so the session may hold its input.
  bool last_turn_ran = false;
  /// The newest turn was ended by a stop from outside (a terminating
  /// signal it did not ask for, as `live stop` sends): no failure of the
  /// turn's own.
  bool last_turn_stopped = false;
  /// The client said the session does not exist (its first turn failed
  /// before the client kept it): the next turn creates it.
  bool session_missing = false;
  /// Why the newest turn failed, when trying again will not cure it.
  std::optional<common::turn_fault::TurnFault> fault;
  /// The Self was told of the fault that still stands.
  bool fault_reported = false;
  /// The wait before the next try while a fault stands.
  std::chrono::seconds fault_wait{0};
  /// Told to the psyche in front of its next turn: an input it was given
  /// and that was given up on (pending_turn.h keeps it on disk).
  std::optional<std::string> dropped_note;
};

}  // namespace live::wrapper
