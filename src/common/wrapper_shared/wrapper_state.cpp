/*
 * Converts the handoff record to and from JSON and moves it in and out of a psyche's perch
 * directory. A write goes from write_wrapper_state, which checks the id and prepares the
 * directory, to write_atomic, which serialises the record and replaces the file. Both readers
 * share parse, which gives a whole record or nothing; read_wrapper_state leaves the file in place,
 * while load_and_delete consumes it.
 */
#include "common/wrapper_shared/wrapper_state.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/text/json_read.h"
#include "common/text/utf8.h"

namespace common::wrapper_state {

namespace {

using nlohmann::ordered_json;

constexpr const char* kFileName = "wrapper-state.json";

std::optional<std::string> as_string(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// The JSON parser stores non-negative integers as unsigned and negative ones as signed, so both
// kinds are tested. 4294967295 passes, 4294967296 is refused rather than wrapped to 0, and -1
// fails the sign test. A float such as 42.0 is neither kind and gives nothing.
std::optional<std::uint32_t> as_u32(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Checked before the cast: 9223372036854775807 fits, but one more would turn negative.
    // Negative epochs are accepted further down, unlike in as_u32.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<WrapperHandoffState> from_values(const ordered_json& uuid, const ordered_json& gen,
                                               const ordered_json& epoch) {
  auto u = as_string(uuid);
  auto g = as_u32(gen);
  auto e = as_i64(epoch);
  // This tests whether each value was read, not what it is: a gen of 0, an epoch of 0 or an empty
  // string still makes a record.
  if (!u || !g || !e) return std::nullopt;
  return WrapperHandoffState{std::move(*u), *g, *e};
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
  const std::optional<ordered_json> doc = json_read::parse_strict(text);
  if (!doc) return std::nullopt;
  if (doc->is_array()) {
    // The size is checked before indexing, since reading past the end of a const JSON array is
    // undefined. A fourth element refuses the record, whereas an extra key in an object does not.
    if (doc->size() != 3) return std::nullopt;
    return from_values((*doc)[0], (*doc)[1], (*doc)[2]);
  }
  if (!doc->is_object()) return std::nullopt;
  const auto uuid = doc->find("session_uuid");
  const auto gen = doc->find("gen");
  const auto epoch = doc->find("last_fresh_launch_epoch");
  if (uuid == doc->end() || gen == doc->end() || epoch == doc->end()) return std::nullopt;
  return from_values(*uuid, *gen, *epoch);
}

std::string serialise(const WrapperHandoffState& state) {
  // ordered_json keeps insertion order, so the order of these assignments is the field order in
  // the file.
  ordered_json doc = ordered_json::object();
  doc["session_uuid"] = state.session_uuid;
  doc["gen"] = state.gen;
  doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  // With the replace handler, invalid UTF-8 in the session id is written as U+FFFD; the default
  // handler would throw instead.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::string debug_string(const WrapperHandoffState& state) {
  std::ostringstream out;
  out << state;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const WrapperHandoffState& state) {
  return out << "WrapperHandoffState { session_uuid: "
             << ordered_json(state.session_uuid)
                    .dump(-1, ' ', false, ordered_json::error_handler_t::replace)
             << ", gen: " << state.gen
             << ", last_fresh_launch_epoch: " << state.last_fresh_launch_epoch << " }";
}

fs::path wrapper_state_path(std::string_view agent_id) {
  return kivery::perch_dir(agent_id) / kFileName;
}

Status write_atomic(const fs::path& path, const WrapperHandoffState& state) {
  return kivery::atomic_write_string(path, serialise(state));
}

Status write_wrapper_state(std::string_view agent_id, const WrapperHandoffState& state) {
  // A malformed id would lead the path out of the perch directory.
  if (auto check = id_validate::validate_agent_id(agent_id); !check) return check.status();
  const fs::path path = wrapper_state_path(agent_id);
  // The directory must exist before write_atomic runs, because wrapper_state_path only builds the
  // name inside it.
  if (auto st = kivery::ensure_perch_dir(path.parent_path()); !st.ok()) return st;
  return write_atomic(path, state);
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id) {
  if (!id_validate::validate_agent_id(agent_id)) return std::nullopt;
  const std::optional<std::string> text =
      common::file_read::read_utf8_file(wrapper_state_path(agent_id));
  if (!text) return std::nullopt;
  return parse(*text);
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  const std::optional<std::string> text = common::file_read::read_utf8_file(path);
  if (!text) return std::nullopt;
  std::optional<WrapperHandoffState> state = parse(*text);
  std::error_code ec;
  // Runs even when parse gave nothing. The error_code form keeps a failed removal from throwing,
  // and the record already parsed is still returned.
  fs::remove(path, ec);
  return state;
}

}  // namespace common::wrapper_state
