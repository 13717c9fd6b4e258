// The input of a psyche turn that has not had a good run yet, kept in the
// psyche's perch as "pending-turn.json" so that it outlives a failed turn,
// the wrapper's own death and a handoff:
//
//   {"attempts":1,"delivery":"<EVENT type=\"commune\" ...>...</EVENT>"}
//
// The loop writes it before it runs the turn of an ordinary delivery (so a
// wrapper killed mid-turn leaves it behind), removes it after a good turn,
// and counts a failed one (a non-zero exit, a kill, the time limit) in it;
// a wrapper starting with it in place runs that input again before it polls.
// `attempts` is the number of turns begun on the input. After
// MAX_TURN_ATTEMPTS the input is written to the wrapper log whole and
// dropped.
//
// Only the psyche's wrapper (one per agent at a time; a handoff successor
// reads it after its predecessor has stopped writing) reads and writes the
// file. It is replaced whole through a private temporary sibling and a
// rename (mode 0600: it holds message text); a file that does not parse
// counts as absent. Stopping or clearing the psyche keeps it, as they keep
// the undelivered rows of the spool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace live::wrapper {

/// Turns begun on one input before it is dropped: the first and two more.
inline constexpr std::uint32_t MAX_TURN_ATTEMPTS = 3;

/// A turn's input waiting for a good run.
struct PendingTurn {
  /// The delivery exactly as the turn was given it.
  std::string delivery;
  /// Turns begun on it so far.
  std::uint32_t attempts = 0;
  bool operator==(const PendingTurn&) const = default;
};

/// kivery/<psyche_id>/pending-turn.json
std::filesystem::path pending_turn_path(std::string_view psyche_id);

/// The waiting input of perch `psyche_id`; nothing when there is none or
/// the file does not parse.
std::optional<PendingTurn> load_pending_turn(std::string_view psyche_id);

/// Replaces the waiting input of perch `psyche_id` with `turn`.
common::Status save_pending_turn(std::string_view psyche_id, const PendingTurn& turn);

/// Removes the waiting input of perch `psyche_id`, if any.
void clear_pending_turn(std::string_view psyche_id);

// The note of a dropped input, "dropped-turn.txt" beside pending-turn.json:
// the dropped input may still stand in the psyche's session, so the next
// turn is told it was given up on and that its markers answer the new
// input only. Kept until a turn that carried it went well, across a
// wrapper's death and a handoff; written like pending-turn.json.

/// kivery/<psyche_id>/dropped-turn.txt
std::filesystem::path dropped_note_path(std::string_view psyche_id);

/// The note waiting for the next turn of perch `psyche_id`, if any.
std::optional<std::string> load_dropped_note(std::string_view psyche_id);

/// Replaces the note of perch `psyche_id`.
common::Status save_dropped_note(std::string_view psyche_id, std::string_view note);

/// Removes the note of perch `psyche_id`, if any.
void clear_dropped_note(std::string_view psyche_id);

}  // namespace live::wrapper
