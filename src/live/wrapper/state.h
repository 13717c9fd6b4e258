// The state of one psyche wrapper process: which agent it serves, the
// psyche's Claude session and generation, the pulse period, and the
// bookkeeping of its loop. One record per process, owned by the process for
// its whole life and changed only by its one thread; a handoff passes the
// session, generation and fresh-launch time to the successor through the
// psyche's "wrapper-state.json" (common/wrapper_shared/wrapper_state.h).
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
#include <vector>

#include "common/wrapper_shared/turn_fault.h"
#include "live/wrapper/input_files.h"

namespace live::wrapper {

/// The instants of the process's monotonic clock.
using MonotonicClock = std::chrono::steady_clock;

/// The input the loop works on: the record pending-turn.json keeps
/// (input_files.h). What becomes of it after each turn is decided from
/// this record and how the turn ended (turn_decision.h); where its REPLY
/// goes follows from its delivery (reply_target, loop.h).
using InputRecord = PendingTurn;

/// While a fault stands: whether the Self was told, and the wait before the
/// next try.
struct FaultHold {
  bool reported = false;
  std::chrono::seconds wait{0};
  bool operator==(const FaultHold&) const = default;
};

/// Which step a hold waits on: the hold ends only once that step went
/// through.
enum class HoldStep {
  Owed,       ///< a removal or mark owed since an earlier input (OwedSteps)
  Take,       ///< moving the next input into its record (take_input)
  BeginTurn,  ///< marking the input's turn begun (begin_turn)
  Claim,      ///< claiming the file drop the input announces
  Poll,       ///< running the inner poll
  Start,      ///< a cold start's signoff steps (the stale signoffs told apart)
  Final,      ///< the final turn's record (written, marked running, removed)
};

/// A step the loop could not take because a file could not be written,
/// removed or read (a full disk, an I/O error, no inode left), or the inner
/// poll could not run: while it stands the input it concerns does not run
/// and nothing new is taken; the loop waits, longer each time (up to
/// DISK_LONGEST_WAIT, loop.h), and tries the step again.
struct DiskHold {
  HoldStep step = HoldStep::Owed;
  /// What failed, one line: "pending-turn.json could not be written: No
  /// space left on device".
  std::string what;
  /// The wait before the next try.
  std::chrono::seconds wait{0};
};

/// Steps that failed after an input was settled, each retried before
/// anything new is taken: left undone, they would hand an input over again.
struct OwedSteps {
  /// The lines that log a dropped input whole, still to be written to the
  /// wrapper's log and flushed: until then the record keeps the input.
  std::optional<std::string> drop_log;
  /// The note of a dropped input still to be written, then its record
  /// removed (drop_input).
  std::optional<std::string> drop_note;
  /// The input done with whose record is still to be removed
  /// (finish_input), after its markers.
  std::optional<PendingTurn> record;
  /// How many of the owed markers the record on disk lists as settled
  /// (settle_input); nothing while it does not read as settled.
  std::optional<std::size_t> record_lists;
  /// An input moved into the record, as it stood in taken-inputs.json,
  /// still to be removed from there (leave_poll_file).
  std::optional<PollFileEntry> leave_poll_file;
  /// Consumed drop files (by their claimed names) still to be deleted.
  std::vector<std::filesystem::path> drop_files;
  /// The note of a dropped input, carried by a good turn, still to be
  /// removed (clear_dropped_note).
  bool clear_note = false;
  /// Markers of a good turn whose delivery failed, still to be delivered
  /// before its record goes.
  std::vector<OwedMarker> markers;
};

/// What this process has run on one input, whatever its record on disk
/// says: the last guard against an input that would run without end (a
/// record that could not be written, an arm that left it unsettled). Only
/// memory: a kill of the wrapper forgets it, as a kill may run an input
/// twice anyway.
struct InputRuns {
  /// The input's text, as the loop's arms were given it.
  std::string delivery;
  /// Turns run on it (the recovery's retries of a pulse, and a forced echo
  /// commune, included), less those that met a fault.
  std::uint32_t turns = 0;
  /// It was given up on once already, and came back.
  bool dropped = false;
  /// The wait before it is given up on again.
  std::chrono::seconds wait{0};
};

/// Everything the loop keeps of its turns between them.
struct TurnRecord {
  /// The input the loop is working on: nothing between inputs.
  std::optional<InputRecord> input;
  /// The fault that stands, as the loop holds for it.
  FaultHold fault;
  /// The turns run on the input last handed to the loop's arms; forgotten
  /// once that input is settled for good.
  std::optional<InputRuns> runs;
  /// The input worked on could not leave taken-inputs.json (its record or
  /// that file could not be written): settled, it is still taken again,
  /// and its turns so far still count.
  bool left_in_poll_file = false;
  /// The client said the session does not exist (its first turn failed
  /// before the client kept it): the next turn creates it.
  bool session_not_kept = false;
  /// Told to the psyche in front of its next turn: an input it was given
  /// and that was given up on (input_files.h keeps it on disk).
  std::optional<std::string> dropped_note;
  /// A drop's turn met a fault: the loop holds for it once the drop arm
  /// is done, as for any input.
  std::optional<common::turn_fault::TurnFault> drop_fault;
  /// The drop arm could not claim the drop its input announces (the
  /// cause, one line): the loop holds the input.
  std::optional<std::string> claim_failed;
  /// The hold that stands, if any.
  std::optional<DiskHold> hold;
  /// Removals and marks owed before anything new is taken.
  OwedSteps owed;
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
  /// Commune drops whose turns failed, by path: the text that failed and
  /// how many turns failed on it (kept across wrappers in failed-drops.json,
  /// input_files.h). Every failed turn puts the drop back and so has it
  /// announced again; this bounds the retries.
  FailedDrops failed_drops;
  /// failed_drops was read from the psyche's failed-drops.json (file_drop.h).
  bool failed_drops_loaded = false;

  /// The loop's record of its turns (TurnRecord).
  TurnRecord turn;
};

}  // namespace live::wrapper
