/*
 * Converts a status record to JSON text and back, and keeps one file per agent id. Reading goes
 * from path to text to strict parse to a check of each field, and yields nothing at the first step
 * that fails. Writing takes the agent's lock before it replaces the file; reading takes no lock
 * and relies on that replacement being atomic.
 */
#include "live/psyche_status.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/platform/file_lock.h"
#include "common/text/json_read.h"

namespace live::context {

namespace fs = std::filesystem;

fs::path psyche_status_path(std::string_view self_id) {
  return common::kivery::status_dir() / (std::string(self_id) + ".json");
}

std::optional<PsycheStatus> read_psyche_status(std::string_view self_id) {
  // The id becomes part of a file name and psyche_status_path does not check it, so the check has
  // to come first.
  if (!common::id_validate::validate_agent_id(self_id).ok()) return std::nullopt;
  auto text = common::file_read::read_utf8_file(psyche_status_path(self_id));
  if (!text) return std::nullopt;
  auto doc = common::json_read::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto gen = doc->find("generation");
  const auto name = doc->find("session_name");
  const auto started = doc->find("last_started");
  if (gen == doc->end() || name == doc->end() || started == doc->end()) return std::nullopt;
  // A negative number parses as a signed integer, a fraction as a float:
  // only an unsigned integer in range is a generation.
  if (!gen->is_number_unsigned()) return std::nullopt;
  const auto value = gen->get<std::uint64_t>();
  // 4294967295 still passes; 4294967296 reads as no status, where the cast below would turn it
  // into generation 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!name->is_string() || !started->is_string()) return std::nullopt;
  return PsycheStatus{static_cast<std::uint32_t>(value), name->get<std::string>(),
                      started->get<std::string>()};
}

std::string render_psyche_status(const PsycheStatus& status) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["generation"] = status.generation;
  doc["session_name"] = status.session_name;
  doc["last_started"] = status.last_started;
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_psyche_status(std::string_view self_id, const PsycheStatus& status) {
  if (!common::id_validate::validate_agent_id(self_id).ok()) return;
  const fs::path path = psyche_status_path(self_id);
  std::string lock_name = ".";
  lock_name.append(self_id);
  lock_name.append(".json.lock");
  // The lock is a separate file because the record itself is replaced on each write. It is held
  // until the function returns, so it covers the write below.
  auto lock = common::file_lock::FileLock::acquire(path.parent_path() / lock_name);
  if (!lock.ok()) return;
  (void)common::kivery::atomic_write_string(path, render_psyche_status(status));
}

}  // namespace live::context
