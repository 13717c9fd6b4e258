/*
 * Keeps a psyche's queue of inputs in one JSON file, which a change replaces whole or removes.
 * append, take_back and load start from read, which tells a list (perhaps empty) from an unknown
 * form and from a file that could not be read; the last two stop append and take_back before they
 * write, while replace writes without looking. Nothing here takes a lock, so a read and the write
 * after it belong together only while callers keep to one writer at a time.
 */
#include "common/wrapper_shared/taken_inputs.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/platform/atomic_write.h"
#include "common/text/json_read.h"

namespace common::taken_inputs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "taken-inputs.json";

}  // namespace

fs::path taken_inputs_path(std::string_view psyche_id) {
  return kivery::perch_dir(psyche_id) / kFileName;
}

Contents read(std::string_view psyche_id) {
  Contents out;
  auto record = file_read::read_record(taken_inputs_path(psyche_id));
  // Kept apart from an absent file: taken for an empty list, it would let append write over inputs
  // that are still there.
  if (record.error) {
    out.error = std::move(record.error);
    return out;
  }
  if (!record.text) return out;
  const std::string& text = *record.text;
  const auto doc = json_read::parse_strict(text);
  if (!doc || !doc->is_object()) return out;
  const auto form = doc->find("form");
  // A document without a whole-number form counts as empty, like one that does not parse, so the
  // next append writes a new file in its place. Only a number other than TAKEN_INPUTS_FORM marks
  // the file as one to leave alone.
  if (form == doc->end() || !form->is_number_integer()) return out;
  if (form->get<std::int64_t>() != TAKEN_INPUTS_FORM) {
    out.unknown_form = true;
    return out;
  }
  const auto list = doc->find("inputs");
  if (list == doc->end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_string()) out.inputs.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> load(std::string_view psyche_id) {
  Contents contents = read(psyche_id);
  if (contents.unknown_form || contents.error) return std::nullopt;
  return std::move(contents.inputs);
}

Status replace(std::string_view psyche_id, const std::vector<std::string>& inputs) {
  const fs::path path = taken_inputs_path(psyche_id);
  // Comes before the directory check, so emptying the queue does not make a perch directory just
  // to hold nothing.
  if (inputs.empty()) return atomic_write::remove_record(path);
  if (auto st = kivery::ensure_perch_dir(kivery::perch_dir(psyche_id)); !st.ok()) return st;
  nlohmann::ordered_json doc;
  doc["form"] = TAKEN_INPUTS_FORM;
  doc["inputs"] = inputs;
  return atomic_write::write_record(
      path, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Status append(std::string_view psyche_id, std::string_view input) {
  Contents contents = read(psyche_id);
  if (contents.error) {
    return Status::failure(std::string(kFileName) + " could not be read: " + *contents.error);
  }
  if (contents.unknown_form) {
    return Status::failure(std::string(kFileName) + " is in a form this build does not know");
  }
  contents.inputs.emplace_back(input);
  if (auto st = kivery::ensure_perch_dir(kivery::perch_dir(psyche_id)); !st.ok()) {
    return Status::failure(std::string(kFileName) + " could not be written: " + st.error());
  }
  nlohmann::ordered_json doc;
  doc["form"] = TAKEN_INPUTS_FORM;
  doc["inputs"] = contents.inputs;
  const std::string text =
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const fs::path path = taken_inputs_path(psyche_id);
  // The result answers two questions: whether every step worked (status), and whether the new file
  // already stands under its name (in_place). They differ when the rename went through and the
  // flush after it did not.
  const atomic_write::Replacement done =
      atomic_write::replace_checked(path, text, 0600, atomic_write::Flush::ContentAndName);
  if (done.status.ok()) return done.status;
  // The rename took effect and only the folder's flush failed: every
  // process reads the input here now, the wrapper included, so it counts as
  // saved (answered otherwise, the poll would leave it in the spool too, and
  // it would run twice). A read-back proves nothing more, and on a failing
  // device it fails too.
  if (done.in_place) return Status::success();
  return Status::failure(std::string(kFileName) + " could not be written: " + done.status.error());
}

bool holds_append(const std::vector<std::string>& inputs, const std::vector<std::string>& before,
                  std::string_view input) {
  // The length test goes first because the rest leans on it: it makes inputs non-empty for back()
  // and long enough for std::equal. With before [a] and input b, [a, b] passes; [a], [b, a] and
  // [a, b, c] do not.
  return inputs.size() == before.size() + 1 && inputs.back() == input &&
         std::equal(before.begin(), before.end(), inputs.begin());
}

Result<bool> take_back(std::string_view psyche_id, const std::vector<std::string>& before,
                       std::string_view input) {
  Contents contents = read(psyche_id);
  if (contents.error) {
    return Result<bool>::failure(std::string(kFileName) + " could not be read: " + *contents.error);
  }
  // False is an answer, not a failure. An absent file reads as an empty list and ends here too,
  // since an append leaves at least one entry.
  if (contents.unknown_form || !holds_append(contents.inputs, before, input)) return false;
  if (auto st = replace(psyche_id, before); !st.ok()) {
    return Result<bool>::failure(std::string(kFileName) + " could not be written: " + st.error());
  }
  return true;
}

}  // namespace common::taken_inputs
