// The system's home directory: where it is, the directories of its fixed
// layout, the paths of the files this module names, and the atomic text
// write used for every small state file.
//
// Every call reads the environment afresh, so a changed NUQ_HOME takes effect
// at the next call. The one state kept is a process-wide table of the
// directories this process found in order, and only once it asked for it
// (trust_checked_dirs): a getter then trusts its last look for a while (a
// long-running process) or for the process's life (a hook), and otherwise
// looks at the file system again, so a deleted directory is created again by
// the next getter that names it. Directory getters create
// their directory (and the home) on first use, each missing directory with
// mode 0700, and stop the process with FatalError when they cannot; the
// message names the directory. Every directory they name, once it exists,
// must be ours and writable by no one else, since another user could plant
// there what kiv later reads or writes: another user's directory stops the
// process, and so does a symbolic link in place of the home, the kivery, the
// status or the pulses directory. A directory of ours that others can write
// in loses their write permission, or, when that cannot be done (a sticky
// directory such as /tmp), stops the process with one line naming it and the
// fix ("other users can write in it; fix: chmod 700 <dir>"). Path operations
// create nothing themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace common::kivery {

namespace fs = std::filesystem;

// Directory getters: create what is missing, stop the process on failure.
// Every call checks afresh, so a directory removed under a long-lived
// process is made again; a kiv process trusts a check for two seconds
// (trust_checked_dirs), since a hook asks for paths a dozen times.

/// How long a process trusts a directory it found in order.
enum class Trust {
  /// Two seconds, then it is checked again: a long-running process makes a
  /// directory removed under it again.
  AWhile,
  /// For the rest of the process, without reading the clock: a hook lives
  /// for milliseconds, and reading the clock alone costs it page faults
  /// worth more than the checks it saves.
  ForLife,
};

/// From now on this process trusts a directory it found in order as `how`
/// says. Called once by kiv's entry point, and again with Trust::ForLife by
/// the hooks; a program that removes or replaces the directories it
/// checked (a test) does not call it.
void trust_checked_dirs(Trust how = Trust::AWhile);


/// The home root: NUQ_HOME verbatim when set and not empty, else the
/// platform default. Refuses (FatalError) a home that is a symbolic link or
/// belongs to another user, or that others can write in and cannot be
/// tightened.
fs::path nuq_home();
/// home/kivery: one perch directory per agent id, the registry, the session
/// cache. Refused like the home.
fs::path kivery_dir();
/// home/psyches/tracked: root of the tracked store.
fs::path psyche_dir();
/// Same path as psyche_dir(), obtained through it.
fs::path tracked_root();
/// home/status (mode 0700 when created): one status file per live agent.
fs::path status_dir();
/// home/pulses: one alarm list per live agent. Refused like the home.
fs::path pulse_dir();
/// home/bin: outside programs such as psmux.exe.
fs::path bin_dir();

// Path operations: create nothing but what the getter they build on creates.

/// The default home root from the environment only; creates nothing. Stops
/// the process when no variable it needs is set.
fs::path platform_default_nuq_home();
/// How a variable is read: its value, or nothing when it is absent or not
/// valid UTF-8 (common::env::get reads our own environment).
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
/// The home root that a process whose environment reads as `lookup` uses,
/// by the rules of nuq_home() and platform_default_nuq_home(); nothing when
/// no variable they need is set. Creates nothing, so it also answers for
/// another process's environment.
std::optional<fs::path> home_root_from(const EnvLookup& lookup);

/// Run once when a command starts: a relative NUQ_HOME is replaced in our
/// environment by its absolute form (against the current directory), so
/// that the home is one directory for the whole command, for every child it
/// starts (a psyche wrapper that runs elsewhere), and for every comparison
/// of homes. An absolute or unset NUQ_HOME is left as it is.
void settle_home_variable();
/// home/last-seen-version.json
fs::path last_seen_version_file();
/// The perch record's file name in a perch directory.
inline constexpr std::string_view INFO_FILE_NAME = "info.json";
/// The file name of the mark that a perch is up.
inline constexpr std::string_view READY_FILE_NAME = "ready";
/// kivery/<id>; the perch directory itself is never created here.
fs::path perch_dir(std::string_view id);
/// kivery/<id>/info.json
fs::path info_file(std::string_view id);
/// kivery/<id>/ready
fs::path ready_file(std::string_view id);
/// kivery/<id>/.last-commune-epoch
fs::path last_commune_epoch_path(std::string_view id);
/// tracked/seed
fs::path seed_path();
/// tracked/agents/<id>
fs::path agent_worktree_path(std::string_view id);
/// tracked/projects/<name>
fs::path project_worktree_path(std::string_view name);
/// tracked/echo-input-<epoch>.jsonl
fs::path echo_input_path(std::int64_t epoch);
/// Claude Code's configuration root: CLAUDE_CONFIG_DIR when set and not
/// empty, else USERPROFILE/.claude when USERPROFILE is set (nothing when it
/// is empty), else HOME/.claude when HOME is not empty; nothing otherwise.
/// The only place that derives it: Claude Code reads its settings, its
/// plugins and its transcripts all under this one root.
std::optional<fs::path> claude_config_root();
/// Claude Code's projects directory: claude_config_root()/projects; stops
/// the process when there is no configuration root.
fs::path claude_projects_root();
/// Claude Code's record of its installed plugins under `config_root`:
/// plugins/installed_plugins.json.
fs::path installed_plugins_record(const fs::path& config_root);
/// Claude Code's user settings under `config_root`: settings.json.
fs::path claude_settings_file(const fs::path& config_root);

// Text operations.

/// "a-" + id
std::string agent_branch(std::string_view id);
/// "p-" + name
std::string project_branch(std::string_view name);
/// The folder name Claude Code gives `dir` under its projects directory:
/// every character but an ASCII letter, digit or "-" becomes one "-".
std::string encode_project_path(const fs::path& dir);

/// Writes `text` to `target` whole: through a new temporary sibling (mode
/// 0600, never opened through a link) whose name is unique to this writer
/// (ending in ".tmp"), then a rename over the target, which replaces a link
/// there rather than writing through it.
/// Readers see the old or the new content; concurrent writers never mix.
/// On failure the target is untouched and the temporary file is removed.
Status atomic_write_string(const fs::path& target, std::string_view text);

/// atomic_write_string, with the new content flushed to stable storage
/// before the rename and the rename flushed after it: once this answers
/// success, the content survives a crash of the machine as well.
Status durable_write_string(const fs::path& target, std::string_view text);

/// Asks the operating system to flush the file at `path` to stable storage.
Status sync_file(const fs::path& path);

}  // namespace common::kivery
