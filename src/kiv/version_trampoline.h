// The version trampoline and the settings sync: two steps of the
// session-start hook that move a running session onto the newest installed
// build of the plugin.
//
// Claude Code keeps every installed version of the plugin side by side, one
// directory per version named by it ("1.10.20"), and a running session may
// go on loading an older version's hooks and executable. The trampoline
// points the session environment file's KIV and LIVE lines at the newest
// build and copies that build's executable and hooks/hooks.json back over
// the running version's own, so hook commands and hook events added since
// work in the old session too. It starts no process. The settings sync then
// mirrors KIV and LIVE, as the environment file holds them, into the "env"
// object of Claude Code's user settings.json.
//
// A newer version directory is taken only when it, its executable and its
// hooks/hooks.json (when present) are no links, are owned by the calling
// user (or root) and writable by no one else: the copied files are run as
// this user's hooks. A directory marked ".orphaned_at" is passed over.
//
// Shared files: the running version's executable and hooks.json (read by
// Claude Code and run by every hook of old sessions), the session
// environment file and settings.json (Claude Code's). Each is replaced
// whole through a temporary sibling and a rename, keeping its mode; no
// locks, the last rename stands. settings.json is read again just before
// its rename and left alone when someone changed it meanwhile.
//
// Diagnostics go to standard error, one "[kiv] " line each; standard output
// is never written.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/version_changelog.h"

namespace kiv::version_trampoline {

/// A plugin version: major, minor and patch, compared in that order.
using Version = version_changelog::VersionTriple;

/// The marker Claude Code leaves in a version directory it will remove.
inline constexpr std::string_view ORPHANED_MARKER = ".orphaned_at";

/// The hook registrations of a version, relative to its directory.
inline constexpr std::string_view HOOKS_DIR = "hooks";
inline constexpr std::string_view HOOKS_FILE = "hooks.json";

/// Three "."-separated unsigned 32-bit decimal numbers (digits only,
/// leading zeros allowed); nothing otherwise.
using common::version::parse_version;

/// Moves the session onto the newest installed build; see the header
/// comment. Every failure ends only this step.
void version_trampoline();

/// Where Claude Code's user settings lie: settings.json in its
/// configuration root (common::kivery::claude_config_root: CLAUDE_CONFIG_DIR,
/// else <home>/.claude, home being USERPROFILE when set, else HOME);
/// nothing when there is no root.
std::optional<std::filesystem::path> settings_path();

/// The settings to write so that env.KIV and env.LIVE hold `kiv` and
/// `live`; nothing when they already do or `root` is not an object. Every
/// other member keeps its value and place; a missing one is added last.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& root,
                                                              std::string_view kiv,
                                                              std::string_view live);

/// Mirrors the environment file's last KIV value into settings.json.
void sync_settings_json();

}  // namespace kiv::version_trampoline
