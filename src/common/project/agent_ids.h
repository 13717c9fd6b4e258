// The project's list of agent ids: which ids have been active in a project
// directory, when each was last active, and which one was last started or
// revived. It lives in ".claude/LIVE_AGENT_IDS.json" relative to the current
// directory, so each project directory keeps its own list.
//
// File forms. Current (version 2), written pretty with two-blank indentation
// and no newline after the closing brace:
//   {"version": 2, "ids": [{"id": ..., "last_active": ...}, ...], "last_used": ...}
// First form (version 1), still read: no "version", "ids" holds bare strings.
//
// Concurrency: no locks. bump() reads, changes and rewrites the whole file;
// two processes bumping at once may lose one update (the later rename wins).
// The atomic write keeps readers from ever seeing a half-written file.
//
// Ids are recorded as given; callers validate ids from outside beforehand.
//
// The folder ".claude" comes with the project, a cloned one too, and may be
// shared with other users, so the list is read and written only when that
// folder and the file are the user's alone (common::project_file): a link
// in its place could point anywhere, and a list others can write could steer
// which agent a session takes. A list left alone is said once on standard
// error and never written over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace common::agent_ids {

namespace fs = std::filesystem;

/// One known agent id and the UTC time ("%Y-%m-%dT%H:%M:%SZ") of its latest
/// recorded activity.
struct AgentEntry {
  std::string id;
  std::string last_active;
  bool operator==(const AgentEntry&) const = default;
};

/// The list in memory. `version` is 2 for the current form, 1 for a file read
/// in the first form; `ids` keeps the order of first recording; `last_used`
/// is empty when no id was started or revived.
struct AgentIdsState {
  std::uint32_t version = 2;
  std::vector<AgentEntry> ids;
  std::string last_used;
  bool operator==(const AgentIdsState&) const = default;
};

/// The kind of activity recorded. Only Start and Revive make an id `last_used`.
enum class BumpEvent { Start, Revive, ReAttach, Commune, EchoCommune };

/// A list file larger than this is not read. The file comes with the
/// project, and the session-start hook reads it: a real list of even ten
/// thousand ids is far below this, and a larger one would cost the hook
/// seconds for every further megabyte.
inline constexpr std::uintmax_t MAX_LIST_BYTES = 16 * 1024 * 1024;

/// The relative path ".claude/LIVE_AGENT_IDS.json".
fs::path agent_ids_path();

/// Empty when the list may live in the folder `dir`: nothing is there, or a
/// directory of this user (not a symbolic link) that no one else can write
/// in. Otherwise why not, "refusing <dir>: <why>".
std::string folder_refusal(const fs::path& dir);

/// The list at `path`. Never fails: a missing, unreadable or malformed file,
/// one in a parent that folder_refusal() refuses or that is not the user's
/// alone (another user's, writable by others: left alone and said once
/// with "kiv: leaving <path> alone: <why>"), and one larger than
/// MAX_LIST_BYTES (said on standard error) read as the empty list with
/// version 2; a malformed one also prints
/// "[agent_ids] malformed JSON at <path>: <error> — treating as empty" on
/// standard error.
AgentIdsState read_from(const fs::path& path);

/// Writes `state` in the current form (version always 2) through an atomic
/// write inside the parent folder as it was opened and judged (flushed,
/// name and all), creating missing parent directories. The I/O error on failure;
/// a parent that is a symbolic link, no directory or another user's is
/// refused ("refusing <dir>: <why>") and nothing is written.
Status write_to(const fs::path& path, const AgentIdsState& state);

/// Records activity of `id` at `path`: refreshes its entry's time or appends
/// a new entry, makes it `last_used` on Start and Revive, and rewrites the
/// file in the current form. A failed write is ignored. A file that is there
/// but could not be read or was left alone (larger than
/// MAX_LIST_BYTES, unreadable, not surely the user's) is left
/// as it is, which one line on standard error says: written over, it would
/// lose every id but this one.
void bump(const fs::path& path, std::string_view id, BumpEvent event);

/// bump() on agent_ids_path().
void bump_project_ids(std::string_view id, BumpEvent event);

/// read_from() of agent_ids_path().
AgentIdsState read_project_ids();

/// The current UTC time as "%Y-%m-%dT%H:%M:%SZ", whole seconds.
std::string current_iso_utc();

/// Unix seconds of an RFC 3339 date and time with its offset applied ("Z",
/// "z" or +hh:mm / -hh:mm; "T", "t" or a blank between date and time; an
/// optional fraction, dropped). Nothing when the text does not parse.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

/// parse_rfc3339(), with 0 when the text does not parse.
std::int64_t iso_to_epoch(std::string_view text);

/// The modification time of `path` in whole seconds as "%Y-%m-%dT%H:%M:%SZ";
/// "1970-01-01T00:00:00Z" when it cannot be read or lies before 1970.
std::string mtime_iso_utc(const fs::path& path);

}  // namespace common::agent_ids
