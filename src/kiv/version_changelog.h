// The version-change notice: after the plugin carrying kiv has been updated,
// the agent of a session is told once which version it came from and which
// it runs now, in a <nuq-version-changelog> block delivered to its own perch
// as an ordinary message from "version-change". When the plugin's
// CHANGELOG.md can be read, the block counts the released versions the
// update spans and gives both release dates; otherwise it is a degraded
// notice that tells Claude not to look for the file. `version-remind OLD`
// sets the machine back to OLD so that the next prompt announces again.
//
// Shared file: "last-seen-version.json" in the home directory, the last
// version announced on this machine, as {"version":"X.Y.Z"} (no blanks, no
// line end). Every session's hooks read it and move it on. Writers replace
// it whole through a temporary sibling and a rename, and every writer holds
// the lock on the sibling "last-seen-version.json.lock" from reading the
// sentinel to writing it, so several sessions whose hooks run after one
// update announce it once. A hook that cannot have the lock (held past its
// wait, or a lock file another user made, which is refused) announces
// nothing and writes nothing; the next prompt tries again. The changelog is
// only read, never written.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "common/core/result.h"
#include "common/core/version.h"

namespace kiv::version_changelog {

/// Replaces the package version as the running version when set and not
/// empty; not validated (a value that is no version text announces nothing).
inline constexpr const char* OVERRIDE_ENV = "NUQ_OVERRIDE_PKG_VERSION";

/// Names the plugin's installed directory, which holds CHANGELOG.md.
inline constexpr const char* PLUGIN_ROOT_ENV = "CLAUDE_PLUGIN_ROOT";

/// The sender of the notice.
inline constexpr std::string_view NOTICE_SENDER = "version-change";

/// A changelog larger than this is not read: the notice is degraded, so a
/// runaway file cannot make a prompt's hook slow.
inline constexpr std::uintmax_t MAX_CHANGELOG_BYTES = 1024 * 1024;

/// A version as three numbers; compares major first.
using VersionTriple = common::version::Version;

/// One accepted section of the changelog.
struct ChangelogEntry {
  VersionTriple version;
  /// The heading's date, "YYYY-MM-DD" (digits only checked, not ranges).
  std::string date;
  /// The lines after the heading up to the next accepted heading or the end,
  /// joined with "\n", otherwise unchanged.
  std::string body;
  /// 1-based line number of the heading.
  std::size_t line = 0;
  bool operator==(const ChangelogEntry&) const = default;
};

/// An accepted "## [X.Y.Z] - YYYY-MM-DD" heading.
struct Heading {
  VersionTriple version;
  std::string date;
  bool operator==(const Heading&) const = default;
};

/// What the notice says about the span of an update.
struct Span {
  /// Released versions the update spans; never less than 1.
  std::uint64_t step_count = 1;
  std::optional<std::string> old_date;
  std::optional<std::string> new_date;
  bool changelog_read = false;
};

/// NUQ_OVERRIDE_PKG_VERSION when set and not empty, else the package version.
std::string current_version();

/// home/last-seen-version.json
std::filesystem::path sentinel_path();

/// The lock file beside the sentinel: its name with ".lock" added.
std::filesystem::path sentinel_lock_path();

/// The version text the sentinel holds; nothing when it is missing,
/// unreadable, not JSON, has no "version" string or holds no version text.
std::optional<std::string> read_sentinel();

/// Replaces the sentinel with {"version":"<version>"}. Refuses, writing
/// nothing, a text that is not a version text (it would go in unescaped);
/// otherwise the error of the write.
common::Status write_sentinel(std::string_view version);

/// CLAUDE_PLUGIN_ROOT/CHANGELOG.md when the variable is set and not empty
/// and that path is a regular file (a link to one counts); else nothing.
std::optional<std::filesystem::path> changelog_path();

/// The changelog's text; nothing when there is no changelog_path, it is
/// larger than MAX_CHANGELOG_BYTES, cannot be read or is not UTF-8.
std::optional<std::string> read_changelog();

using common::version::is_plain_semver;

/// The version and date of a line of the exact form "## [X.Y.Z] - YYYY-MM-DD"
/// (one leading byte order mark and trailing white space aside).
std::optional<Heading> parse_h2(std::string_view line);

/// The sections of a changelog in file order.
std::vector<ChangelogEntry> parse_changelog(std::string_view text);

/// The entries with low < version <= high, in ascending version order
/// (equal versions keep their file order).
std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries,
                                             VersionTriple low, VersionTriple high);

/// Step count and dates of the update from `old_version` to `new_version`,
/// from the changelog text when there is one, else by the degraded rule.
Span span_of(std::string_view old_version, std::string_view new_version,
             const std::optional<std::string>& changelog);

/// The <nuq-version-changelog> block for these values, used unchanged.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::uint64_t step_count,
                               bool changelog_read);

/// Announces a version change to the perch `agent_id` once per change on the
/// machine. False when the notice was handed to delivery; true in every
/// other case (first run, no change, no version text, a sentinel lock that
/// cannot be had, a failed sentinel write, an id that is no well-formed
/// agent id).
bool version_prompt(std::string_view agent_id);

/// Sets the sentinel back to `old_version`. Returns the exit status: 0, or 1
/// with a line on standard error when the text is no version text, the
/// sentinel's lock cannot be had or the write fails.
int run_version_remind(std::string_view old_version);

/// The `version-remind` command.
int run_version_remind_command(const cli::Commands::VersionRemind& args);

}  // namespace kiv::version_changelog
