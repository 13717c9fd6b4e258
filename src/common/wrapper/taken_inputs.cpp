/*
 * Keeps a list of input texts per psyche id in a JSON file in its perch folder, stored with a form
 * number. append loads the list, adds one entry and hands the whole list to replace, which
 * rewrites the file. load separates a file that can count as empty from one in another form, and
 * append stops on the second.
 */
#include "common/wrapper/taken_inputs.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/file_read.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/text/json_read.h"

namespace common::taken_inputs {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "taken-inputs.json";

}  // namespace

fs::path taken_inputs_path(std::string_view psyche_id) {
  return kivery::perch_dir(psyche_id) / kFileName;
}

std::optional<std::vector<std::string>> load(std::string_view psyche_id) {
  std::vector<std::string> inputs;
  const auto text = file_read::read_file(taken_inputs_path(psyche_id));
  if (!text) return inputs;
  const auto doc = json_read::parse_strict(*text);
  if (!doc || !doc->is_object()) return inputs;
  const auto form = doc->find("form");
  if (form == doc->end() || !form->is_number_integer()) return inputs;
  // Only a different integer form yields nullopt. A missing, unparsable or misshapen file counts
  // as an empty list, which the next append overwrites.
  if (form->get<std::int64_t>() != TAKEN_INPUTS_FORM) return std::nullopt;
  const auto list = doc->find("inputs");
  if (list == doc->end() || !list->is_array()) return inputs;
  for (const auto& item : *list) {
    if (item.is_string()) inputs.push_back(item.get<std::string>());
  }
  return inputs;
}

Status replace(std::string_view psyche_id, const std::vector<std::string>& inputs) {
  const fs::path path = taken_inputs_path(psyche_id);
  // An empty list is stored as no file. Removing a file that is already absent sets no error, so
  // that succeeds too.
  if (inputs.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return Status::failure(ec.message());
    return Status::success();
  }
  if (auto st = kivery::ensure_perch_dir(kivery::perch_dir(psyche_id)); !st.ok()) return st;
  nlohmann::ordered_json doc;
  doc["form"] = TAKEN_INPUTS_FORM;
  doc["inputs"] = inputs;
  // Invalid UTF-8 in an input is written as U+FFFD; the default handler would throw.
  return kivery::durable_write_string(
      path, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Status append(std::string_view psyche_id, std::string_view input) {
  auto inputs = load(psyche_id);
  if (!inputs) {
    return Status::failure("taken-inputs.json is in a form this build does not know");
  }
  inputs->emplace_back(input);
  return replace(psyche_id, *inputs);
}

}  // namespace common::taken_inputs
