/*
 * Keeps two files in a psyche's perch: the JSON record of the waiting input, and the plain text
 * note of a dropped one. The loaders turn a missing or malformed file into nothing, so callers see
 * one kind of absence. The savers make sure of the directory before they write and report failure
 * as a Status. Folding is a load, a change in memory and a save, so it relies on the perch having
 * a single writer.
 */
#include "live/wrapper/pending_turn.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/file_read.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/text/json_read.h"
#include "common/wrapper/control_message.h"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

// Releases that share a home find the record by this name: changed, it would strand a waiting
// input.
constexpr const char* kFileName = "pending-turn.json";
constexpr const char* kDroppedName = "dropped-turn.txt";

}  // namespace

fs::path pending_turn_path(std::string_view psyche_id) {
  return common::kivery::perch_dir(psyche_id) / kFileName;
}

std::string fold_inputs(std::string_view waiting, std::string_view then) {
  std::string joined(waiting);
  // "a" and "b" give two lines, and so do "a" with its line feed and "b", without a blank line
  // between. When nothing waits, the result is `then` alone, with no line feed in front.
  if (!joined.empty() && joined.back() != '\n') joined.push_back('\n');
  joined.append(then);
  return joined;
}

std::optional<PendingTurn> load_pending_turn(std::string_view psyche_id) {
  const auto text = common::file_read::read_file(pending_turn_path(psyche_id));
  if (!text) return std::nullopt;
  const auto doc = common::json_read::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto attempts = doc->find("attempts");
  const auto delivery = doc->find("delivery");
  // Both fields must be there with the right type, or the whole record counts as absent: an
  // `attempts` of -1 or 1.5 is enough for that.
  if (attempts == doc->end() || !attempts->is_number_unsigned() || delivery == doc->end() ||
      !delivery->is_string()) {
    return std::nullopt;
  }
  const auto count = attempts->get<std::uint64_t>();
  PendingTurn turn;
  turn.delivery = delivery->get<std::string>();
  // Capped while still 64 bits wide: 4294967297 narrowed first would become 1 and grant more
  // turns, where here it becomes 3.
  turn.attempts = count > MAX_TURN_ATTEMPTS ? MAX_TURN_ATTEMPTS : static_cast<std::uint32_t>(count);
  // Fields a previous release does not write: absent, they say nothing.
  if (const auto session = doc->find("session"); session != doc->end() && session->is_string()) {
    turn.session = session->get<std::string>();
  }
  if (const auto running = doc->find("running"); running != doc->end() && running->is_boolean()) {
    turn.running = running->get<bool>();
  }
  return turn;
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
  // With `replace`, bytes that are not UTF-8 are written as U+FFFD; the default handler would
  // throw and the input would not be saved. Such a delivery reads back changed.
  return common::kivery::durable_write_string(
      pending_turn_path(psyche_id),
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void clear_pending_turn(std::string_view psyche_id) {
  std::error_code ec;
  // The error_code form does not throw, and a file already gone is no error, so clearing twice
  // does no harm.
  fs::remove(pending_turn_path(psyche_id), ec);
}

PendingTurn signoff_record(std::string_view waiting, std::string_view signoff) {
  // Folded first and converted after, so that the waiting input is part of the text converted. The
  // values follow the field order of PendingTurn: no failed turns, no session, not running.
  return {common::control_message::as_stale_signoff(fold_inputs(waiting, signoff)), 0, "", false};
}

common::Status fold_stale_signoffs(std::string_view psyche_id, std::string_view stale) {
  // An input that already waits keeps its attempts, session and running mark; only its delivery
  // grows, with the stale text at the end.
  PendingTurn turn = load_pending_turn(psyche_id).value_or(PendingTurn{});
  turn.delivery = fold_inputs(turn.delivery, stale);
  return save_pending_turn(psyche_id, turn);
}

common::Status drop_pending_turn(std::string_view psyche_id, std::string_view note) {
  auto saved = save_dropped_note(psyche_id, note);
  clear_pending_turn(psyche_id);
  return saved;
}

fs::path dropped_note_path(std::string_view psyche_id) {
  return common::kivery::perch_dir(psyche_id) / kDroppedName;
}

std::optional<std::string> load_dropped_note(std::string_view psyche_id) {
  auto text = common::file_read::read_utf8_file(dropped_note_path(psyche_id));
  // An empty file counts as no note, so a returned note has at least one byte.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

common::Status save_dropped_note(std::string_view psyche_id, std::string_view note) {
  const fs::path dir = common::kivery::perch_dir(psyche_id);
  // A refused directory ends the save here, before the note's path is touched.
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return st;
  return common::kivery::atomic_write_string(dropped_note_path(psyche_id), note);
}

void clear_dropped_note(std::string_view psyche_id) {
  std::error_code ec;
  fs::remove(dropped_note_path(psyche_id), ec);
}

}  // namespace live::wrapper
