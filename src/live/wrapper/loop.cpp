#include "live/wrapper/loop.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/core/fatal.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/platform/atomic_write.h"
#include "common/platform/file_lock.h"
#include "common/platform/process.h"
#include "common/platform/spawn.h"
#include "common/text/time.h"
#include "common/text/unicode.h"
#include "common/text/utf8.h"
#include "common/wrapper_shared/handoff.h"
#include "common/wrapper_shared/psyche_hold.h"
#include "common/wrapper_shared/wrapper_log.h"
#include "kiv/event_envelope.h"
#include "kiv/poll.h"
#include "kiv/send.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/control.h"
#include "live/wrapper/file_drop.h"
#include "live/wrapper/hold.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/part_join.h"
#include "live/wrapper/passive_context.h"
#include "live/wrapper/turn_decision.h"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPulseToken = "PULSE_TRIGGER";

bool ready_file_exists(const WrapperState& state) {
  std::error_code ec;
  return fs::exists(common::kivery::ready_file(state.psyche_id), ec);
}

// The FIRE arm acts through the loop: its dispatch fires the forced echo
// commune, its lines go to the wrapper's log.
class LoopFireDispatcher : public FireDispatcher {
 public:
  LoopFireDispatcher(WrapperState& state, Collaborators& collaborators)
      : state_(state), collaborators_(collaborators) {}
  void dispatch_force(const std::string& prior_session, bool forward_to_self,
                      const std::string& source) override {
    collaborators_.fire_echo_commune_force(state_, prior_session, forward_to_self, source);
  }
  void log_line(const std::string& text) override { log(state_, text); }

 private:
  WrapperState& state_;
  Collaborators& collaborators_;
};

// Hands over to `target`: when the successor starts this never returns;
// otherwise the failure is logged and the wrapper goes on as itself.
void try_handoff(WrapperState& state, Collaborators& collaborators, const fs::path& target,
                 std::string_view target_line, std::string_view failed_line) {
  log(state, fmt::format("{}{}", target_line, target.string()));
  collaborators.perform_wrapper_handoff(state, target);
  log(state, failed_line);
}

// A marker's delivery runs under a guard: whatever would abort it (a home
// that cannot be created stops with a fatal error) ends that delivery only.
common::Status guarded_deliver(const std::string& target, const std::string& sender,
                               const std::string& body, std::int64_t unsure_row = 0) {
  try {
    const auto delivered = unsure_row > 0
                               ? kiv::send::deliver_body_again(target, sender, body, unsure_row)
                               : kiv::send::deliver_body(target, sender, body);
    if (!delivered.ok()) return delivered.error_value();
    return common::Status::success();
  } catch (const common::FatalError& e) {
    return common::Status::failure(e.what());
  } catch (const std::exception& e) {
    return common::Status::failure(e.what());
  }
}

// Whether a marker whose delivery failed is owed (the disk, a lock or an
// aborted delivery may let it through later) or refused for good: a spool
// under another perch's name or one that holds what no kiv made stays so
// until the doctor mends it, and owing the marker would hold every later
// input of every sender behind it.
bool refused_for_good(const common::Status& delivered) {
  const auto& error = delivered.error_value();
  return error.is_wrong_perch() || error.is_foreign_object();
}

// A marker refused for good is not lost without a trace: its whole text goes
// to the log, where the user finds it.
void log_refused_marker(WrapperState& state, const std::string& type, const std::string& target,
                        const std::string& content, const std::string& error) {
  log(state, fmt::format("[MARKER] {} to {} refused: {}; not delivered, its text follows:\n{}",
                         type, target, error, content));
}

// The loop is done with its input for good: what this process ran on it is
// forgotten, unless the input could not leave the poll's file and so will
// be taken again.
void settle_runs(WrapperState& state) {
  if (!state.turn.left_in_poll_file) state.turn.runs.reset();
  state.turn.left_in_poll_file = false;
  state.turn.input.reset();
}

// The owed steps of a dropped input, in order: its lines written whole to
// the log and flushed (once its record goes, the log holds the input's one
// copy), then its note written and its record removed (drop_input). The
// first that fails, each done once.
common::Status settle_drop(WrapperState& state) {
  auto& owed = state.turn.owed;
  if (owed.drop_log) {
    common::Status logged = common::wrapper_log::append_text(state.log_path, *owed.drop_log);
    if (logged.ok()) logged = common::wrapper_log::sync(state.log_path);
    if (!logged.ok()) {
      return common::Status::failure(
          fmt::format("the dropped input could not be written whole to the log {}: {}",
                      state.log_path.string(), logged.error()));
    }
    owed.drop_log.reset();
  }
  if (owed.drop_note) {
    if (auto dropped = drop_input(state.psyche_id, *owed.drop_note); !dropped.ok()) return dropped;
    owed.drop_note.reset();
  }
  return common::Status::success();
}

// The input is given up on: `logged` (its block with its lines around it)
// goes to the log, then its note, then its record goes; what fails is owed
// and made good (settle_owed) before anything new is taken. The input may
// still stand in the psyche's session (the client keeps a prompt before
// the model answers it): the next turn is told, so that its markers answer
// only its own input, never the dropped one's sender by mistake.
void drop_with_note(WrapperState& state, std::string logged, const std::string& note) {
  state.turn.owed.drop_log = std::move(logged);
  state.turn.owed.drop_note = note;
  state.turn.dropped_note = note;
  (void)settle_drop(state);
  settle_runs(state);
}

// An input whose turns all failed: written to the log whole, then dropped.
void give_up_input(WrapperState& state, const PendingTurn& turn) {
  using common::wrapper_log::timed_line;
  drop_with_note(state,
                 timed_line(fmt::format("[RETRY] input of a turn that failed {} time(s), {} bytes:",
                                        turn.attempts, turn.delivery.size())) +
                     block_lines(turn.delivery) +
                     timed_line(fmt::format("[RETRY] dropped that input after {} failed turn(s)",
                                            turn.attempts)),
                 dropped_input_note(state, turn));
}

// Logs a failed write of the input's record; the input is then kept only
// in memory.
void log_unsaved(const WrapperState& state, const common::Status& saved) {
  if (!saved.ok()) {
    log(state, "[RETRY] " + record_not_written(saved.error()));
  }
}

// The loop is done with its input (handled, or its turn went well). A
// record that could not be removed would hand the input over again: its
// removal is owed before anything new is taken. So is it while the turn's
// markers are owed: the record goes only after they went. Meanwhile it
// reads as settled, so that a stop or a kill does not run the input again.
void finish_loop_input(WrapperState& state) {
  auto& owed = state.turn.owed;
  if (state.turn.input && (!owed.markers.empty() || !finish_input(state.psyche_id).ok())) {
    owed.record = std::move(*state.turn.input);
    owed.record_lists.reset();
    if (auto saved = keep_record_settled(state); !saved.ok()) {
      log(state, fmt::format("[RETRY] {}; until it is written or removed it reads as a turn "
                             "under way",
                             record_not_written(saved.error())));
    }
  }
  settle_runs(state);
}

// Waits before the held step is tried again (hold.h).
void wait_in_hold(WrapperState& state, Collaborators& collaborators) {
  wait_in_hold(state, [&](std::chrono::milliseconds d) { collaborators.sleep_for(d); });
}

// Makes good the removals and marks an earlier step could not make, in the
// order that keeps each input somewhere; false (holding) at the first that
// fails again.
bool settle_owed(WrapperState& state) {
  auto& owed = state.turn.owed;
  if (auto delivered = deliver_owed_markers(state); !delivered.ok()) {
    // The record no longer lists those that went.
    (void)keep_record_settled(state);
    begin_hold(state, HoldStep::Owed, delivered.error());
    return false;
  }
  if (auto dropped = settle_drop(state); !dropped.ok()) {
    begin_hold(state, HoldStep::Owed, dropped.error());
    return false;
  }
  if (owed.clear_note) {
    if (auto removed = clear_dropped_note(state.psyche_id); !removed.ok()) {
      begin_hold(state, HoldStep::Owed, removed.error());
      return false;
    }
    owed.clear_note = false;
  }
  // The poll's file before the record: the record keeps the input until
  // it is out of there.
  if (owed.leave_poll_file) {
    if (auto left = leave_poll_file(state.psyche_id, *owed.leave_poll_file); !left.ok()) {
      begin_hold(state, HoldStep::Owed,
                 "taken-inputs.json could not be rewritten: " + left.error());
      return false;
    }
    owed.leave_poll_file.reset();
  }
  if (owed.record) {
    if (auto removed = clear_pending_turn(state.psyche_id); !removed.ok()) {
      (void)keep_record_settled(state);
      begin_hold(state, HoldStep::Owed,
                 "pending-turn.json could not be removed: " + removed.error());
      return false;
    }
    owed.record.reset();
    owed.record_lists.reset();
  }
  while (!owed.drop_files.empty()) {
    const fs::path& file = owed.drop_files.back();
    if (auto removed = common::atomic_write::remove_record(file); !removed.ok()) {
      begin_hold(state, HoldStep::Owed,
                 fmt::format("the consumed drop {} could not be deleted: {}", file.string(),
                             removed.error()));
      return false;
    }
    log(state, fmt::format("[FILE-DROP] deleted the consumed drop {} after all", file.string()));
    owed.drop_files.pop_back();
  }
  end_hold(state, HoldStep::Owed);
  return true;
}

// `turns` more ran on the input the loop's arms were handed.
void count_turns(WrapperState& state, std::uint32_t turns) {
  if (state.turn.runs) state.turn.runs->turns += turns;
}

// The note of an input the last guard gave up on, for the next turn.
std::string endless_input_note(const WrapperState& state, std::string_view delivery,
                               std::uint32_t turns) {
  return fmt::format(
      "[Dropped input: a message from {} ({} bytes) ran {} turn(s) and kept coming back, and was "
      "given up. It may stand above in this session: do not answer it now. This turn's markers "
      "answer only the message below.]",
      reply_target(state, delivery), delivery.size(), turns);
}

// The last guard: an input that has run MAX_TURN_ATTEMPTS turns in this
// process and is handed to the arms again (its record could not be
// written, or an arm left it unsettled) runs no more. It is written to the
// log whole and dropped with its note, as one whose turns all failed; one
// that comes back after that (its file still cannot be rewritten) is
// dropped again only after a wait, so that it cannot spin the loop.
bool beyond_turn_limit(WrapperState& state, Collaborators& collaborators,
                       const std::string& delivery) {
  auto& runs = state.turn.runs;
  if (!runs || runs->delivery != delivery) {
    runs = InputRuns{delivery};
    return false;
  }
  if (runs->turns < MAX_TURN_ATTEMPTS) return false;
  if (runs->dropped) {
    runs->wait = runs->wait.count() == 0
                     ? FAULT_FIRST_WAIT
                     : std::min<std::chrono::seconds>(runs->wait * 2, FAULT_LONGEST_WAIT);
    log(state, fmt::format("[LIMIT] the dropped input ({} bytes) came back: its files cannot be "
                           "rewritten; dropped again after {} s",
                           delivery.size(), runs->wait.count()));
    collaborators.sleep_for(runs->wait);
  }
  using common::wrapper_log::timed_line;
  const std::string logged =
      timed_line(fmt::format("[LIMIT] input that ran {} turn(s) in this wrapper and was handed "
                             "over again, {} bytes:",
                             runs->turns, delivery.size())) +
      block_lines(delivery) +
      timed_line(fmt::format("[LIMIT] dropped that input after {} turn(s): no input runs more "
                             "than {}",
                             runs->turns, MAX_TURN_ATTEMPTS));
  runs->dropped = true;
  drop_with_note(state, logged, endless_input_note(state, delivery, runs->turns));
  return true;
}

// Moves the oldest input the inner poll took into the loop's record, when
// the loop has none (take_input, input_files.h); false, holding, when that
// could not be done. An input whose record could not be written stays in
// the poll's file only and does not run: run from memory, its good turn
// would forget it and the poll's file hand it over again, without end.
bool take_next_input(WrapperState& state) {
  if (state.turn.input) return true;
  TakenInput taken = take_input(state.psyche_id);
  if (taken.unreadable) {
    begin_hold(state, HoldStep::Take, "taken-inputs.json could not be read: " + *taken.unreadable);
    return false;
  }
  if (taken.unknown_form) {
    log(state, "[INPUT] taken-inputs.json is in a form this build does not know; left alone");
    return true;
  }
  if (!taken.saved.ok()) {
    begin_hold(state, HoldStep::Take,
               "pending-turn.json could not be written: " + taken.saved.error());
    return false;
  }
  end_hold(state, HoldStep::Take);
  if (!taken.input) return true;
  state.turn.input = std::move(taken.input);
  if (!taken.rest.ok()) {
    // It is in its record and still in the poll's file: its removal from
    // there is owed before it runs.
    state.turn.left_in_poll_file = true;
    state.turn.owed.leave_poll_file = std::move(taken.raw);
  }
  log(state, fmt::format("[INPUT] took a saved input ({} bytes; {} more waiting)",
                         state.turn.input->delivery.size(), taken.waiting));
  return true;
}

// Before anything runs: the owed steps made good, the next input taken,
// and what that take owes made good too. False while a hold stands.
bool ready_for_input(WrapperState& state) {
  return settle_owed(state) && take_next_input(state) && settle_owed(state);
}

// While a turn's failure cannot be cured by trying again: the input waits
// with its attempts unspent, the Self hears of it once, and the loop waits,
// longer each time, before the next try. Messages sent meanwhile wait in
// the psyche's spool.
void hold_for_fault(WrapperState& state, Collaborators& collaborators,
                    const common::turn_fault::TurnFault& fault) {
  if (auto& input = state.turn.input) {
    log_unsaved(state, end_turn(state.psyche_id, *input, input->attempts));
  }
  log(state,
      fmt::format("[FAULT] the psyche's turns cannot run: {}; {}", fault.cause, fault.advice));
  tell_self_of_fault(state, fault);
  auto& wait = state.turn.fault.wait;
  wait = wait.count() == 0 ? FAULT_FIRST_WAIT
                           : std::min<std::chrono::seconds>(wait * 2, FAULT_LONGEST_WAIT);
  log(state, fmt::format("[FAULT] next try in {} s", wait.count()));
  collaborators.sleep_for(wait);
}

// Whether a start of this agent is under way, and so may still read the
// first turn's fate and tell the user itself. A home where no start ever
// ran has no lock file: none is made here.
bool start_under_way(const WrapperState& state) {
  std::error_code ec;
  const fs::path path = common::turn_fault::start_lock_path(state.self_id);
  if (!fs::exists(path, ec)) return false;
  const auto lock = common::file_lock::FileLock::try_acquire(path);
  return lock.ok() && !lock->has_value();
}

// After a fresh session's first turn met a fault: the Self hears of it at
// once, unless a start still waits for that turn. Such a start tells the
// user and ends this wrapper (taking the psyche's perch down first); one
// whose wait ran out has said Started and tells nobody. So the wrapper
// waits for the start to be over and tells the Self only when it is still
// up then. The loop's fault hold does not tell again.
void tell_fault_of_fresh_session(WrapperState& state, Collaborators& collaborators,
                                 const TurnEnd& first) {
  if (!first.fault || state.turn.fault.reported) return;
  const auto until = collaborators.monotonic_now() + START_REPORT_WAIT;
  while (start_under_way(state) && collaborators.monotonic_now() < until &&
         !collaborators.stop_requested()) {
    collaborators.sleep_for(START_REPORT_POLL);
  }
  if (!ready_file_exists(state)) return;
  log(state, fmt::format("[FAULT] the fresh session's first turn cannot run: {}; the Self is told",
                         first.fault->cause));
  tell_self_of_fault(state, *first.fault);
}

// The record an earlier wrapper left of an input it was done with: what it
// still owes (its markers, its removal) becomes this wrapper's to make good
// before anything new is taken; the input does not run again.
void take_over_settled(WrapperState& state, PendingTurn record) {
  auto& owed = state.turn.owed;
  owed.markers = record.markers;
  owed.record_lists = owed.markers.size();
  owed.record = std::move(record);
  log(state, fmt::format("[INPUT] the input an earlier wrapper left is done with (its record says "
                         "so): not run again; {} marker(s) of its turn to deliver",
                         owed.markers.size()));
}

// The input a wrapper before this one left unfinished (killed mid-turn, or
// handed over with a failed turn's input waiting); nothing when there is
// none or it has had all its turns. False, holding, while the record is
// there and cannot be read, or it came from the poll's file and that file
// cannot be read: a take would write over an input, or run one twice.
bool take_up_pending_turn(WrapperState& state) {
  state.turn.dropped_note = load_dropped_note(state.psyche_id);
  PendingRead read = read_pending_turn(state.psyche_id);
  if (read.error) {
    begin_hold(state, HoldStep::Take, "pending-turn.json could not be read: " + *read.error);
    return false;
  }
  auto& pending = read.turn;
  if (!pending) return true;
  // A wrapper stopped while the input's removal from the poll's file was
  // owed leaves it standing there: owed again, before the input runs.
  bool owed = false;
  if (pending->taken_from) {
    const auto standing = still_in_poll_file(state.psyche_id, *pending->taken_from);
    if (!standing.ok()) {
      begin_hold(state, HoldStep::Take, "taken-inputs.json could not be read: " + standing.error());
      return false;
    }
    owed = *standing;
  }
  end_hold(state, HoldStep::Take);
  if (owed) {
    log(state,
        "[INPUT] the waiting input still stands in taken-inputs.json; its removal from "
        "there comes first");
    state.turn.owed.leave_poll_file = pending->taken_from;
    state.turn.left_in_poll_file = true;
  }
  if (pending->settled) {
    // Read only now (it could not be read at the start): made good at the
    // first round, before anything is taken.
    take_over_settled(state, std::move(*pending));
    return true;
  }
  if (pending->attempts >= MAX_TURN_ATTEMPTS) {
    give_up_input(state, *pending);
    return true;
  }
  if (pending->running) {
    // The wrapper before this one was stopped or killed in a turn on it:
    // no failure of the turn's own, so it is not counted.
    log(state, fmt::format("[RETRY] an earlier wrapper ended during a turn on its input; not "
                           "counted as a failed turn"));
  }
  state.turn.input = std::move(*pending);
  log_unsaved(state, resume_input(state.psyche_id, *state.turn.input));
  log(state, fmt::format("[RETRY] the input of an unfinished turn waits from an earlier wrapper "
                         "({} bytes, {} failed turn(s) on it)",
                         state.turn.input->delivery.size(), state.turn.input->attempts));
  return true;
}

// A commune's envelope, as `live commune` sends it, opens a delivery with
// this; its timestamp is when the Self wrote it.
constexpr std::string_view kCommuneOpening = "<EVENT type=\"commune\" timestamp=\"";

// After a good turn on a commune, the Self's commune cursor moves to the
// commune's time (never back, never past now): the echo commune then briefs
// only what the Self did after it. Other deliveries leave it.
void advance_commune_cursor(const WrapperState& state, Collaborators& collaborators,
                            std::string_view delivery) {
  const std::string_view text = common::unicode::trim_white_space(delivery);
  if (!text.starts_with(kCommuneOpening)) return;
  const std::string_view rest = text.substr(kCommuneOpening.size());
  const std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return;
  const auto written = common::time::parse_timestamp(rest.substr(0, close));
  if (!written) return;
  common::kivery::advance_last_commune_epoch(state.self_id,
                                             std::min(*written, collaborators.wall_now_secs()));
}

// The psyche's turn on a delivery no arm took, and the routing of its
// reply. Every input that came as a message is the loop's record
// (pending-turn.json), marked running for the turn's length, so that a
// wrapper killed mid-turn leaves it and the next one knows no turn failed;
// what becomes of it then is decide_turn's (turn_decision.h). A message
// whose text reads as a pulse is a pulse (its recovery runs when it got no
// reply) and such an input all the same. Only the timer's own pulse, which
// the inner poll prints after its interval and saves nowhere, has no
// record: the next one comes by itself.
void ordinary_turn(WrapperState& state, Collaborators& collaborators, const std::string& delivery) {
  const bool pulse = is_pulse(delivery);
  auto& input = state.turn.input;
  const bool recorded = input.has_value() || !pulse;
  if (recorded) {
    // A turn whose start could not be recorded does not run: the input
    // waits, held, until it can be.
    if (auto begun = begin_turn(state.psyche_id, input, delivery); !begun.ok()) {
      input->running = false;
      begin_hold(state, HoldStep::BeginTurn,
                 "pending-turn.json could not be written: " + begun.error());
      return wait_in_hold(state, collaborators);
    }
    end_hold(state, HoldStep::BeginTurn);
  }
  const TurnOutcome outcome = collaborators.resume_session_checked(state, delivery);
  const TurnEnd& end = outcome.end;
  TurnEnding ending = ending_of(end, collaborators.stop_requested());
  if (recorded) input->running = false;
  if (ending == TurnEnding::Fault) return hold_for_fault(state, collaborators, *end.fault);
  state.turn.fault = FaultHold{};
  std::uint32_t turns = 1;
  if (pulse && !outcome.reply && ending != TurnEnding::Stopped) {
    const PulseRecovery recovery = collaborators.handle_pulse_trigger_recovery(state, delivery);
    turns += recovery.turns;
    if (recovery.recovered) ending = TurnEnding::Ran;
  }
  if (outcome.reply) route_markers(state, delivery, collaborators.parse_markers(*outcome.reply));
  if (!recorded) return;
  // A stop ends the loop before its next round: only turns it did not end
  // can repeat.
  if (ending != TurnEnding::Stopped) count_turns(state, turns);
  const TurnDecision decision =
      decide_turn(pulse ? TurnKind::Pulse : TurnKind::Ordinary, input->attempts, ending);
  input->attempts = decision.attempts;
  switch (decision.next) {
    case NextStep::Done:
      finish_loop_input(state);
      advance_commune_cursor(state, collaborators, delivery);
      return;
    case NextStep::TryAgain:
      log_unsaved(state, end_turn(state.psyche_id, *input, decision.attempts));
      if (ending == TurnEnding::Stopped) {
        log(state, fmt::format("[RETRY] turn ended by a stop from outside, not counted; its input "
                               "({} bytes) waits for the next round",
                               delivery.size()));
      } else {
        log(state, fmt::format("[RETRY] turn failed (attempt {}/{}); its input ({} bytes) waits "
                               "for the next round",
                               input->attempts, MAX_TURN_ATTEMPTS, delivery.size()));
      }
      return;
    case NextStep::DropWithNote:
      give_up_input(state, *input);
      return;
    case NextStep::HoldForFault:
    case NextStep::EndAfterFinal:
      return;  // not an ordinary turn's
  }
}

// What a stop leaves the next start, as the log says it: the hold it came
// in, and what the input's record then tells.
std::string left_at_stop(const WrapperState& state) {
  const auto& owed = state.turn.owed;
  std::string line = state.turn.hold
                         ? fmt::format("stop requested during a hold ({})", state.turn.hold->what)
                         : std::string("stop requested");
  if (owed.record) {
    if (!owed.record_lists) {
      return line +
             "; the input is done with, but pending-turn.json could be neither removed nor "
             "rewritten as settled: it reads as a turn under way, and the next start runs the "
             "input again";
    }
    line += fmt::format(
        "; the input is done with and pending-turn.json says so: the next start does not run it "
        "again, it delivers the {} marker(s) the record lists and removes it",
        *owed.record_lists);
    if (*owed.record_lists > owed.markers.size()) {
      line += fmt::format(" ({} of them delivered already, which arrive twice)",
                          *owed.record_lists - owed.markers.size());
    }
    return line;
  }
  if (owed.drop_log || owed.drop_note) {
    return line + "; the input given up on keeps its record, which the next start takes up again";
  }
  if (!state.turn.hold) return line + "; ending between steps, the input's record settled";
  if (state.turn.input) return line + "; the input waits in pending-turn.json, not run";
  return line + "; nothing was taken: what waits stays where it is, for the next start";
}

// A stop from outside (`live stop`, a closed terminal) was asked for: the
// loop ends here, between steps, with the input's record as the last step
// left it.
bool stopping(WrapperState& state, Collaborators& collaborators) {
  if (!collaborators.stop_requested()) return false;
  log(state, left_at_stop(state));
  return true;
}

// An input an earlier wrapper was done with and whose record could not go
// (its removal failed, or its markers were owed) reads as settled: it is
// not run again. Its markers go, then its record, before anything else may
// fold into that record. False when a stop came while that was held.
bool settle_earlier_record(WrapperState& state, Collaborators& collaborators) {
  PendingRead read = read_pending_turn(state.psyche_id);
  // One that cannot be read is held on where it is taken up.
  if (read.error || !read.turn || !read.turn->settled) return true;
  auto& owed = state.turn.owed;
  take_over_settled(state, std::move(*read.turn));
  // Its removal from the poll's file may still be owed: the record goes
  // only after it.
  for (const auto& from = owed.record->taken_from; from;) {
    const auto standing = still_in_poll_file(state.psyche_id, *from);
    if (standing.ok()) {
      if (*standing) owed.leave_poll_file = from;
      end_hold(state, HoldStep::Take);
      break;
    }
    begin_hold(state, HoldStep::Take, "taken-inputs.json could not be read: " + standing.error());
    if (stopping(state, collaborators)) return false;
    wait_in_hold(state, collaborators);
  }
  while (!settle_owed(state)) {
    if (stopping(state, collaborators)) return false;
    wait_in_hold(state, collaborators);
  }
  return true;
}

// What the loop's rounds share: the wrapper and its collaborators, what
// one round leaves the next, and the delivery the round took.
struct Rounds {
  WrapperState& state;
  Collaborators& collaborators;
  // Blank inner polls in a row, for the backstop.
  std::uint32_t consecutive_empty = 0;
  // Set after an inner poll deferred a handoff that did not happen: the
  // next poll must not defer again, or a broken install would silence the
  // psyche (the round's own handoff check still runs every time).
  bool next_poll_as_handoff_child = false;
  // What this round's arms and turn are handed.
  std::string delivery{};
};

// Where a step leaves its round: on to the round's next step, on to the
// next round, or out of the loop, and why.
struct Then {
  enum class Way { GoOn, NextRound, EndLoop };
  Way way = Way::GoOn;
  LoopEnd why = LoopEnd::Stopped;
  bool goes_on() const { return way == Way::GoOn; }
};

constexpr Then kGoOn{};
constexpr Then kNextRound{Then::Way::NextRound};
constexpr Then end_loop(LoopEnd why) { return Then{Then::Way::EndLoop, why}; }

// A step that holds waits before the next round tries it again.
Then wait_for_next_round(Rounds& rounds) {
  wait_in_hold(rounds.state, rounds.collaborators);
  return kNextRound;
}

// The input an earlier wrapper left, taken up before the first round (what
// its inner poll saved follows at each round); false when a stop came
// while that was held.
bool take_up_earlier_input(Rounds& rounds) {
  while (!take_up_pending_turn(rounds.state)) {
    if (stopping(rounds.state, rounds.collaborators)) return false;
    wait_in_hold(rounds.state, rounds.collaborators);
  }
  return true;
}

// Whether the Self is still there. While a hold stands, an input the
// wrapper could not move yet may be the Self's signoff (in the poll's
// file, or the spool the poll could not mark): a Self gone after it is no
// orphan, and its signoff gets the final turn once the hold goes. The
// check waits for that.
Then orphan_check(Rounds& rounds) {
  WrapperState& state = rounds.state;
  const OrphanVerdict verdict =
      state.turn.hold ? OrphanVerdict{} : rounds.collaborators.check_orphan(state);
  if (verdict.kind == OrphanVerdict::Kind::SelfGone) {
    log(state, "orphan confirmed, breaking inner-poll loop");
    return end_loop(LoopEnd::OrphanConfirmed);
  }
  if (verdict.kind == OrphanVerdict::Kind::SignedOff) {
    // An input still waiting for a good turn came before the signoff: the
    // final turn gets it first.
    const std::string input = state.turn.input
                                  ? fold_inputs(state.turn.input->delivery, verdict.final_input)
                                  : verdict.final_input;
    // The final turn keeps its input itself (pending-turn.json) until a
    // turn on it went well.
    if (rounds.collaborators.final_session(state, input)) return end_loop(LoopEnd::Signoff);
  }
  return kGoOn;
}

// Hands over to a newer executable when there is one.
void hand_over_if_newer(Rounds& rounds) {
  if (auto target = rounds.collaborators.handoff_available()) {
    try_handoff(rounds.state, rounds.collaborators, *target, "HANDOFF wrapper: new target=",
                "HANDOFF wrapper: spawn failed, continuing as self");
  }
}

// Whether the ready file still stands before the inner poll; the loop ends
// when it went.
bool ready_before_poll(const WrapperState& state) {
  const bool ready = ready_file_exists(state);
  log(state, fmt::format("ready file exists: {}", ready));
  if (!ready) log(state, "ready file gone before poll, exiting");
  return ready;
}

// A session a day old gives way to a fresh one.
void refresh_daily(Rounds& rounds) {
  WrapperState& state = rounds.state;
  Collaborators& collaborators = rounds.collaborators;
  if (collaborators.monotonic_now() - state.last_fresh_launch <= DAILY_REFRESH_INTERVAL) return;
  log(state, "24h daily refresh: starting fresh session (re-injecting psyche.md)");
  const TurnEnd first = collaborators.init_session(state);
  state.last_fresh_launch = collaborators.monotonic_now();
  collaborators.emit_inwrapper_boot(state.self_id, state.session_uuid);
  tell_fault_of_fresh_session(state, collaborators, first);
}

// The waiting input's delivery, run in place of the inner poll.
std::string waiting_delivery(const WrapperState& state) {
  const PendingTurn& input = *state.turn.input;
  if (!state.turn.hold && (input.attempts > 0 || !input.session.empty())) {
    log(state, fmt::format("[RETRY] running the input of a failed turn again (attempt {}/{}, "
                           "{} bytes)",
                           input.attempts + 1, MAX_TURN_ATTEMPTS, input.delivery.size()));
  }
  return input.delivery;
}

// A poll that exited HANDOFF_DEFER_EXIT_CODE deferred a handoff to the
// wrapper, which hands over now. True when the poll deferred and the
// handoff did not happen: a poll run as a handoff child never defers, so
// only another poll's exit 2 is a deferral.
bool deferred_handoff(Rounds& rounds, const PollOutput& polled, bool as_handoff_child) {
  if (polled.exit_code != common::handoff::HANDOFF_DEFER_EXIT_CODE) return false;
  log(rounds.state, "poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
  if (auto target = rounds.collaborators.handoff_available()) {
    try_handoff(rounds.state, rounds.collaborators, *target,
                "HANDOFF wrapper (from defer): target=",
                "HANDOFF wrapper (from defer): spawn failed, continuing as self");
  } else {
    log(rounds.state,
        "HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
  }
  return !as_handoff_child;
}

// Whether the ready file still stands after a blank poll; the loop ends
// when it went.
bool ready_after_blank_poll(const WrapperState& state) {
  if (ready_file_exists(state)) return true;
  log(state, "ready file gone after empty poll, exiting");
  return false;
}

// Counts a blank poll that exited well towards the backstop; false when
// the backstop is reached. A deferral whose handoff did not happen is no
// sign of a dead poll, so it is not counted.
bool count_blank_poll(Rounds& rounds, bool deferred) {
  if (deferred) {
    rounds.next_poll_as_handoff_child = true;
    log(rounds.state, fmt::format("poll deferred without a handoff, not counted "
                                  "(consecutive_empty={}/{}); next poll runs as handoff child",
                                  rounds.consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
    return true;
  }
  ++rounds.consecutive_empty;
  log(rounds.state, fmt::format("poll returned empty stdout (consecutive_empty={}/{}, "
                                "re-checking ready file and re-arming)",
                                rounds.consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
  if (rounds.consecutive_empty < MAX_CONSECUTIVE_EMPTY_EXITS) return true;
  log(rounds.state,
      "poll returned empty stdout too many times in a row, exiting loop as safety backstop");
  return false;
}

// A poll that printed nothing and took nothing. One that failed (its spool
// or its file could not be written, most often) is no sign that nobody
// serves the perch: it is waited out, longer each time, and does not count
// towards the backstop.
Then after_blank_poll(Rounds& rounds, const PollOutput& polled, bool deferred) {
  WrapperState& state = rounds.state;
  if (polled.exit_code != 0 && polled.exit_code != common::handoff::HANDOFF_DEFER_EXIT_CODE) {
    if (!ready_after_blank_poll(state)) return end_loop(LoopEnd::ReadyGoneAfterEmptyPoll);
    begin_hold(
        state, HoldStep::Poll,
        polled.error.empty()
            ? fmt::format("its inner poll failed (exit code {}; see its log)", polled.exit_code)
            : fmt::format("its inner poll failed (exit code {}): {}", polled.exit_code,
                          polled.error));
    return wait_for_next_round(rounds);
  }
  end_hold(state, HoldStep::Poll);
  if (!count_blank_poll(rounds, deferred)) return end_loop(LoopEnd::TooManyEmptyPolls);
  if (!ready_after_blank_poll(state)) return end_loop(LoopEnd::ReadyGoneAfterEmptyPoll);
  return kNextRound;
}

// The inner poll, then what it left: a deferred handoff, the input it
// took (moved into the loop's record), or a blank.
Then poll_for_delivery(Rounds& rounds) {
  WrapperState& state = rounds.state;
  const bool as_handoff_child = std::exchange(rounds.next_poll_as_handoff_child, false);
  const auto polled = rounds.collaborators.run_inner_poll(state, as_handoff_child);
  if (!polled) {
    // No process could be made (no memory, no free process slot, an
    // executable gone for a moment): waited out, not an end.
    rounds.next_poll_as_handoff_child = as_handoff_child;
    begin_hold(state, HoldStep::Poll, "its inner poll could not be started (see its log)");
    return wait_for_next_round(rounds);
  }
  const bool deferred = deferred_handoff(rounds, *polled, as_handoff_child);
  // What the poll took is in its file, saved before it was taken.
  if (!ready_for_input(state)) return wait_for_next_round(rounds);
  if (!state.turn.input && common::unicode::is_blank(polled->output)) {
    return after_blank_poll(rounds, *polled, deferred);
  }
  end_hold(state, HoldStep::Poll);
  rounds.consecutive_empty = 0;
  log(state, fmt::format("poll returned {} bytes", polled->output.size()));
  // A long delivery arrives split into EVENT-PART lines; every arm and the
  // turn look at the envelope it was split from. A poll that saved nothing
  // (a pulse, or a poll of another kind) gives its output.
  rounds.delivery =
      state.turn.input ? state.turn.input->delivery : join_event_parts(polled->output);
  return kGoOn;
}

// The round's delivery: the input that waits, or what the inner poll
// brings. Held while an owed step or the take cannot be made.
Then take_delivery(Rounds& rounds) {
  if (!ready_for_input(rounds.state)) return wait_for_next_round(rounds);
  if (rounds.state.turn.input) {
    rounds.delivery = waiting_delivery(rounds.state);
    return kGoOn;
  }
  return poll_for_delivery(rounds);
}

// The last guard (beyond_turn_limit). The timer's pulse has no record and
// is no input.
Then turn_limit(Rounds& rounds) {
  if ((rounds.state.turn.input || !is_pulse(rounds.delivery)) &&
      beyond_turn_limit(rounds.state, rounds.collaborators, rounds.delivery)) {
    return kNextRound;
  }
  return kGoOn;
}

// A signoff gets the final turn.
Then signoff_arm(Rounds& rounds) {
  if (!is_init_signoff_envelope(rounds.delivery)) return kGoOn;
  if (rounds.collaborators.final_session(rounds.state, rounds.delivery)) {
    return end_loop(LoopEnd::Signoff);
  }
  count_turns(rounds.state, 1);
  return kGoOn;
}

// The echo commune's control line fires the forced commune.
Then fire_arm(Rounds& rounds) {
  LoopFireDispatcher fire(rounds.state, rounds.collaborators);
  if (!handle_fire_echo_commune_arm(fire, rounds.delivery)) return kGoOn;
  count_turns(rounds.state, 1);
  finish_loop_input(rounds.state);
  return kNextRound;
}

// A drop the file-drop arm handled. One that could not be claimed is not
// run: its announcement waits, held, until the claim goes through. One
// whose turn met a fault waits in its file, announced again; the loop
// holds for the fault as for any input.
Then after_file_drop(Rounds& rounds) {
  WrapperState& state = rounds.state;
  if (auto failed = std::exchange(state.turn.claim_failed, std::nullopt)) {
    begin_hold(state, HoldStep::Claim, *failed);
    return wait_for_next_round(rounds);
  }
  end_hold(state, HoldStep::Claim);
  auto fault = std::exchange(state.turn.drop_fault, std::nullopt);
  if (!fault) count_turns(state, 1);
  finish_loop_input(state);
  if (fault) hold_for_fault(state, rounds.collaborators, *fault);
  return kNextRound;
}

// A drop's own file keeps it until its turn went well; a kill during that
// turn leaves the announcement here, and the next start (which takes back
// the abandoned drop) runs it again.
Then file_drop_arm(Rounds& rounds) {
  switch (rounds.collaborators.handle_file_drop_arm(rounds.state, rounds.delivery)) {
    case FileDropOutcome::Continue:
      return after_file_drop(rounds);
    case FileDropOutcome::BreakLoop:
      finish_loop_input(rounds.state);
      log(rounds.state, "file_drop signoff teardown — breaking inner-poll loop");
      return end_loop(LoopEnd::SignoffFileDrop);
    case FileDropOutcome::Miss:
      break;
  }
  return kGoOn;
}

// The psyche's turn on a delivery no arm took.
Then psyche_turn(Rounds& rounds) {
  ordinary_turn(rounds.state, rounds.collaborators, rounds.delivery);
  if (!ready_file_exists(rounds.state)) return end_loop(LoopEnd::ReadyGoneAfterTurn);
  return kNextRound;
}

// The delivery meets its arms in order, then the turn: from here every
// input meets exactly one arm, and that arm settles it.
Then run_arms(Rounds& rounds) {
  if (const Then then = turn_limit(rounds); !then.goes_on()) return then;
  if (const Then then = signoff_arm(rounds); !then.goes_on()) return then;
  if (const Then then = fire_arm(rounds); !then.goes_on()) return then;
  if (const Then then = file_drop_arm(rounds); !then.goes_on()) return then;
  return psyche_turn(rounds);
}

// One round, its steps in the order they run.
Then run_round(Rounds& rounds) {
  WrapperState& state = rounds.state;
  if (stopping(state, rounds.collaborators)) return end_loop(LoopEnd::Stopped);
  ++state.iteration;
  log(state, fmt::format("poll iteration {} starting", state.iteration));
  if (const Then then = orphan_check(rounds); !then.goes_on()) return then;
  rounds.collaborators.fire_echo_commune_if_due(state);
  hand_over_if_newer(rounds);
  if (!ready_before_poll(state)) return end_loop(LoopEnd::ReadyGoneBeforePoll);
  refresh_daily(rounds);
  if (const Then then = take_delivery(rounds); !then.goes_on()) return then;
  // What the poll took waits in the record: a stop that came meanwhile
  // leaves it there for the next start.
  if (stopping(state, rounds.collaborators)) return end_loop(LoopEnd::Stopped);
  return run_arms(rounds);
}

// The rounds of the loop; answers why it ended.
LoopEnd loop(WrapperState& state, Collaborators& collaborators) {
  Rounds rounds{state, collaborators};
  if (!take_up_earlier_input(rounds)) return LoopEnd::Stopped;
  for (;;) {
    if (const Then then = run_round(rounds); then.way == Then::Way::EndLoop) return then.why;
  }
}

}  // namespace

void tell_self_of_fault(WrapperState& state, const common::turn_fault::TurnFault& fault) {
  if (state.turn.fault.reported) return;
  (void)guarded_deliver(
      state.self_id, state.psyche_id,
      fmt::format("The psyche of '{}' cannot run its turns: {}. To fix: {}. Nothing "
                  "is lost: its input waits and is tried again.",
                  state.self_id, fault.cause, fault.advice));
  state.turn.fault.reported = true;
}

LoopEnd run(WrapperState& state, Collaborators& collaborators) {
  log(state, fmt::format("wrapper started gen={} session={} handoff_hydrated={}", state.gen,
                         state.session_name, state.hydrated_from_handoff));
  // First of all, before any step that may hold: the file that shows a
  // hold to `live list` (kept from an earlier wrapper, it is rewritten in
  // place, so a disk already full still takes it).
  if (auto opened = common::psyche_hold::open_hold(state.psyche_id, common::process::current_pid());
      !opened.ok()) {
    log(state, fmt::format("[HOLD] wrapper-hold.json not made: {}; a hold shows in this log only",
                           opened.error()));
  }
  // A start-up step that cannot be taken holds, as a round's does.
  const StartHold hold = [&](const std::string& what) {
    begin_hold(state, HoldStep::Start, what);
    if (stopping(state, collaborators)) return false;
    wait_in_hold(state, collaborators);
    return !stopping(state, collaborators);
  };
  const auto end_with = [&](LoopEnd why) {
    common::psyche_hold::close_hold(state.psyche_id);
    cleanup(state);
    return why;
  };
  // What an earlier wrapper was done with goes first: the signoff steps
  // below may fold into its record.
  if (!settle_earlier_record(state, collaborators)) return end_with(LoopEnd::Stopped);
  // Signoffs already waiting when a cold start begins were sent to a
  // wrapper that is gone; one that comes during the first turn is meant for
  // this one. A handoff successor continues its predecessor's session, so
  // every signoff waiting for it (sent during the handoff) is current.
  // Until they are told apart, and those already taken rewritten as stale,
  // nothing runs: one taken later for a current signoff would end the
  // psyche.
  const bool cold = !state.hydrated_from_handoff && !started_by_handoff();
  std::vector<std::int64_t> stale;
  if (cold) {
    auto waiting = waiting_signoff_ids(state, hold);
    if (!waiting || !stale_saved_signoffs(state, hold)) return end_with(LoopEnd::Stopped);
    stale = std::move(*waiting);
    end_hold(state, HoldStep::Start);
  }
  if (!state.hydrated_from_handoff) {
    const TurnEnd first = collaborators.init_session(state);
    tell_fault_of_fresh_session(state, collaborators, first);
  } else {
    log(state, "HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  }
  if (!drain_stale_init_signoffs(state, stale, hold)) return end_with(LoopEnd::Stopped);
  end_hold(state, HoldStep::Start);
  take_back_abandoned_drops(state);
  return end_with(loop(state, collaborators));
}

std::optional<PollOutput> poll_psyche(WrapperState& state, bool as_handoff_child) {
  const std::uint64_t interval = select_pulse_period(state);
  const std::vector<std::string> args{"poll",     state.psyche_id,    "listen",
                                      "--psyche", "--pulse-interval", std::to_string(interval),
                                      "--once"};
  common::spawn::EnvList overrides{{common::handoff::UNDER_WRAPPER_ENV, "1"}};
  if (as_handoff_child) overrides.emplace_back(kiv::poll::HANDOFF_CHILD_ENV, "1");
  auto ran = common::spawn::spawn_capture_no_inherit(state.exe, args,
                                                     common::spawn::environment_with(overrides));
  if (!ran.ok()) {
    log(state, fmt::format("poll spawn FAILED: {}", ran.error()));
    return std::nullopt;
  }
  const std::string err = common::utf8::to_lossy(ran->err);
  const std::string_view trimmed = common::unicode::trim_white_space(err);
  log(state, fmt::format("poll exited code={} stderr={}", ran->exit_code, trimmed));
  // Its last line says why it failed, with the file and the cause.
  const std::size_t last = trimmed.rfind('\n');
  return PollOutput{ran->exit_code, common::utf8::to_lossy(ran->out),
                    std::string(common::unicode::trim_white_space(
                        last == std::string_view::npos ? trimmed : trimmed.substr(last + 1)))};
}

bool is_pulse(std::string_view delivery) {
  for (std::size_t start = 0; start <= delivery.size();) {
    auto nl = delivery.find('\n', start);
    if (nl == std::string_view::npos) nl = delivery.size();
    if (common::unicode::trim_white_space(delivery.substr(start, nl - start))
            .starts_with(kPulseToken)) {
      return true;
    }
    start = nl + 1;
  }
  return false;
}

std::string dropped_input_note(const WrapperState& state, const PendingTurn& turn) {
  return fmt::format(
      "[Dropped input: a message from {} ({} bytes) got no answer after {} failed turn(s) and was "
      "given up. It may stand above in this session: do not answer it now. This turn's markers "
      "answer only the message below.]",
      reply_target(state, turn.delivery), turn.delivery.size(), turn.attempts);
}

std::string reply_target(const WrapperState& state, std::string_view delivery) {
  std::optional<std::string> sender;
  for (std::size_t start = 0; start < delivery.size();) {
    std::size_t end = delivery.find('\n', start);
    if (end == std::string_view::npos) end = delivery.size();
    const auto from = kiv::poll::parse_event_from_attr(delivery.substr(start, end - start));
    start = end + 1;
    if (!from || !common::id_validate::validate_agent_id(*from).ok() || *from == state.psyche_id) {
      continue;
    }
    if (sender && *sender != *from) return state.self_id;  // several senders
    sender = *from;
  }
  return sender.value_or(state.self_id);
}

void route_markers(WrapperState& state, std::string_view delivery,
                   const std::vector<Marker>& markers) {
  for (const Marker& marker : markers) {
    std::string target;
    if (marker.type == "REPLY") {
      target = reply_target(state, delivery);
    } else if (marker.type == "NOTIFY") {
      target = state.self_id;
    } else {
      log(state, fmt::format("[MARKER] unknown marker type: {}", marker.type));
      continue;
    }
    log(state,
        fmt::format("[MARKER] {} to {}: {} chars", marker.type, target, marker.content.size()));
    // After one failed, the rest wait behind it, so they arrive in order.
    if (!state.turn.owed.markers.empty()) {
      state.turn.owed.markers.push_back({marker.type, target, marker.content});
      continue;
    }
    if (auto delivered = guarded_deliver(target, state.psyche_id, marker.content);
        !delivered.ok()) {
      if (refused_for_good(delivered)) {
        log_refused_marker(state, marker.type, target, marker.content, delivered.error());
        continue;
      }
      log(state, fmt::format("[MARKER] {} to {} not delivered: {}; delivered before the input's "
                             "record goes",
                             marker.type, target, delivered.error()));
      state.turn.owed.markers.push_back(
          {marker.type, target, marker.content, delivered.error_value().unsure_row});
    }
  }
}

common::Status keep_record_settled(WrapperState& state) {
  auto& owed = state.turn.owed;
  if (!owed.record || owed.record_lists == owed.markers.size()) {
    return common::Status::success();
  }
  if (auto saved = settle_input(state.psyche_id, *owed.record, owed.markers); !saved.ok()) {
    return saved;
  }
  owed.record_lists = owed.markers.size();
  return common::Status::success();
}

common::Status deliver_owed_markers(WrapperState& state) {
  auto& owed = state.turn.owed.markers;
  while (!owed.empty()) {
    OwedMarker& marker = owed.front();
    if (auto delivered =
            guarded_deliver(marker.target, state.psyche_id, marker.content, marker.unsure_row);
        !delivered.ok()) {
      if (refused_for_good(delivered)) {
        log_refused_marker(state, marker.type, marker.target, marker.content, delivered.error());
        owed.erase(owed.begin());
        continue;
      }
      // A try that stored nothing for sure leaves the row of the one
      // before it to look for; an unsure one names its own.
      if (delivered.error_value().is_unsure())
        marker.unsure_row = delivered.error_value().unsure_row;
      return common::Status::failure(fmt::format("a {} to {} could not be delivered: {}",
                                                 marker.type, marker.target, delivered.error()));
    }
    log(state, fmt::format("[MARKER] {} to {} delivered after all", marker.type, marker.target));
    owed.erase(owed.begin());
  }
  return common::Status::success();
}

}  // namespace live::wrapper
