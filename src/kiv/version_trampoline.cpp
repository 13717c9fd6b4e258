#include "kiv/version_trampoline.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "common/core/env.h"
#include "common/core/hook_road.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/platform/file_replace.h"
#include "common/text/json_read.h"
#include "common/text/utf8.h"
#include "kiv/session_env.h"

namespace kiv::version_trampoline {

namespace {

namespace fs = std::filesystem;
namespace file_replace = common::file_replace;
using file_replace::Kind;
using file_replace::Trusted;
using nlohmann::ordered_json;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// A newer version directory that passed every check, held open: the files
// copied later are exactly the ones checked here.
struct Candidate {
  std::string name;
  Version version;
  Trusted dir;
  Trusted exe;
  std::optional<Trusted> hooks_json;
};

// The candidate in `dir_path` when it is trusted and holds the executable
// (and, when it has one, a trusted hooks/hooks.json); nothing otherwise.
std::optional<Candidate> open_candidate(const fs::path& dir_path, std::string name, Version version,
                                        std::string_view exe_name) {
  auto dir = file_replace::open_trusted(dir_path, Kind::Directory);
  if (!dir.ok() || !*dir) return std::nullopt;
  auto exe = file_replace::open_trusted_at(**dir, exe_name, Kind::Executable);
  if (!exe.ok() || !*exe) return std::nullopt;
  std::optional<Trusted> hooks_json;
  auto hooks_dir = file_replace::open_trusted_at(**dir, HOOKS_DIR, Kind::Directory);
  if (!hooks_dir.ok()) return std::nullopt;
  if (*hooks_dir) {
    auto file = file_replace::open_trusted_at(**hooks_dir, HOOKS_FILE, Kind::RegularFile);
    if (!file.ok()) return std::nullopt;
    hooks_json = std::move(*file);
  }
  return Candidate{std::move(name), version, std::move(**dir), std::move(**exe),
                   std::move(hooks_json)};
}

// The newest trusted version directory strictly above `running`; the
// first in listing order among equal versions.
KIV_HOOK_ROAD std::optional<Candidate> choose_newer(const fs::path& versions_dir, Version running,
                                                    std::string_view exe_name) {
  std::error_code ec;
  fs::directory_iterator it(versions_dir, ec);
  if (ec) return std::nullopt;
  std::optional<Candidate> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = common::utf8::to_lossy(it->path().filename().native());
    const auto version = parse_version(name);
    if (!version) continue;
    std::error_code marker_ec;
    if (fs::exists(fs::symlink_status(it->path() / ORPHANED_MARKER, marker_ec))) continue;
    if (*version <= (best ? best->version : running)) continue;
    if (auto candidate = open_candidate(it->path(), std::move(name), *version, exe_name)) {
      best = std::move(candidate);
    }
  }
  return best;
}

// Points the KIV and LIVE lines of the environment file at `new_exe`;
// every failure is silent.
void rewrite_env_file(const std::string& new_exe) {
  const auto file = session_env::env_file_path();
  if (!file) return;
  const auto text = common::file_read::read_utf8_file_through_links(*file);
  if (!text) return;
  const auto rewritten = session_env::rewrite_exe_lines(*text, new_exe);
  if (!rewritten) return;
  (void)file_replace::replace_contents(*file, *rewritten);
}

std::string serialize_settings(const ordered_json& settings) {
  return settings.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The move to a newer version's executable: once per release, so kept out of
// the pages every session start runs.
[[gnu::cold]] void move_to(const std::string& versions_dir, const std::string& running_name,
                           const std::string& exe_name, Candidate chosen) {
  const std::string new_exe = versions_dir + "/" + chosen.name + "/" + exe_name;
  rewrite_env_file(new_exe);
  log_line("[kiv] version trampoline: upgrading from " + running_name + " to " + chosen.name);

  const fs::path running_dir = fs::path(versions_dir.empty() ? "/" : versions_dir) / running_name;
  // Replaced by rename, never written in place: the old file may be running
  // (the system refuses to write into it), and a hook started meanwhile must
  // find a whole executable.
  const auto copied = file_replace::copy_replace(chosen.exe, running_dir / exe_name);
  if (!copied.ok()) {
    log_line("[kiv] version trampoline: backfill binary failed: " + copied.error());
  }
  if (chosen.hooks_json) {
    std::error_code ec;
    fs::create_directories(running_dir / HOOKS_DIR, ec);
    const auto hooks =
        file_replace::copy_replace(*chosen.hooks_json, running_dir / HOOKS_DIR / HOOKS_FILE);
    if (!hooks.ok()) {
      log_line("[kiv] version trampoline: backfill hooks.json failed: " + hooks.error());
    }
  }
}

}  // namespace

KIV_HOOK_ROAD void version_trampoline() {
  const auto exe = session_env::running_exe_text();
  if (!exe) return;
  const std::size_t last = exe->rfind('/');
  if (last == std::string::npos || last == 0) return;
  const std::size_t second = exe->rfind('/', last - 1);
  if (second == std::string::npos) return;
  const std::string versions_dir = exe->substr(0, second);
  const std::string running_name = exe->substr(second + 1, last - second - 1);
  const std::string exe_name = exe->substr(last + 1);
  const auto running = parse_version(running_name);
  if (!running || exe_name.empty()) return;

  auto chosen = choose_newer(versions_dir.empty() ? "/" : versions_dir, *running, exe_name);
  if (!chosen) return;
  move_to(versions_dir, running_name, exe_name, std::move(*chosen));
}

std::optional<fs::path> settings_path() {
  // The file Claude Code reads: with CLAUDE_CONFIG_DIR set, the one in the
  // home directory is not looked at.
  const auto root = common::kivery::claude_config_root();
  if (!root) return std::nullopt;
  return common::kivery::claude_settings_file(*root);
}

std::optional<ordered_json> compute_settings_update(const ordered_json& root, std::string_view kiv,
                                                    std::string_view live) {
  if (!root.is_object()) return std::nullopt;
  const auto env = root.find("env");
  const bool env_is_object = env != root.end() && env->is_object();
  if (env_is_object) {
    const auto k = env->find("KIV");
    const auto l = env->find("LIVE");
    if (k != env->end() && k->is_string() && k->get_ref<const std::string&>() == kiv &&
        l != env->end() && l->is_string() && l->get_ref<const std::string&>() == live) {
      return std::nullopt;
    }
  }
  ordered_json updated = root;
  ordered_json& new_env = updated["env"];
  if (!env_is_object) new_env = ordered_json::object();
  new_env["KIV"] = std::string(kiv);
  new_env["LIVE"] = std::string(live);
  return updated;
}

KIV_HOOK_ROAD void sync_settings_json() {
  const auto file = session_env::env_file_path();
  if (!file) return;
  const auto env_text = common::file_read::read_file_through_links(*file);
  if (!env_text) return;
  const auto kiv = session_env::parse_kiv_from_env_file(*env_text);
  if (!kiv) return;
  const std::string live = *kiv + " live";

  const auto path = settings_path();
  if (!path) {
    log_line("[kiv] settings.json sync: no home dir");
    return;
  }
  const auto text = common::file_read::read_utf8_file_through_links(*path);
  if (!text) {
    log_line("[kiv] settings.json sync: file missing, skipping");
    return;
  }
  // A byte-order mark is no JSON (the parser would skip it silently); a key
  // given twice is refused too, since a rewrite would drop one of them.
  const auto root =
      text->starts_with(kUtf8Bom) ? std::nullopt : common::json_read::parse_strict(*text);
  if (!root || !root->is_object()) {
    log_line("[kiv] settings.json sync: malformed JSON, skipping");
    return;
  }
  const auto updated = compute_settings_update(*root, *kiv, live);
  if (!updated) return;
  std::string out;
  try {
    out = serialize_settings(*updated);
  } catch (const std::exception& e) {
    log_line(std::string("[kiv] settings.json sync: serialize failed: ") + e.what());
    return;
  }
  // Claude Code or the user may have saved the file since it was read; their
  // change wins over a mirror that the next session start can redo.
  const auto unchanged = [&]() -> common::Status {
    const auto now = common::file_read::read_file_through_links(*path);
    if (!now || *now != *text) return common::Status::failure("changed while being synced");
    return common::Status::success();
  };
  const auto written = common::file_replace::replace_contents(*path, out, unchanged);
  if (!written.ok()) {
    log_line("[kiv] settings.json sync: write failed: " + written.error());
    return;
  }
  log_line("[kiv] synced settings.json env: KIV=" + *kiv + " LIVE=" + live);
}

}  // namespace kiv::version_trampoline
