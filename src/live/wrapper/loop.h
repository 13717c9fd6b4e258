// The psyche wrapper's loop: it runs the inner poll of the psyche's perch
// again and again, and turns each delivery into the psyche's next Claude
// turn. A round, in order: orphan check, cadence echo commune, handoff,
// ready check, daily refresh, inner poll, deferred handoff, blank count,
// then the delivery's arms (signoff, FIRE_ECHO_COMMUNE_NOW, file drop), the
// psyche turn, pulse recovery and the routing of the reply's REPLY and
// NOTIFY markers. Every step writes its line to the wrapper's log.
//
// Nothing the psyche was handed is lost, to a failed turn or to a kill of
// any process at any instant. The inner poll saves what it takes in
// taken-inputs.json before it marks or takes it; the loop moves the oldest
// of those into pending-turn.json (input_files.h) after each inner poll
// and at its start, and works on that input (every arm: signoff, FIRE,
// file drop, turn) until it is done with it. A round that finds an input
// waiting runs it in place of its inner poll. Each turn only reports how
// it ended (TurnEnd); what becomes of the input then is decide_turn's
// (turn_decision.h), one rule for ordinary, pulse, final and drop turns: a
// turn that ran and failed counts (a program killed by a signal nobody
// here sent included), one that a stop of this wrapper ended or that met a
// fault does not; after MAX_TURN_ATTEMPTS failed turns a message is logged
// whole and dropped. A stop (SIGTERM, SIGINT, SIGHUP) is no kill: the loop
// ends only between its steps, at the top of a round or after the inner
// poll, with the input's record as the last step settled it; the turn's
// own program is ended by the stop itself. The input files
// (taken-inputs.json, pending-turn.json, dropped-turn.txt) are
// input_files' alone: the loop, the final turn, the orphan check and the
// stale-signoff drain move an input through its named operations;
// first-turn.json is the first turn's (claude.h), read by `live start`.
//
// Every input has a bounded life. Each input the loop took, from the poll
// or the spool (the start-up drain's stale signoffs, an earlier wrapper's
// record), meets exactly one arm per round, and that arm leaves it in
// exactly one fate: done (the record goes), waiting for another counted
// try, held for a client fault, or dropped with its note; the final turn
// ends the wrapper with its input kept for the next start. Text never
// drives the loop past that: a message whose text reads as a control (a
// pulse, the echo commune's control line, a file-drop announcement) keeps
// the control's meaning and is settled by its turn or its arm like any
// input. The timer's own pulse has no record and needs none. As a last
// guard, the loop counts in memory the turns each input ran in this
// process (InputRuns, state.h): one handed to the arms again after
// MAX_TURN_ATTEMPTS of them (a record that could not be written, an arm
// that left it) is logged whole and dropped with its note.
//
// A step whose record could not be written does not run. A full disk, an
// I/O error or no inode left fail a write as a kill ends a process: when
// the input's record (pending-turn.json), the poll's file or a drop's
// claim cannot be written, or the poll's file cannot be read, the loop
// holds (DiskHold, state.h): the input does not run, nothing new is taken,
// and the step is tried again after a wait that doubles from
// DISK_FIRST_WAIT up to DISK_LONGEST_WAIT; the hold is said once in the
// log and, written in place, where `live list` reads it
// (common/wrapper_shared/psyche_hold.h). A removal or mark that failed after an
// input was settled (its record's removal, its note, its removal from the
// poll's file, a consumed drop's deletion) is kept in memory (OwedSteps)
// and made good, holding likewise, before anything new is taken: left
// undone it would hand the input over again. A marker of a good turn whose
// delivery failed is owed the same way, and the input's record stays until
// it went; one that the target's spool refuses for good (a spool under
// another perch's name, one holding what kiv never made) would hold every
// later input behind it, so its whole text goes to the log instead. While
// the record of an input done with waits for its removal it reads as
// settled, listing the markers still owed (settle_input, input_files.h): a
// stop or a kill then leaves the next start those markers to deliver and
// the record to remove, before anything else, and no turn to run again.
// Where that write fails too (a read-only home) the record reads as a turn
// under way, and the stop's log line says that the next start runs the
// input again. The final turn holds its own record's writes and removal
// (claude.h), and a cold start its signoff steps (lifecycle.h), as the
// round does. While a hold stands the orphan check waits: the input held
// may be the Self's signoff, which gets its final turn once the hold goes. An inner poll that could
// not be started, or that failed and printed nothing, is waited out the same way: neither is a
// reason for the wrapper to end. Only blank polls that exited 0, with nothing taken, count towards
// the backstop.
//
// Each input's REPLY markers go to its own sender, in the final turn too.
// A fault that a fresh session's first turn met (at a cold start or the
// daily refresh) reaches the Self at once, once, unless a `live start`
// still waits for that turn: the start then tells the user itself.
// The Self's commune cursor moves to
// a commune's time only once the commune's turn has gone well. A Self whose
// signoff came while a turn ran (its perch already stopped, the signoff
// still in the spool) gets that signoff's final turn, with whatever waited
// before it, rather than the orphan's end. A signoff is never dropped
// unheard: one sent during the first turn or a handoff is the current one
// and ends this wrapper; one already waiting when a cold start begins was
// meant for a wrapper that is gone, and reaches the psyche as a
// stale_signoff in the first turn, without ending this one.
//
// The loop reaches everything that runs Claude, starts processes or reads
// the clock through one interface, Collaborators, so the whole loop can run
// against recorders and a fake clock; the spool, the ready file, the log and
// marker deliveries are real. ProductionCollaborators (production.h) binds
// the real operations.
//
// One thread: every step runs to its end before the next, and the loop
// blocks while an inner poll, a turn or a marker delivery runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wrapper_shared/markers.h"
#include "common/wrapper_shared/turn_fault.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper/state.h"

namespace live::wrapper {

/// Blank inner polls in a row after which the loop ends.
inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
/// The wait before a turn that failed for a cause trying again will not
/// cure is tried again; it doubles with each such failure, up to the
/// longest.
inline constexpr std::chrono::seconds FAULT_FIRST_WAIT{30};
inline constexpr std::chrono::seconds FAULT_LONGEST_WAIT{300};
/// The wait before a held step (a file that could not be written, removed
/// or read; an inner poll that could not run) is tried again; it doubles
/// with each try, up to the longest.
inline constexpr std::chrono::seconds DISK_FIRST_WAIT{1};
inline constexpr std::chrono::seconds DISK_LONGEST_WAIT{60};
/// How long, at most, the loop waits for a `live start` still under way
/// before it tells the Self of a fault its fresh session met, and how often
/// it looks.
inline constexpr std::chrono::seconds START_REPORT_WAIT{60};
inline constexpr std::chrono::milliseconds START_REPORT_POLL{100};
/// Age of the psyche's session beyond which the loop starts a fresh one.
inline constexpr std::chrono::seconds DAILY_REFRESH_INTERVAL{86400};

/// What an inner poll that ran left: its exit code (-1 when a signal ended
/// it) and its whole standard output as UTF-8 text, invalid sequences
/// replaced by U+FFFD, not trimmed.
struct PollOutput {
  std::int32_t exit_code = 0;
  std::string output;
  /// The last line of its standard error, trimmed: why it failed, when it
  /// did and said so.
  std::string error{};
};

/// One marker of a psyche reply: its type ("REPLY", "NOTIFY", ...) and content.
using Marker = common::markers::Marker;

/// What the file-drop arm made of a delivery.
enum class FileDropOutcome {
  Miss,       ///< not a file drop: the delivery goes on to the psyche
  Continue,   ///< handled: start the next round
  BreakLoop,  ///< a signoff drop was handled: end the loop
};

/// How one run of the psyche's program ended, as the turn reports it: the
/// loop (and the final turn's retries) decide from it what becomes of the
/// input.
struct TurnEnd {
  /// The program started (a turn past its time limit included), so the
  /// session may hold its input.
  bool ran = false;
  /// Its exit code; -1 when it did not start, was ended by a signal, or
  /// could not be waited for (its time limit included).
  std::int32_t exit_code = -1;
  /// A terminating signal it did not ask for ended it (as `live stop`
  /// sends): no failure of the turn's own.
  bool stopped = false;
  /// It exited 0, but the client's result reports an error.
  bool error_result = false;
  /// The client said the session does not exist.
  bool session_missing = false;
  /// Why it failed, when trying again will not cure it.
  std::optional<common::turn_fault::TurnFault> fault;
  /// Its input did not reach the program whole (the write to its standard
  /// input failed or was cut short): whatever it answered, it answered
  /// something else.
  bool input_cut = false;

  /// The turn failed: a non-zero exit, an error result, a cut input, a
  /// kill, its time limit, or no start.
  bool failed() const { return exit_code != 0 || error_result || input_cut; }
  bool operator==(const TurnEnd&) const = default;
};

/// What an ordinary turn gave the loop.
struct TurnOutcome {
  /// The psyche's usable reply, or nothing.
  std::optional<std::string> reply;
  /// How the turn ended.
  TurnEnd end;
  bool operator==(const TurnOutcome&) const = default;
};

/// What the recovery of a pulse that got no reply did.
struct PulseRecovery {
  /// A retry got a usable reply.
  bool recovered = false;
  /// The retries it ran.
  std::uint32_t turns = 0;
};

/// What the orphan check found at the start of a round.
struct OrphanVerdict {
  enum class Kind {
    SelfPresent,  ///< the round goes on
    SelfGone,     ///< the Self is confirmed gone: the loop ends
    SignedOff,    ///< the Self is gone after a signoff that waits in the spool
  };
  Kind kind = Kind::SelfPresent;
  /// SignedOff: the final turn's input, the waiting signoff and every
  /// message queued before it, each as the inner poll prints it.
  std::string final_input;
};

/// Why the loop ended (the exit status of the command follows from it).
enum class LoopEnd {
  OrphanConfirmed,
  ReadyGoneBeforePoll,
  TooManyEmptyPolls,
  ReadyGoneAfterEmptyPoll,
  Signoff,
  SignoffFileDrop,
  ReadyGoneAfterTurn,
  Stopped,  ///< a stop from outside, taken between steps
};

/// Everything the loop does not do itself.
class Collaborators {
 public:
  virtual ~Collaborators() = default;

  /// Runs one inner poll (poll_psyche); nothing when it could not be
  /// started (the failure is logged; the loop waits and tries again). `as_handoff_child`: the poll
  /// runs with KIV_HANDOFF_CHILD set, so it never defers a handoff.
  virtual std::optional<PollOutput> run_inner_poll(WrapperState& state, bool as_handoff_child) = 0;

  // The psyche's Claude turns.
  /// Starts a fresh psyche session and sets session_uuid; how its first
  /// turn ended.
  virtual TurnEnd init_session(WrapperState& state) = 0;
  /// The psyche's turn on a delivery: its usable reply, and how it ended.
  virtual TurnOutcome resume_session_checked(WrapperState& state, const std::string& delivery) = 0;
  /// The psyche's last turn; true when the wrapper must stop.
  virtual bool final_session(WrapperState& state, const std::string& delivery) = 0;
  /// Recovers a pulse that got no reply.
  virtual PulseRecovery handle_pulse_trigger_recovery(WrapperState& state,
                                                      const std::string& delivery) = 0;
  /// A reply's markers in the order in which they stand.
  virtual std::vector<Marker> parse_markers(const std::string& reply) = 0;
  /// Seals the session rows and writes the boot row of a fresh session.
  virtual void emit_inwrapper_boot(const std::string& self_id, const std::string& session_id) = 0;

  // The other steps of a round.
  /// Whether the Self is still there, gone for good, or gone after a
  /// signoff that nobody has read yet.
  virtual OrphanVerdict check_orphan(WrapperState& state) = 0;
  /// Fires the cadence echo commune when due; may set next_pulse_override.
  virtual void fire_echo_commune_if_due(WrapperState& state) = 0;
  /// Fires a forced echo commune at once (the FIRE arm's dispatch).
  virtual void fire_echo_commune_force(WrapperState& state, const std::string& prior_session,
                                       bool forward_to_self, const std::string& source) = 0;
  /// The file-drop arm.
  virtual FileDropOutcome handle_file_drop_arm(WrapperState& state,
                                               const std::string& delivery) = 0;
  /// A newer executable to hand over to, or nothing.
  virtual std::optional<std::filesystem::path> handoff_available() = 0;
  /// Hands over to `target`; returns only when the successor was not started.
  virtual void perform_wrapper_handoff(WrapperState& state,
                                       const std::filesystem::path& target) = 0;

  // Clocks.
  virtual MonotonicClock::time_point monotonic_now() = 0;
  /// Whole Unix seconds (0 before 1970).
  virtual std::int64_t wall_now_secs() = 0;
  /// Blocks the loop's thread (the orphan check's grace wait, a fault's
  /// wait); returns early once a stop is asked for.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  /// A stop from outside (SIGTERM, SIGINT, SIGHUP) has been asked for: the
  /// loop ends at its next step's border.
  virtual bool stop_requested() { return false; }
};

/// Runs the start-up (start line, fresh session unless rehydrated, stale
/// signoff drain), the loop and the clean-up; answers why the loop ended.
/// Does not return when a handoff started its successor: the process has
/// then ended without clean-up.
LoopEnd run(WrapperState& state, Collaborators& collaborators);

/// Runs the inner poll `<exe> poll <psyche_id> listen --psyche
/// --pulse-interval <select_pulse_period> --once` to its end, with our
/// environment and KIV_UNDER_WRAPPER=1 (and KIV_HANDOFF_CHILD=1 when
/// asked), logging its exit code and trimmed standard error; nothing when
/// it could not be started (logged).
std::optional<PollOutput> poll_psyche(WrapperState& state, bool as_handoff_child);

/// True when a line of `delivery`, trimmed of white space, begins with
/// "PULSE_TRIGGER" (exact case).
bool is_pulse(std::string_view delivery);

/// The note put in front of the next turn when `turn`'s input is given up
/// on: whose it was (the target its REPLY would have had), its size, and
/// that this turn's markers answer only the new input.
std::string dropped_input_note(const WrapperState& state, const PendingTurn& turn);

/// Where a REPLY marker goes: the sender of the delivery's inputs (one per
/// line; an input's sender is its EVENT's `from` when that is a well-formed
/// agent id other than the psyche's own) when they name exactly one, else
/// the Self. So a reply to the psyche's own echo commune, or to a message
/// without a sender, reaches the Self, and so does a reply in a turn that
/// carried the messages of several senders (it cannot say whose it is).
std::string reply_target(const WrapperState& state, std::string_view delivery);

/// Tells the Self, once while a fault stands (TurnRecord::fault), that the
/// psyche's turns cannot run, why and how to fix it.
void tell_self_of_fault(WrapperState& state, const common::turn_fault::TurnFault& fault);

/// Handles a reply's markers in order: REPLY to reply_target, NOTIFY to the
/// Self, each delivered from the psyche's perch id with its content as the
/// body (a delivery that fails, even fatally, ends only itself, and is
/// owed: OwedSteps::markers, so that the input's record stays until it is
/// made good); any other type is only logged.
void route_markers(WrapperState& state, std::string_view delivery,
                   const std::vector<Marker>& markers);

/// Delivers the markers still owed, in order; the first failure (the
/// target and the cause) when one fails again, the rest still owed.
common::Status deliver_owed_markers(WrapperState& state);

/// While the record of an input done with (OwedSteps::record) cannot go:
/// rewrites it as settled, listing the markers still owed (settle_input),
/// unless it lists them already. The write's failure, if any; the record
/// then reads as it did.
common::Status keep_record_settled(WrapperState& state);

}  // namespace live::wrapper
