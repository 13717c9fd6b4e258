#include "common/home/kivery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/core/env.h"
#include "common/core/fatal.h"
#include "common/core/hook_road.h"
#include "common/platform/atomic_write.h"
#include "common/platform/env_write.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/text/utf8.h"

namespace common::kivery {

namespace {

constexpr const char* kMissingProfile = "LOCALAPPDATA or USERPROFILE must be set on Windows";
constexpr const char* kMissingClaudeRoot =
    "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset";
constexpr const char* kMissingVariable = "environment variable not found";

// How the getters treat a directory that is already there.
enum class Existing {
  // Used as it is when it is ours, even when it is a file or a link (the
  // user may keep this tree elsewhere): a later step reports a file.
  Ours,
  // Refused also when it is a symbolic link: what kiv writes below it must
  // not land in a tree someone else controls.
  OursNoLink,
};

// Creates `dir` (mode 0700) with its missing parents when nothing exists
// there yet. Existence is tested once; a concurrent creator is no error.
// A directory that is there must belong to this user, and no one else may
// write in it (it is tightened when it is ours, see tighten_or_refuse):
// another user could otherwise plant what kiv later reads or writes there.
// Both the failure and the refusal stop the process with a message that
// names the directory. `what` names it in the refusal.
void ensure_dir_now(const fs::path& dir, const char* failure_message, const char* what,
                    Existing existing);

// The directories this process has already found in order. Every path
// getter checks the home and its sub-directory, and a hook asks for paths a
// dozen times: each is looked at once. What can change after the look is
// guarded by the look itself (a private directory of ours cannot be swapped
// by anyone else); a directory removed later is made again by the next
// process, or after CHECK_AGAIN by a long-running one. Only a process that
// asked for it (trust_checked_dirs) keeps what it found.
constexpr std::chrono::seconds CHECK_AGAIN{2};
std::atomic<bool> trusting{false};
std::atomic<bool> trusting_for_life{false};
struct Checked {
  std::mutex lock;
  std::map<std::pair<std::string, Existing>, std::chrono::steady_clock::time_point> at;
};
KIV_HOOK_ROAD Checked& checked() {
  static Checked* table = new Checked;
  return *table;
}
KIV_HOOK_ROAD bool checked_lately(const fs::path& dir, Existing existing) {
  if (!trusting.load(std::memory_order_relaxed)) return false;
  auto& table = checked();
  const std::lock_guard<std::mutex> hold(table.lock);
  const auto it = table.at.find({dir.native(), existing});
  if (it == table.at.end()) return false;
  return trusting_for_life.load(std::memory_order_relaxed) ||
         std::chrono::steady_clock::now() - it->second < CHECK_AGAIN;
}
KIV_HOOK_ROAD void remember_checked(const fs::path& dir, Existing existing) {
  if (!trusting.load(std::memory_order_relaxed)) return;
  auto& table = checked();
  const std::lock_guard<std::mutex> hold(table.lock);
  table.at[{dir.native(), existing}] = trusting_for_life.load(std::memory_order_relaxed)
                                           ? std::chrono::steady_clock::time_point()
                                           : std::chrono::steady_clock::now();
}

KIV_HOOK_ROAD void ensure_dir(const fs::path& dir, const char* failure_message, const char* what,
                              Existing existing) {
  if (checked_lately(dir, existing)) return;
  ensure_dir_now(dir, failure_message, what, existing);
  remember_checked(dir, existing);
}

KIV_HOOK_ROAD void ensure_dir_now(const fs::path& dir, const char* failure_message,
                                  const char* what, Existing existing) {
  auto info = private_fs::inspect(dir);
  if (!info.ok()) fatal(std::string(failure_message) + " " + dir.string() + ": " + info.error());
  if (info->exists) {
    private_fs::PathInfo seen = *info;
    if (existing == Existing::Ours) seen.is_symlink = false;
    std::string why = private_fs::refusal_reason(seen, false);
    if (why.empty()) why = private_fs::tighten_or_refuse(dir, *info);
    if (!why.empty()) {
      fatal("Refusing to use " + std::string(what) + " " + dir.string() + ": " + why);
    }
    return;
  }
  const std::error_code ec = private_fs::create_private_dirs(dir);
  std::error_code probe;
  if (ec && !fs::is_directory(dir, probe)) {
    fatal(std::string(failure_message) + " " + dir.string() + ": " +
          os_error::describe_errno(ec.value()));
  }
}

// home/<parts...>, each part checked (or created) in turn.
KIV_HOOK_ROAD fs::path home_child(std::initializer_list<const char*> parts,
                                  const char* failure_message, const char* what,
                                  Existing existing) {
  fs::path p = nuq_home();
  for (const char* part : parts) {
    p /= part;
    ensure_dir(p, failure_message, what, existing);
  }
  return p;
}

}  // namespace

namespace {

// The platform default of `lookup`'s environment; nothing when no variable
// it needs is set.
std::optional<fs::path> default_home_from(const EnvLookup& lookup) {
  const auto non_empty = [&](const char* name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  if (auto local = non_empty("LOCALAPPDATA")) return fs::path(*local) / "nuq";
  if (auto profile = lookup("USERPROFILE")) {
    return fs::path(*profile) / "AppData" / "Local" / "nuq";
  }
  // Linux counterparts of the Windows profile directories.
  if (auto xdg = non_empty("XDG_DATA_HOME")) return fs::path(*xdg) / "nuq";
  if (auto home = non_empty("HOME")) return fs::path(*home) / ".local" / "share" / "nuq";
  return std::nullopt;
}

}  // namespace

KIV_HOOK_ROAD void trust_checked_dirs(Trust how) {
  trusting_for_life.store(how == Trust::ForLife, std::memory_order_relaxed);
  trusting.store(true, std::memory_order_relaxed);
}

fs::path platform_default_nuq_home() {
  if (auto root = default_home_from(env::get)) return *root;
  fatal(std::string(kMissingProfile) + ": " + kMissingVariable);
}

std::optional<fs::path> home_root_from(const EnvLookup& lookup) {
  if (auto v = lookup("NUQ_HOME"); v && !v->empty()) return fs::path(*v);
  return default_home_from(lookup);
}

KIV_HOOK_ROAD void settle_home_variable() {
  const auto value = env::get_non_empty("NUQ_HOME");
  if (!value || fs::path(*value).is_absolute()) return;
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(*value), ec);
  if (ec) return;
  (void)env_write::set("NUQ_HOME", absolute.lexically_normal().string());
}

KIV_HOOK_ROAD fs::path nuq_home() {
  if (auto v = env::get_non_empty("NUQ_HOME")) {
    fs::path root(*v);
    ensure_dir(root, "Failed to create NUQ_HOME directory", "NUQ_HOME directory",
               Existing::OursNoLink);
    return root;
  }
  fs::path root = platform_default_nuq_home();
  ensure_dir(root, "Failed to create nuq home directory", "nuq home directory",
             Existing::OursNoLink);
  return root;
}

KIV_HOOK_ROAD fs::path kivery_dir() {
  return home_child({"kivery"}, "Failed to create kivery directory", "kivery directory",
                    Existing::OursNoLink);
}
fs::path psyche_dir() {
  return home_child({"psyches", "tracked"}, "Failed to create psyche directory", "psyche directory",
                    Existing::Ours);
}
fs::path tracked_root() { return psyche_dir(); }
// It holds the wrapper's pid file, which another user must not control.
fs::path status_dir() {
  return home_child({"status"}, "Failed to create status directory", "status directory",
                    Existing::OursNoLink);
}
// Its alarms are fired into the session as the agent's own reminders.
fs::path pulse_dir() {
  return home_child({"pulses"}, "Failed to create pulse directory", "pulse directory",
                    Existing::OursNoLink);
}
fs::path bin_dir() {
  return home_child({"bin"}, "Failed to create bin dir", "bin directory", Existing::Ours);
}

KIV_HOOK_ROAD fs::path last_seen_version_file() { return nuq_home() / "last-seen-version.json"; }
KIV_HOOK_ROAD fs::path perch_dir(std::string_view id) {
  return kivery_dir() / fs::path(std::string(id));
}
fs::path info_file(std::string_view id) { return perch_dir(id) / INFO_FILE_NAME; }
fs::path ready_file(std::string_view id) { return perch_dir(id) / READY_FILE_NAME; }
fs::path last_commune_epoch_path(std::string_view id) {
  return perch_dir(id) / ".last-commune-epoch";
}
fs::path seed_path() { return tracked_root() / "seed"; }
fs::path agent_worktree_path(std::string_view id) {
  return tracked_root() / "agents" / fs::path(std::string(id));
}
fs::path project_worktree_path(std::string_view name) {
  return tracked_root() / "projects" / fs::path(std::string(name));
}
fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

std::optional<fs::path> claude_config_root() {
  if (auto dir = env::get_non_empty("CLAUDE_CONFIG_DIR")) return fs::path(*dir);
  if (auto profile = env::get("USERPROFILE")) {
    // Set but empty names no profile; a relative ".claude" would be
    // whatever the current directory holds.
    if (profile->empty()) return std::nullopt;
    return fs::path(*profile) / ".claude";
  }
  if (auto home = env::get_non_empty("HOME")) return fs::path(*home) / ".claude";
  return std::nullopt;
}

fs::path claude_projects_root() {
  const auto root = claude_config_root();
  if (!root) fatal(std::string(kMissingClaudeRoot) + ": " + kMissingVariable);
  return *root / "projects";
}

fs::path installed_plugins_record(const fs::path& config_root) {
  return config_root / "plugins" / "installed_plugins.json";
}
fs::path claude_settings_file(const fs::path& config_root) { return config_root / "settings.json"; }

std::string agent_branch(std::string_view id) { return "a-" + std::string(id); }
std::string project_branch(std::string_view name) { return "p-" + std::string(name); }

std::string encode_project_path(const fs::path& dir) {
  const std::string text = utf8::to_lossy(dir.native());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '-';
    // One dash per character, however many bytes it takes.
    const std::size_t len = utf8::sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return out;
}

KIV_HOOK_ROAD Status atomic_write_string(const fs::path& target, std::string_view text) {
  return atomic_write::replace(target, text, 0600, atomic_write::Flush::None);
}

Status durable_write_string(const fs::path& target, std::string_view text) {
  return atomic_write::replace(target, text, 0600, atomic_write::Flush::ContentAndName);
}

Status sync_file(const fs::path& path) { return private_fs::sync_file(path); }

}  // namespace common::kivery
