// The psyche's input files: the one owner of the files in the psyche's
// perch that hold what the psyche was handed and has not had a good turn
// on yet. Each input is, at every instant, in exactly one of: the psyche's
// spool (or with its sender), taken-inputs.json, pending-turn.json; only a
// kill in the middle of a move leaves it in two, never in none. The
// wrapper writes these files through the operations below only; no caller
// builds a record by hand.
//
// The files:
//
//   taken-inputs.json   what the inner poll took and the wrapper has not
//                       moved yet, oldest first:
//                         {"form":1,"inputs":["<EVENT ...>...</EVENT>",...]}
//                       The inner poll appends to it (its form is
//                       common/wrapper_shared/taken_inputs.h's, the layer the
//                       poll reaches too); here it is only taken from.
//   pending-turn.json   the one input the wrapper works on, its record:
//                         {"attempts":1,"delivery":"<EVENT ...>...</EVENT>",
//                          "session":"<uuid>","running":false,
//                          "taken":{"input":"<EVENT ...>","count":2}}
//                       `taken` (PollFileEntry) only for an input moved
//                       from the poll's file; an input done with whose
//                       record could not go yet also has
//                         "settled":true,"markers":[{"type":"REPLY",
//                          "target":"alice","content":"...","row":0}]
//                       (its turn's markers still owed, in order)
//   dropped-turn.txt    the note of an input given up on, plain UTF-8
//                       text, for the next turn
//   failed-drops.json   not an input but what became of some: the commune
//                       drops whose turns failed, by path, with the text
//                       that failed, so that a drop given up on stays
//                       given up on across wrappers until its text
//                       changes (file_drop.h):
//                         {"form":1,"drops":[{"path":"/p/.claude/x-commune.md",
//                          "text":"...","turns":3,"told":true}, ...]}
//                       A file that does not parse counts as empty; one of
//                       another form is left alone, never written over.
//   first-turn.json     not here: the first turn's fate
//                       (common/wrapper_shared/turn_fault.h)
//
// `delivery` is the input as the inner poll printed it (EVENT-PART lines
// joined); its sender is the `from` of its EVENT. `attempts` counts turns
// on it that ran and failed: never a turn that our own stop or kill ended,
// which is told by `running` (true from just before a turn until its end
// is recorded, so a wrapper that finds it true at its start knows its
// predecessor was ended mid-turn). `settled` says that a turn on it went
// well (or an arm handled it) and only its record's removal is left, after
// the markers listed with it: a start that finds it so delivers those and
// removes the record, and does not run the input again. `session` names the psyche session that
// may hold the input since a turn on it began (the client keeps a prompt
// before the model answers it): a later turn in that session sends a
// continuation only when the session's transcript shows the input, and the
// input whole otherwise. After MAX_TURN_ATTEMPTS failed turns the input is
// written to the wrapper log whole and dropped, with a note to the next
// turn.
//
// Every input has one fate after the arm that handled it, and every arm of
// the loop (signoff, FIRE_ECHO_COMMUNE_NOW, file drop, pulse, ordinary
// turn) and the start-up drain leaves it in one: done (finish_input: the
// record goes), waiting for another counted try (end_turn), held for a
// client fault (end_turn, its count unspent), or dropped with its note
// (drop_input); a final turn that did not go well keeps it for the next
// start. A message whose text reads as a control is such an input too:
// its turn or its arm settles it. The timer's own pulse is never saved and
// has no record. The loop also counts in memory what it ran on each input
// (loop.h), so that none runs more than MAX_TURN_ATTEMPTS turns between
// two kills of the wrapper, even when these files cannot be written.
//
// The operations, who calls each, and why its order is crash-safe:
//
//   take_input            the loop, after each inner poll and at each
//                         round: the oldest taken input is written to
//                         pending-turn.json first, then removed from
//                         taken-inputs.json. A kill in between leaves it in
//                         both (run twice), never in neither. Only when no
//                         input is in the record: the record holds one.
//   resume_input          the loop at its start, on the record an earlier
//                         wrapper left: written back not running (a turn
//                         our own stop or kill ended is not counted).
//   begin_turn            the loop (ordinary turn) and the final turn:
//                         `running` is on disk before the turn starts, so
//                         a kill mid-turn is told from a failure.
//   end_turn              the loop and the final turn, when the input waits
//                         for another turn (failed, stopped, or held for a
//                         fault): its count and `running` off, written whole
//                         in one rename.
//   finish_input          the loop and the final turn, once a turn on the
//                         input went well or an arm handled it: the record
//                         goes only after the turn's work (its markers
//                         routed) is done. A kill before runs it again.
//   settle_input          the loop and the final turn, when the record of
//                         an input done with cannot go yet (its removal
//                         failed, or its markers are owed): it is rewritten
//                         whole as settled, with the markers still owed, so
//                         that a stop or kill from then on leaves the next
//                         start those markers to deliver and no turn to run
//                         again. Rewritten as the owed markers go; when
//                         that write fails too (a read-only home) the
//                         record still reads as running and the next start
//                         runs the input again, as after a kill.
//   drop_input            the loop, after the last failed turn, once the
//                         input stands whole in the wrapper log, flushed to
//                         stable storage: the note is on stable storage
//                         first, then the record goes. A kill in between
//                         leaves the record, which the next start drops
//                         again (with the same note).
//   fold_into_signoff     the final turn, and the orphan check for a
//                         signoff still in the spool: the waiting input (or
//                         nothing) and the signoff are written as one
//                         record, as a stale signoff, before the turn runs
//                         and before the spool rows are marked. A kill
//                         leaves them in the spool and the record, twice
//                         at worst; a next start hands the record to the
//                         psyche without being ended by it.
//   fold_stale_signoffs   the cold start's stale-signoff drain: the claimed
//                         rows are folded into the record (after any input
//                         waiting there) and written before they are
//                         marked.
//   mark_signoffs_stale   a cold start, on the signoffs its predecessor had
//                         already taken (in the record or the poll's file):
//                         each is rewritten in place as a stale signoff,
//                         one whole file at a time, so a kill leaves each
//                         as one or the other, never gone.
//   clear_dropped_note    the turn that carried the note, once it went well.
//   save_failed_drops     the file-drop arm, after each commune drop's turn
//                         and each consumed drop: the whole list, written
//                         whole (none left: the file goes). A failed write
//                         leaves the older list, and the count in memory
//                         serves this wrapper; a kill before it costs at
//                         most the turns counted since.
//
// A step whose record could not be written does not run; a removal or
// mark that failed is made good before anything new is taken. A full disk,
// an I/O error or no inode left fail the writes above as a kill ends a
// process, and no input may be lost or run twice for it: take_input that
// could not write the record leaves the input in the poll's file, and the
// loop holds it, unrun, until the record is written (a turn run from
// memory would be forgotten by its good end and taken again from the
// poll's file, without end); begin_turn that could not mark it running
// holds it likewise. A removal that failed (the poll's file's rewrite
// after take_input, the record's after finish_input or drop_input) leaves
// a file that would hand the input over again, so the loop keeps the step
// in memory and retries it, backing off, before it takes the next input
// (loop.h). The poll's file's removal is also kept on disk, by the record
// itself (`taken`), written before the removal is tried: a wrapper stopped
// while it is owed leaves it to the next start, which finds the input
// still in front of the poll's file and owes its removal again before the
// input runs. A record that is there and cannot be read may hold an input:
// nothing is written over it (no take, no fold) until it reads. A record
// whose rename took effect while the folder's flush failed counts as
// written once it reads back (atomic_write.h): it is no reason to hold,
// nor to run the input again.
//
// Writers never run at once: only the psyche's wrapper (one per agent at a
// time; a handoff successor reads after its predecessor stopped writing)
// writes pending-turn.json, dropped-turn.txt and failed-drops.json, and it
// waits for its inner poll. Every write is whole, through a private temporary sibling, a flush
// and a rename (mode 0600: they hold message text). The dropped note is
// flushed like the record: the record's removal follows it, and a next turn
// that lacked the note could answer the dropped input's sender by mistake.
// A pending-turn.json that does not parse counts as absent. A previous
// release sharing the home reads `attempts` and `delivery` only, and runs
// the input as its own; fields are added, never renamed. Stopping or
// clearing the psyche keeps these files, as they keep the undelivered rows
// of the spool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace live::wrapper {

/// Failed turns on one input before it is dropped: the first and two more.
inline constexpr std::uint32_t MAX_TURN_ATTEMPTS = 3;

/// An input as it stood at the front of taken-inputs.json when take_input
/// moved it into the record, and how many inputs that file held then. The
/// file only grows by the inner poll, which does not run while the record
/// holds an input: while it holds that many or more with the same input in
/// front, the input's removal from there is still owed.
struct PollFileEntry {
  std::string raw;
  std::size_t count = 0;
  bool operator==(const PollFileEntry&) const = default;
};

/// A marker of a reply, addressed, whose delivery failed.
struct OwedMarker {
  std::string type;  ///< "REPLY", "NOTIFY"
  std::string target;
  std::string content;
  /// The spool row a failed delivery may have stored all the same
  /// (Error::unsure_row); the next try looks for it first. 0: none.
  std::int64_t unsure_row = 0;
  bool operator==(const OwedMarker&) const = default;
};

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
  /// Where it stood in the poll's file, when it came from there.
  std::optional<PollFileEntry> taken_from{};
  /// It is done with: only `markers` and the record's removal are left.
  bool settled = false;
  /// A settled input's markers still owed, in order.
  std::vector<OwedMarker> markers{};
  bool operator==(const PendingTurn&) const = default;
};

/// kivery/<psyche_id>/pending-turn.json
std::filesystem::path pending_turn_path(std::string_view psyche_id);

/// kivery/<psyche_id>/dropped-turn.txt
std::filesystem::path dropped_note_path(std::string_view psyche_id);

/// One input made of `waiting` (an input that came first, or nothing) and
/// `then` (what follows it, such as the signoff it is folded into): joined
/// by one line feed, as the inner poll prints inputs one after another.
/// The one way inputs are joined.
std::string fold_inputs(std::string_view waiting, std::string_view then);

/// The waiting input of perch `psyche_id`; nothing when there is none or
/// the file does not parse (or cannot be read: see read_pending_turn).
std::optional<PendingTurn> load_pending_turn(std::string_view psyche_id);

/// What the record holds.
struct PendingRead {
  /// The waiting input; nothing when there is none or the file does not
  /// parse.
  std::optional<PendingTurn> turn;
  /// The file is there and could not be read (the cause): it may hold an
  /// input, so nothing may be written over it until it reads.
  std::optional<std::string> error;
};

/// Reads the record of perch `psyche_id`.
PendingRead read_pending_turn(std::string_view psyche_id);

/// "pending-turn.json not written: <cause>": the one wording of a record's
/// failed write in the wrapper's log, whichever step wrote it.
std::string record_not_written(std::string_view cause);

/// The note waiting for the next turn of perch `psyche_id`, if any.
std::optional<std::string> load_dropped_note(std::string_view psyche_id);

/// A commune drop whose turns failed: the text that failed and how many
/// turns failed on it.
struct FailedDrop {
  std::string text;
  std::uint32_t turns = 0;
  /// The Self was told that it waits for a new text.
  bool told = false;
  bool operator==(const FailedDrop&) const = default;
};

/// Failed drops by the drop file's path.
using FailedDrops = std::map<std::string, FailedDrop>;

/// kivery/<psyche_id>/failed-drops.json
std::filesystem::path failed_drops_path(std::string_view psyche_id);

/// The failed drops of perch `psyche_id` (none when the file is missing or
/// does not parse); nothing when the file is of a form this build does not
/// know.
std::optional<FailedDrops> load_failed_drops(std::string_view psyche_id);

// The operations (above: who calls each, and why its order is safe).

/// What take_input found.
struct TakenInput {
  /// The oldest taken input, as a new record; nothing when none waits or
  /// the poll's file is in a form this build does not know.
  std::optional<PendingTurn> input;
  /// Inputs left in the poll's file after it.
  std::size_t waiting = 0;
  /// The poll's file is in a form this build does not know: left alone.
  bool unknown_form = false;
  /// The poll's file is there and could not be read (the cause): nothing
  /// taken, nothing written.
  std::optional<std::string> unreadable;
  /// The record's write; when it failed `input` is nothing and the input
  /// stays in the poll's file only.
  common::Status saved = common::Status::success();
  /// The input as it stood in the poll's file: when `rest` failed its
  /// removal from there is still owed (leave_poll_file).
  PollFileEntry raw;
  /// The poll's file's rewrite without it.
  common::Status rest = common::Status::success();
};

/// Moves the oldest input of taken-inputs.json into pending-turn.json,
/// EVENT-PART lines joined.
TakenInput take_input(std::string_view psyche_id);

/// Writes `input` (an earlier wrapper's record) back as not running.
common::Status resume_input(std::string_view psyche_id, PendingTurn& input);

/// Marks `input` running and writes it: a turn on it begins.
common::Status begin_turn(std::string_view psyche_id, PendingTurn& input);

/// As above, for a turn on `delivery`: when `input` holds no record of it
/// (a delivery the inner poll printed without saving it), a new record,
/// with no turns on it yet, takes its place.
common::Status begin_turn(std::string_view psyche_id, std::optional<PendingTurn>& input,
                          std::string_view delivery);

/// Records a turn's end on an input that waits for another: `attempts`
/// failed turns so far, no longer running.
common::Status end_turn(std::string_view psyche_id, PendingTurn& input, std::uint32_t attempts);

/// The input is done with: its record goes. A failed removal is the
/// caller's to retry before it takes anything new.
common::Status finish_input(std::string_view psyche_id);

/// The input is done with and its record cannot go yet: `input` is written
/// back as settled (not running), with `markers` still owed.
common::Status settle_input(std::string_view psyche_id, PendingTurn& input,
                            const std::vector<OwedMarker>& markers);

/// Gives the input up: `note` for the next turn is written first, then the
/// record goes; when the note could not be written the record stays. Safe
/// to call again with the same note until it succeeds.
common::Status drop_input(std::string_view psyche_id, std::string_view note);

/// Removes `entry` (an input moved into the record already) from the front
/// of the poll's file, when it still stands there as it stood when it was
/// taken (PollFileEntry): the owed end of a take_input whose rewrite
/// failed. An identical input the file holds besides it stays.
common::Status leave_poll_file(std::string_view psyche_id, const PollFileEntry& entry);

/// Whether `entry` still stands in front of the poll's file as it stood
/// when it was taken: its removal is owed. An error when the file cannot
/// be read (the cause): nothing can be told then.
common::Result<bool> still_in_poll_file(std::string_view psyche_id, const PollFileEntry& entry);

/// What fold_into_signoff wrote.
struct SignoffRecord {
  PendingTurn record;
  common::Status saved = common::Status::success();
};

/// Writes the record of a final turn's input: `waiting` (an input that
/// came before, or nothing) folded into `signoff`, as a stale signoff.
SignoffRecord fold_into_signoff(std::string_view psyche_id, std::string_view waiting,
                                std::string_view signoff);

/// Folds `stale` (stale signoffs taken from the spool at a cold start) into
/// the waiting input (a new one when none waits) and writes it; the caller
/// marks the rows only once this succeeded.
common::Status fold_stale_signoffs(std::string_view psyche_id, std::string_view stale);

/// What mark_signoffs_stale rewrote, and whether each went well: a failure
/// says which step failed ("could not be read: …", "could not be rewritten: …").
struct StaleMarks {
  common::Status pending = common::Status::success();
  common::Status taken = common::Status::success();
};

/// Rewrites every signoff already taken (the record's input, the poll's
/// file's inputs) as a stale signoff.
StaleMarks mark_signoffs_stale(std::string_view psyche_id);

/// The note went with a turn that went well: it goes. A failed removal is
/// the caller's to retry before the next turn (left, the note would stand
/// in front of it again).
common::Status clear_dropped_note(std::string_view psyche_id);

// The files' own writes, for the operations and for tests that set up a
// state; callers use the operations.

/// Replaces the waiting input of perch `psyche_id` with `turn`.
common::Status save_pending_turn(std::string_view psyche_id, const PendingTurn& turn);

/// Removes the waiting input of perch `psyche_id`, if any.
common::Status clear_pending_turn(std::string_view psyche_id);

/// Replaces the note of perch `psyche_id`, on stable storage.
common::Status save_dropped_note(std::string_view psyche_id, std::string_view note);

/// Replaces the failed drops of perch `psyche_id` with `drops`, on stable
/// storage; no drops: the file goes. A file of a form this build does not
/// know is left alone (success).
common::Status save_failed_drops(std::string_view psyche_id, const FailedDrops& drops);

}  // namespace live::wrapper
