/*
 * Keeps one small JSON record per psyche telling what its wrapper is held up by, and gives it back
 * to readers. open_hold comes first, since it makes the file at its full size; set_hold and
 * close_hold then overwrite it in place with text from the same render. read_hold counts the
 * record only while the pid in it names a live process, so a wrapper that ended without close_hold
 * need not clean up.
 */
#include "common/wrapper_shared/psyche_hold.h"

#include <nlohmann/json.hpp>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/platform/atomic_write.h"
#include "common/platform/fixed_file.h"
#include "common/platform/process.h"
#include "common/text/json_read.h"
#include "common/text/utf8.h"

namespace common::psyche_hold {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "wrapper-hold.json";

std::string render(std::uint32_t pid, const std::optional<std::string>& holding) {
  nlohmann::ordered_json doc;
  doc["form"] = HOLD_FORM;
  doc["pid"] = pid;
  if (holding) {
    // Room for the keys around it, each scalar at its longest escaped.
    const std::size_t room = (HOLD_FILE_SIZE - 64) / 6;
    // room is (2048 - 64) / 6 = 330 characters. A control character escapes to six bytes, so the
    // text takes at most 1980, and the keys with a ten-digit pid fit in what is left. Bad UTF-8 is
    // replaced before the cut, so that the cut counts whole characters.
    const std::string valid = utf8::to_lossy(*holding);
    doc["holding"] = std::string(utf8::prefix_scalars(valid, room));
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

fs::path hold_path(std::string_view psyche_id) { return kivery::perch_dir(psyche_id) / kFileName; }

Status open_hold(std::string_view psyche_id, std::uint32_t pid) {
  if (auto st = kivery::ensure_perch_dir(kivery::perch_dir(psyche_id)); !st.ok()) return st;
  return fixed_file::create(hold_path(psyche_id), render(pid, std::nullopt), HOLD_FILE_SIZE);
}

Status set_hold(std::string_view psyche_id, std::uint32_t pid,
                const std::optional<std::string>& holding) {
  return fixed_file::overwrite(hold_path(psyche_id), render(pid, holding));
}

void close_hold(std::string_view psyche_id) {
  // Kept, saying nothing: the next wrapper rewrites it in place, so it can
  // show a hold even when the disk is full from its start.
  (void)fixed_file::overwrite(hold_path(psyche_id), render(0, std::nullopt));
}

std::optional<std::string> read_hold(std::string_view psyche_id) {
  const auto text = file_read::read_file(hold_path(psyche_id));
  if (!text) return std::nullopt;
  const auto doc = json_read::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto form = doc->find("form");
  const auto pid = doc->find("pid");
  const auto holding = doc->find("holding");
  // A negative pid parses as a signed number and fails is_number_unsigned. A missing holding is
  // the normal state of a wrapper that nothing holds up.
  if (form == doc->end() || !form->is_number_integer() || form->get<std::int64_t>() != HOLD_FORM ||
      pid == doc->end() || !pid->is_number_unsigned() || holding == doc->end() ||
      !holding->is_string()) {
    return std::nullopt;
  }
  const auto value = pid->get<std::uint64_t>();
  // close_hold writes pid 0. The upper bound keeps the cast from wrapping: 4294967297 would
  // otherwise be looked up as process 1.
  if (value == 0 || value > UINT32_MAX || !process::is_alive(static_cast<std::uint32_t>(value))) {
    return std::nullopt;
  }
  return holding->get<std::string>();
}

}  // namespace common::psyche_hold
