/*
 * Keeps a psyche's current input on disk while the wrapper works on it, so that the work can be
 * picked up again after a restart. take_input moves the front entry of the poll's file into the
 * pending record; begin_turn, end_turn and settle_input rewrite that record as the turn proceeds,
 * and finish_input or drop_input removes it. Taking and dropping write the new place before
 * clearing the old one, so a stop in between leaves a text in two places rather than in none. A
 * dropped note and a list of failed drops stand beside the record, and the signoff functions
 * rewrite texts that are already stored.
 */
#include "live/wrapper/input_files.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/platform/atomic_write.h"
#include "common/text/json_read.h"
#include "common/wrapper_shared/control_message.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "live/wrapper/part_join.h"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "pending-turn.json";
constexpr const char* kDroppedName = "dropped-turn.txt";
constexpr const char* kFailedDropsName = "failed-drops.json";
constexpr int kFailedDropsForm = 1;

}  // namespace

fs::path pending_turn_path(std::string_view psyche_id) {
  return common::kivery::perch_dir(psyche_id) / kFileName;
}

// Puts exactly one line break between the two texts when the first lacks one: "a" and "b" give
// "a\nb", and so do "a\n" and "b". An empty `waiting` adds no leading break, and nothing is added
// after `then`.
std::string fold_inputs(std::string_view waiting, std::string_view then) {
  std::string joined(waiting);
  if (!joined.empty() && joined.back() != '\n') joined.push_back('\n');
  joined.append(then);
  return joined;
}

namespace {

std::optional<PendingTurn> parse_pending_turn(const std::string& text) {
  const auto doc = common::json_read::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto attempts = doc->find("attempts");
  const auto delivery = doc->find("delivery");
  // These two fields are required; without either, or with a negative attempt count, the whole
  // text counts as no record.
  if (attempts == doc->end() || !attempts->is_number_unsigned() || delivery == doc->end() ||
      !delivery->is_string()) {
    return std::nullopt;
  }
  const auto count = attempts->get<std::uint64_t>();
  PendingTurn turn;
  turn.delivery = delivery->get<std::string>();
  // Compared in 64 bits before narrowing: 4294967297 would otherwise turn into 1 and hand the
  // input fresh attempts.
  turn.attempts = count > MAX_TURN_ATTEMPTS ? MAX_TURN_ATTEMPTS : static_cast<std::uint32_t>(count);
  // Fields a previous release does not write: absent, they say nothing.
  if (const auto session = doc->find("session"); session != doc->end() && session->is_string()) {
    turn.session = session->get<std::string>();
  }
  if (const auto running = doc->find("running"); running != doc->end() && running->is_boolean()) {
    turn.running = running->get<bool>();
  }
  if (const auto taken = doc->find("taken"); taken != doc->end() && taken->is_object()) {
    const auto input = taken->find("input");
    const auto count = taken->find("count");
    // Both halves are needed to recognise the entry in the poll's file later, so one alone leaves
    // taken_from empty.
    if (input != taken->end() && input->is_string() && count != taken->end() &&
        count->is_number_unsigned()) {
      turn.taken_from = PollFileEntry{input->get<std::string>(), count->get<std::size_t>()};
    }
  }
  if (const auto settled = doc->find("settled"); settled != doc->end() && settled->is_boolean()) {
    turn.settled = settled->get<bool>();
  }
  // Markers count only on a settled record, which is why `settled` has to be read before them.
  if (const auto markers = doc->find("markers");
      turn.settled && markers != doc->end() && markers->is_array()) {
    for (const auto& entry : *markers) {
      if (!entry.is_object()) continue;
      const auto type = entry.find("type");
      const auto target = entry.find("target");
      const auto content = entry.find("content");
      // One malformed marker is passed over without losing the others.
      if (type == entry.end() || !type->is_string() || target == entry.end() ||
          !target->is_string() || content == entry.end() || !content->is_string()) {
        continue;
      }
      OwedMarker marker{type->get<std::string>(), target->get<std::string>(),
                        content->get<std::string>()};
      // A row that is not an integer leaves unsure_row at its default.
      if (const auto row = entry.find("row"); row != entry.end() && row->is_number_integer()) {
        marker.unsure_row = row->get<std::int64_t>();
      }
      turn.markers.push_back(std::move(marker));
    }
  }
  return turn;
}

}  // namespace

// Keeps a failed read apart from having nothing to resume. Text that was read but does not parse
// as a record yields neither turn nor error, the same answer as when there is no text at all.
PendingRead read_pending_turn(std::string_view psyche_id) {
  PendingRead out;
  auto record = common::file_read::read_record(pending_turn_path(psyche_id));
  if (record.error) {
    out.error = std::move(record.error);
    return out;
  }
  if (!record.text) return out;
  out.turn = parse_pending_turn(*record.text);
  return out;
}

std::string record_not_written(std::string_view cause) {
  return std::string(kFileName) + " not written: " + std::string(cause);
}

// Drops the read error, so the caller cannot tell an unreadable record from none. Code about to
// overwrite the record needs read_pending_turn instead, as fold_stale_signoffs does.
std::optional<PendingTurn> load_pending_turn(std::string_view psyche_id) {
  return read_pending_turn(psyche_id).turn;
}

common::Status save_pending_turn(std::string_view psyche_id, const PendingTurn& turn) {
  // A perch whose directory went (cleared by hand) still keeps its input;
  // a directory that is a link or another user's keeps none.
  const fs::path dir = common::kivery::perch_dir(psyche_id);
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return st;
  nlohmann::ordered_json doc;
  doc["attempts"] = turn.attempts;
  doc["delivery"] = turn.delivery;
  doc["session"] = turn.session;
  doc["running"] = turn.running;
  // Left out when the input did not come from the poll's file, which the parser reads back as an
  // empty taken_from.
  if (turn.taken_from) {
    doc["taken"] = {{"input", turn.taken_from->raw}, {"count", turn.taken_from->count}};
  }
  // Written only when true, together with the markers, since the parser ignores markers on a
  // record that is not settled.
  if (turn.settled) {
    doc["settled"] = true;
    doc["markers"] = nlohmann::ordered_json::array();
    for (const OwedMarker& marker : turn.markers) {
      doc["markers"].push_back({{"type", marker.type},
                                {"target", marker.target},
                                {"content", marker.content},
                                {"row", marker.unsure_row}});
    }
  }
  // With the default handler, dump throws on text that is not valid UTF-8. Replacing the bad bytes
  // still saves the input, though those bytes come back as replacement characters.
  return common::atomic_write::write_record(
      pending_turn_path(psyche_id),
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

common::Status clear_pending_turn(std::string_view psyche_id) {
  return common::atomic_write::remove_record(pending_turn_path(psyche_id));
}

fs::path dropped_note_path(std::string_view psyche_id) {
  return common::kivery::perch_dir(psyche_id) / kDroppedName;
}

std::optional<std::string> load_dropped_note(std::string_view psyche_id) {
  auto text = common::file_read::read_utf8_file(dropped_note_path(psyche_id));
  // An empty file means the same as no note.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

common::Status save_dropped_note(std::string_view psyche_id, std::string_view note) {
  const fs::path dir = common::kivery::perch_dir(psyche_id);
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return st;
  return common::atomic_write::write_record(dropped_note_path(psyche_id), note);
}

common::Status clear_dropped_note(std::string_view psyche_id) {
  if (auto removed = common::atomic_write::remove_record(dropped_note_path(psyche_id));
      !removed.ok()) {
    return common::Status::failure(std::string(kDroppedName) +
                                   " could not be removed: " + removed.error());
  }
  return common::Status::success();
}

fs::path failed_drops_path(std::string_view psyche_id) {
  return common::kivery::perch_dir(psyche_id) / kFailedDropsName;
}

// Returns nullopt only for a JSON object whose `form` is missing or is not this one, which
// save_failed_drops takes as a sign to keep its hands off. A file that cannot be read or is no
// JSON object gives an empty map, and so may be written over.
std::optional<FailedDrops> load_failed_drops(std::string_view psyche_id) {
  FailedDrops drops;
  const auto text = common::file_read::read_file(failed_drops_path(psyche_id));
  if (!text) return drops;
  const auto doc = common::json_read::parse_strict(*text);
  if (!doc || !doc->is_object()) return drops;
  const auto form = doc->find("form");
  if (form == doc->end() || !form->is_number_integer() || form->get<int>() != kFailedDropsForm) {
    return std::nullopt;
  }
  const auto list = doc->find("drops");
  if (list == doc->end() || !list->is_array()) return drops;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    const auto body = entry.find("text");
    const auto turns = entry.find("turns");
    if (path == entry.end() || !path->is_string() || body == entry.end() || !body->is_string() ||
        turns == entry.end() || !turns->is_number_unsigned()) {
      continue;
    }
    FailedDrop drop;
    drop.text = body->get<std::string>();
    // Limited in 64 bits before the cast, for the same reason as the attempts of a pending turn.
    drop.turns = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(turns->get<std::uint64_t>(), MAX_TURN_ATTEMPTS));
    if (const auto told = entry.find("told"); told != entry.end() && told->is_boolean()) {
      drop.told = told->get<bool>();
    }
    // If a path occurs twice, the later entry wins.
    drops[path->get<std::string>()] = std::move(drop);
  }
  return drops;
}

common::Status save_failed_drops(std::string_view psyche_id, const FailedDrops& drops) {
  // A file in another form is left exactly as it is and success is reported, so the drops at hand
  // are not stored in that case.
  if (!load_failed_drops(psyche_id)) return common::Status::success();  // another form
  // No drops are represented by no file, not by an empty list.
  if (drops.empty()) return common::atomic_write::remove_record(failed_drops_path(psyche_id));
  nlohmann::ordered_json doc;
  doc["form"] = kFailedDropsForm;
  doc["drops"] = nlohmann::ordered_json::array();
  for (const auto& [path, drop] : drops) {
    doc["drops"].push_back(
        {{"path", path}, {"text", drop.text}, {"turns", drop.turns}, {"told", drop.told}});
  }
  const fs::path dir = common::kivery::perch_dir(psyche_id);
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return st;
  return common::kivery::durable_write_string(
      failed_drops_path(psyche_id),
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Moves the front entry of the poll's file into the pending record. The result tells the outcomes
// apart: `unreadable` or `unknown_form` when the file could not be used, neither of them and no
// `raw` when it was empty, a failed `saved` when the entry stays where it was, and `input` once
// the record holds it.
TakenInput take_input(std::string_view psyche_id) {
  TakenInput out;
  auto taken = common::taken_inputs::read(psyche_id);
  if (taken.error) {
    out.unreadable = std::move(taken.error);
    return out;
  }
  if (taken.unknown_form) {
    out.unknown_form = true;
    return out;
  }
  auto& inputs = taken.inputs;
  if (inputs.empty()) return out;
  // Remembers the entry's exact text and how many entries stood there, itself included. With three
  // entries the count is 3 and `waiting` becomes 2.
  out.raw = PollFileEntry{inputs.front(), inputs.size()};
  // The delivery is the joined form and may differ from the stored text, so the raw entry goes
  // into the record as well; stands_in_front compares against that.
  PendingTurn record{join_event_parts(inputs.front()), 0, "", false, out.raw};
  out.waiting = inputs.size() - 1;
  out.saved = save_pending_turn(psyche_id, record);
  // Only once the record holds it does it leave the poll's file.
  if (!out.saved.ok()) return out;
  out.input = std::move(record);
  inputs.erase(inputs.begin());
  // If this fails, the input is still handed out and the entry stands in both files. taken_from in
  // the record is what lets still_in_poll_file and leave_poll_file find it later.
  out.rest = common::taken_inputs::replace(psyche_id, inputs);
  return out;
}

namespace {

// Whether `inputs` still hold `entry` in front as it was taken.
bool stands_in_front(const std::vector<std::string>& inputs, const PollFileEntry& entry) {
  // The text alone is not enough when the same input was sent twice. Taken from A, A, B the count
  // is 3; after the removal A, B is left, and its size of 2 shows that the A now in front is
  // another one.
  return !inputs.empty() && inputs.front() == entry.raw && inputs.size() >= entry.count;
}

}  // namespace

// A read failure is returned as an error, not as false, because false would claim that the entry
// has left the file.
common::Result<bool> still_in_poll_file(std::string_view psyche_id, const PollFileEntry& entry) {
  const auto taken = common::taken_inputs::read(psyche_id);
  if (taken.error) return common::Result<bool>::failure("cannot be read: " + *taken.error);
  // A form this build does not know was not written by it: nothing of
  // ours stands there.
  if (taken.unknown_form) return false;
  return stands_in_front(taken.inputs, entry);
}

common::Status leave_poll_file(std::string_view psyche_id, const PollFileEntry& entry) {
  auto taken = common::taken_inputs::read(psyche_id);
  if (taken.error) return common::Status::failure("cannot be read: " + *taken.error);
  if (taken.unknown_form) return common::Status::success();
  auto& inputs = taken.inputs;
  // An entry that no longer stands in front counts as having left, so nothing is removed in its
  // place.
  if (!stands_in_front(inputs, entry)) return common::Status::success();
  inputs.erase(inputs.begin());
  return common::taken_inputs::replace(psyche_id, inputs);
}

// Clears the running mark but keeps the attempts and the session, so the input goes on with the
// count it had.
common::Status resume_input(std::string_view psyche_id, PendingTurn& input) {
  input.running = false;
  return save_pending_turn(psyche_id, input);
}

// Meant to be called before the turn starts: a record found later with `running` set shows that a
// turn had begun and did not reach end_turn. The attempts are not raised here.
common::Status begin_turn(std::string_view psyche_id, PendingTurn& input) {
  input.running = true;
  return save_pending_turn(psyche_id, input);
}

common::Status begin_turn(std::string_view psyche_id, std::optional<PendingTurn>& input,
                          std::string_view delivery) {
  // The same delivery keeps its record, with its attempts and session. A different text starts a
  // new one at zero attempts, with no link to the poll's file.
  if (!input || input->delivery != delivery)
    input = PendingTurn{std::string(delivery), 0, "", false, std::nullopt};
  return begin_turn(psyche_id, *input);
}

// `attempts` is the new total, not an increment; the caller does the counting.
common::Status end_turn(std::string_view psyche_id, PendingTurn& input, std::uint32_t attempts) {
  input.attempts = attempts;
  input.running = false;
  return save_pending_turn(psyche_id, input);
}

common::Status finish_input(std::string_view psyche_id) { return clear_pending_turn(psyche_id); }

// Marks the input as done with while its markers are still owed. They are stored in the same write
// as the settled flag, so a restart before finish_input finds both and need not run the input
// again.
common::Status settle_input(std::string_view psyche_id, PendingTurn& input,
                            const std::vector<OwedMarker>& markers) {
  input.running = false;
  input.settled = true;
  input.markers = markers;
  return save_pending_turn(psyche_id, input);
}

// The note is written before the record goes. If the removal fails, both exist, and calling again
// with the same note just rewrites it and retries the removal.
common::Status drop_input(std::string_view psyche_id, std::string_view note) {
  if (auto saved = save_dropped_note(psyche_id, note); !saved.ok()) {
    return common::Status::failure(std::string(kDroppedName) +
                                   " could not be written: " + saved.error());
  }
  if (auto removed = clear_pending_turn(psyche_id); !removed.ok()) {
    return common::Status::failure(std::string(kFileName) +
                                   " could not be removed: " + removed.error());
  }
  return common::Status::success();
}

// Builds the record from scratch, so attempts, session and any link to the poll's file start at
// their defaults, and a record already stored is replaced. The record is returned even when the
// save failed, with the outcome in `saved`.
SignoffRecord fold_into_signoff(std::string_view psyche_id, std::string_view waiting,
                                std::string_view signoff) {
  SignoffRecord out;
  out.record.delivery = common::control_message::as_stale_signoff(fold_inputs(waiting, signoff));
  out.saved = save_pending_turn(psyche_id, out.record);
  return out;
}

common::Status fold_stale_signoffs(std::string_view psyche_id, std::string_view stale) {
  // A record that cannot be read may hold an input: not written over.
  PendingRead read = read_pending_turn(psyche_id);
  if (read.error) {
    return common::Status::failure(std::string(kFileName) + " could not be read: " + *read.error);
  }
  // Without a stored turn the signoffs become a delivery of their own. With one they are appended
  // after its text, and its attempts and session stay.
  PendingTurn turn = read.turn.value_or(PendingTurn{});
  // An input done with has its owed markers and removal left: folding the
  // signoffs into it would settle them unheard.
  if (turn.settled) {
    return common::Status::failure(std::string(kFileName) +
                                   " still holds an input done with, to be removed first");
  }
  turn.delivery = fold_inputs(turn.delivery, stale);
  return save_pending_turn(psyche_id, turn);
}

// Marks signoffs in both places they can wait, the pending record and the poll's file. The two
// outcomes are reported separately, and trouble with the record does not keep the poll's file from
// being handled.
StaleMarks mark_signoffs_stale(std::string_view psyche_id) {
  StaleMarks out;
  PendingRead read = read_pending_turn(psyche_id);
  if (read.error) {
    out.pending = common::Status::failure("could not be read: " + *read.error);
  } else if (auto& turn = read.turn;
             turn && common::control_message::is_init_signoff_envelope(turn->delivery)) {
    turn->delivery = common::control_message::as_stale_signoff(turn->delivery);
    // Where it stands in the poll's file it is rewritten the same way.
    if (auto& from = turn->taken_from;
        from && common::control_message::is_init_signoff_envelope(from->raw)) {
      // stands_in_front compares texts exactly, so the remembered entry has to change along with
      // the one in the poll's file, or the two would no longer match.
      from->raw = common::control_message::as_stale_signoff(from->raw);
    }
    if (auto saved = save_pending_turn(psyche_id, *turn); !saved.ok()) {
      out.pending = common::Status::failure("could not be rewritten: " + saved.error());
    }
  }
  auto contents = common::taken_inputs::read(psyche_id);
  if (contents.error) {
    out.taken = common::Status::failure("could not be read: " + *contents.error);
    return out;
  }
  if (contents.unknown_form) return out;
  auto taken = std::optional<std::vector<std::string>>(std::move(contents.inputs));
  bool changed = false;
  for (auto& input : *taken) {
    // Other inputs keep their text and place. Nothing is added or removed, so a count remembered
    // in taken_from still fits.
    if (!common::control_message::is_init_signoff_envelope(input)) continue;
    input = common::control_message::as_stale_signoff(input);
    changed = true;
  }
  // With no signoff found, the poll's file is not written at all.
  if (!changed) return out;
  if (auto replaced = common::taken_inputs::replace(psyche_id, *taken); !replaced.ok()) {
    out.taken = common::Status::failure("could not be rewritten: " + replaced.error());
  }
  return out;
}

}  // namespace live::wrapper
