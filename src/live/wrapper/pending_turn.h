// The wrapper's record of its inputs: the files in the psyche's perch that
// hold what the psyche was handed and has not had a good turn on yet. Each
// input is, at every instant, in exactly one of: the psyche's spool (or
// with its sender), taken-inputs.json, pending-turn.json; only a kill in
// the middle of a move leaves it in two, never in none.
//
//   file                writer                         reader
//   taken-inputs.json   the inner poll (appends what   the wrapper, which moves
//                       it takes, before it marks or   its oldest input into
//                       takes it;                      pending-turn.json
//                       common/wrapper/taken_inputs.h)
//   pending-turn.json   the wrapper: the input of the  the wrapper, at every
//                       current turn and its record    round and at its start
//                       (below; the loop, and the      (a revive after a kill
//                       final turn for its own input   or a stop runs it)
//                       as a stale signoff); the
//                       orphan check and the stale-
//                       signoff drain put what they
//                       take here before they mark it;
//                       an input folded into another
//                       (a waiting one into the
//                       signoff) is joined by
//                       fold_inputs
//   dropped-turn.txt    the wrapper, when it gives an  the wrapper: the next
//                       input up                       turn carries the note
//   first-turn.json     the wrapper's first turn       `live start`
//                       (common/wrapper/turn_fault.h)
//
// pending-turn.json, one input and its record:
//
//   {"attempts":1,"delivery":"<EVENT ...>...</EVENT>",
//    "session":"<uuid>","running":false}
//
// `delivery` is the input as the inner poll printed it (EVENT-PART lines
// joined); its sender is the `from` of its EVENT. `attempts` counts turns
// on it that ran and failed: never a turn that our own stop or kill ended
// (a stop, a killed wrapper), which is told by `running` (true from
// just before a turn until its end is recorded, so a wrapper that finds it
// true at its start knows its predecessor was ended mid-turn). `session`
// names the psyche session that may hold the input since a turn on it
// began (the client keeps a prompt before the model answers it): a later
// turn in that session sends a continuation only when the session's
// transcript shows the input, and the input whole otherwise. After
// MAX_TURN_ATTEMPTS failed turns the input is written to the wrapper log
// whole and dropped, with a note (dropped-turn.txt) to the next turn.
//
// A previous release sharing the home reads `attempts` and `delivery` only,
// and runs the input as its own; fields are added, never renamed. Only the
// psyche's wrapper (one per agent at a time; a handoff successor reads it
// after its predecessor has stopped writing) writes the file, whole through
// a private temporary sibling, a flush and a rename (mode 0600: it holds
// message text); a file that does not parse counts as absent. Stopping or
// clearing the psyche keeps it, as they keep the undelivered rows of the
// spool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace live::wrapper {

/// Failed turns on one input before it is dropped: the first and two more.
inline constexpr std::uint32_t MAX_TURN_ATTEMPTS = 3;

/// A turn's input waiting for a good run, and its fate so far.
struct PendingTurn {
  /// The delivery exactly as the turn was given it.
  std::string delivery;
  /// Turns on it that ran and failed.
  std::uint32_t attempts = 0;
  /// The psyche session that holds it already; empty when none does.
  std::string session;
  /// A turn on it has begun and its end is not yet recorded.
  bool running = false;
  bool operator==(const PendingTurn&) const = default;
};

/// kivery/<psyche_id>/pending-turn.json
std::filesystem::path pending_turn_path(std::string_view psyche_id);

/// One input made of `waiting` (an input that came first, or nothing) and
/// `then` (what follows it, such as the signoff it is folded into): joined
/// by one line feed, as the inner poll prints inputs one after another.
/// The one way inputs are joined: the loop's final turn, the orphan check's
/// waiting signoff and the stale-signoff drain all use it.
std::string fold_inputs(std::string_view waiting, std::string_view then);

/// The waiting input of perch `psyche_id`; nothing when there is none or
/// the file does not parse.
std::optional<PendingTurn> load_pending_turn(std::string_view psyche_id);

/// Replaces the waiting input of perch `psyche_id` with `turn`.
common::Status save_pending_turn(std::string_view psyche_id, const PendingTurn& turn);

/// Removes the waiting input of perch `psyche_id`, if any.
void clear_pending_turn(std::string_view psyche_id);

/// The record of a final turn's input: `waiting` (an input that came
/// before, or nothing) folded into `signoff`, as a stale signoff, so that a
/// next start hands it to the psyche without being ended by it. The final
/// turn and the orphan check's waiting signoff write it before its turn
/// (or before the spool rows it holds are marked).
PendingTurn signoff_record(std::string_view waiting, std::string_view signoff);

/// Folds `stale` (stale signoffs taken from the spool at a cold start) into
/// the waiting input of perch `psyche_id` (a new one when none waits) and
/// writes it; the caller marks the rows only once this succeeded.
common::Status fold_stale_signoffs(std::string_view psyche_id, std::string_view stale);

/// Gives the waiting input of perch `psyche_id` up: the note for the next
/// turn is written first, then the record goes (a kill in between leaves
/// the record, which the next start drops again).
common::Status drop_pending_turn(std::string_view psyche_id, std::string_view note);

// The note of a dropped input, "dropped-turn.txt": the dropped input may
// still stand in the psyche's session, so the next turn is told it was
// given up on and that its markers answer the new input only. Kept until a
// turn that carried it went well, across a wrapper's death and a handoff;
// written like pending-turn.json.

/// kivery/<psyche_id>/dropped-turn.txt
std::filesystem::path dropped_note_path(std::string_view psyche_id);

/// The note waiting for the next turn of perch `psyche_id`, if any.
std::optional<std::string> load_dropped_note(std::string_view psyche_id);

/// Replaces the note of perch `psyche_id`.
common::Status save_dropped_note(std::string_view psyche_id, std::string_view note);

/// Removes the note of perch `psyche_id`, if any.
void clear_dropped_note(std::string_view psyche_id);

}  // namespace live::wrapper
