// Handing a running wrapper or poll over to a newer installed build: the
// environment markers the processes of a handoff pass to each other, the
// exit code with which an inner poll leaves a pending handoff to its wrapper,
// and the question whether such a build is waiting.
//
// The marker names are a contract between builds: an old build sets them and
// a newer one reads them, so they never change.
//
// A newer build is found through Claude Code's installed-plugins record,
// <config root>/plugins/installed_plugins.json (config root as
// kivery::claude_config_root). Its first entry of "nuq@vantor" names the
// install directory of one version of the plugin, which holds the executable
// under our own file name (the versions lie side by side, one directory
// each, named by the version). That executable is the answer only when
//   1. the record reads (at most MAX_RECORD_BYTES, strict JSON),
//   2. the entry gives an install path and a version text,
//   3. that version is strictly above ours (PACKAGE_VERSION),
//   4. the candidate is another file than the one we run: its device and
//      inode differ from /proc/self/exe's. The path we were started from
//      may name another file by now (a newer build renamed over ours) or
//      none (" (deleted)"), so paths are never compared for this;
//   5. the candidate can be trusted: an absolute path to a regular
//      executable file owned by our user, in a directory that no link
//      replaces; neither the file nor the directory writable by group or
//      others.
// The poll and the wrapper both ask this, with the same answer for the same
// files, so a poll that defers to its wrapper leaves it a target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/version.h"
#include "common/platform/file_identity.h"

namespace common::handoff {

/// Set to "1" by the wrapper on its inner poll: a pending handoff is the
/// wrapper's to perform.
inline constexpr const char* UNDER_WRAPPER_ENV = "KIV_UNDER_WRAPPER";

/// Set to "1" by a wrapper on the successor it starts in a handoff.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "NUQ_WRAPPER_HANDOFF";

/// Present (any value) on a process started by a handoff: it never hands
/// over again.
inline constexpr const char* HANDOFF_CHILD_ENV = "KIV_HANDOFF_CHILD";

/// Present (any value) on a process in the middle of a swap of builds.
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "NUQ_TRAMPOLINE_GUARD";

/// Exit code of an inner poll that leaves a pending handoff to its wrapper.
inline constexpr std::int32_t HANDOFF_DEFER_EXIT_CODE = 2;

/// This plugin's member of the record's "plugins".
inline constexpr std::string_view PLUGIN_KEY = "nuq@vantor";

/// A record larger than this is not read.
inline constexpr std::size_t MAX_RECORD_BYTES = 1024 * 1024;

/// A newer installed build that passed every step of the rule.
struct Build {
  std::filesystem::path exe;
  common::version::Version version;
  /// The executable's identity as it was checked.
  file_identity::FileIdentity identity;
};

/// The install directory of the first "nuq@vantor" entry: plugins must be
/// an object, its member a non-empty array, the first element's
/// "installPath" a string; nothing otherwise (later entries never count).
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& record);

/// True when the two paths are equal as written, or both resolve to the
/// same canonical path (links followed, "." and ".." removed); false when
/// either cannot be resolved.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// True when `a` and `b` name the same environment variable (exactly equal
/// on this platform).
bool env_key_eq(std::string_view a, std::string_view b);

/// The rule above for the record at `record_path`, the running image
/// `running` (its identity) and its file name `exe_name`. Never fails.
std::optional<Build> newer_build_from(const std::filesystem::path& record_path,
                                      const file_identity::FileIdentity& running,
                                      std::string_view exe_name);

/// The rule above for this process: the record under Claude Code's
/// configuration root, /proc/self/exe and our executable's file name.
std::optional<Build> newer_build();

/// The executable of a newer installed build to hand over to, or nothing.
/// Only looks; never fails (anything it cannot read means nothing).
///
/// Test builds (KIV_TEST_SEAMS) answer the path in KIV_TEST_HANDOFF_EXE
/// when that variable is set and not empty, so a test can make a pending
/// handoff appear, also in a kiv process it starts.
std::optional<std::filesystem::path> handoff_available();

}  // namespace common::handoff
