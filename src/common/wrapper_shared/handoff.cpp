#include "common/wrapper_shared/handoff.h"

#include <exception>
#include <system_error>

#include "common/core/env.h"
#include "common/home/kivery.h"
#include "common/platform/file_replace.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/regular_file.h"
#include "common/platform/spawn.h"
#include "common/text/json_read.h"

namespace common::handoff {

namespace fs = std::filesystem;

namespace {

// Step 5: the candidate's identity when it may be run.
std::optional<file_identity::FileIdentity> trusted_candidate(const fs::path& dir,
                                                             std::string_view exe_name) {
  using file_replace::Kind;
  auto opened_dir = file_replace::open_trusted(dir, Kind::Directory);
  if (!opened_dir.ok() || !*opened_dir) return std::nullopt;
  auto exe = file_replace::open_trusted_at(**opened_dir, exe_name, Kind::Executable);
  if (!exe.ok() || !*exe) return std::nullopt;
  auto identity = file_identity::identity_of_open((*exe)->fd());
  // A root-owned file passes the trust of a copied file, not this one: the
  // build we start runs as us and must be ours.
  if (!identity || identity->owner != private_fs::current_uid()) return std::nullopt;
  return identity;
}

// The first entry of this plugin in the record, when it is an object;
// later entries never count.
const nlohmann::ordered_json* first_entry(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return nullptr;
  const auto plugins = record.find("plugins");
  if (plugins == record.end() || !plugins->is_object()) return nullptr;
  const auto entries = plugins->find(std::string(PLUGIN_KEY));
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return nullptr;
  const auto& first = entries->front();
  return first.is_object() ? &first : nullptr;
}

// The entry's member `key` when it is a string.
std::optional<std::string> entry_text(const nlohmann::ordered_json& record, const char* key) {
  const auto* entry = first_entry(record);
  if (entry == nullptr) return std::nullopt;
  const auto value = entry->find(key);
  if (value == entry->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& record) {
  return entry_text(record, "installPath");
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path ca = fs::canonical(a, ec_a);
  const fs::path cb = fs::canonical(b, ec_b);
  if (ec_a || ec_b) return false;
  return ca == cb;
}

bool env_key_eq(std::string_view a, std::string_view b) { return spawn::env_key_eq(a, b); }

std::optional<Build> newer_build_from(const fs::path& record_path,
                                      const file_identity::FileIdentity& running,
                                      std::string_view exe_name) {
  try {
    // 1. The record.
    const auto file = regular_file::read_no_follow(record_path, MAX_RECORD_BYTES);
    if (!file.ok()) return std::nullopt;
    const auto record = json_read::parse_strict(file->bytes);
    if (!record || !record->is_object()) return std::nullopt;
    // 2. The candidate.
    const auto install = extract_install_path(*record);
    if (!install || install->empty() || exe_name.empty()) return std::nullopt;
    // 3. Newer.
    const auto text = entry_text(*record, "version");
    const auto version = text ? version::parse_version(*text) : std::nullopt;
    if (!version || *version <= version::package_version()) return std::nullopt;
    // 5 before 4 in the code, since the identity comes from the checked open;
    // a relative path would depend on our working directory.
    const fs::path dir(*install);
    if (!dir.is_absolute()) return std::nullopt;
    const auto identity = trusted_candidate(dir, exe_name);
    if (!identity) return std::nullopt;
    // 4. Not the file we run.
    if (identity->same_file(running)) return std::nullopt;
    return Build{dir / std::string(exe_name), *version, *identity};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Build> newer_build() {
  try {
    const auto root = kivery::claude_config_root();
    if (!root) return std::nullopt;
    const auto running = file_identity::running_executable();
    const auto self = process::self_exe();
    if (!running || !self) return std::nullopt;
    return newer_build_from(kivery::installed_plugins_record(*root), *running,
                            process::executable_name(*self));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<fs::path> handoff_available() {
#ifdef KIV_TEST_SEAMS
  if (auto exe = env::get_non_empty("KIV_TEST_HANDOFF_EXE")) return fs::path(*exe);
#endif
  if (auto build = newer_build()) return build->exe;
  return std::nullopt;
}

}  // namespace common::handoff
