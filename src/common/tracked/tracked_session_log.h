// The session log of a tracked agent: <tracked>/agents/<id>/sessions.log,
// one JSON line per (Claude session, trigger) pair that served the agent's
// psyche since the last seal. Rows are written without a commit; at a new
// psyche generation the log is sealed: committed to the agent's branch under
// "sessions: <id> seal gen <n>" and then emptied, so each seal commit holds
// the rows of one generation.
//
// A row is {"ts":"<UTC %Y-%m-%dT%H:%M:%SZ>","session_uuid":"...",
// "trigger":"boot|pulse|commune|signoff"} and a line feed: compact, members
// in this order, standard JSON escaping (no raw line feed inside a row),
// other characters written as they are. Writing a pair that is already
// there refreshes its `ts` in place; a new pair goes to the end. Reading is
// lenient: a line that is not one JSON object with each of the three
// members exactly once as a string (or not UTF-8) is skipped, and the next
// append drops it.
//
// Concurrency: an append (read, change, rewrite) and a seal (commit, then
// emptying) each run whole under the agent's worktree lock (tracked_lock.h),
// so a row written by one process is never lost to another's rewrite, nor
// to the emptying that follows a seal's commit. The file is replaced whole
// by a rename, so readers without the lock see the old or the new log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// The log's file name in the agent's worktree.
inline constexpr std::string_view SESSIONS_LOG = "sessions.log";

/// One row of the log.
struct SessionEntry {
  std::string ts;
  std::string session_uuid;
  std::string trigger;
  bool operator==(const SessionEntry&) const = default;
};

/// True only for "boot", "pulse", "commune" and "signoff", byte for byte.
bool validate_trigger(std::string_view trigger);

/// The row for these values with its line feed. Never fails: invalid UTF-8
/// in a value is written as U+FFFD.
std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger);

/// The valid rows of a log text, in order; every other line is skipped.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

/// The current UTC time as "%Y-%m-%dT%H:%M:%SZ", the fraction dropped.
std::string session_ts_now();

/// Records the row (now, `session_uuid`, `trigger`) in the agent's log,
/// creating the worktree when missing. InvalidId or InvalidTrigger before
/// anything touches the disk or runs git; the worktree's errors unchanged;
/// Io when an existing log cannot be read (nothing is written then) or the
/// new log cannot be written. Nothing is committed.
TrackedResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger);

/// Seals the agent's log for generation `gen`: commits it, then empties it.
/// A missing or blank log is success without a commit (a blank one is left
/// as it is). A log whose content the branch already holds (an earlier
/// seal committed it but could not empty it) is emptied without a commit.
/// A seal that fails is tried twice more after a short pause (a disk full
/// for a moment, an I/O error that passed). InvalidId before any disk or
/// git access; the worktree's and the commit's errors unchanged (the log
/// then keeps its rows), preceded by the store's folder and the cause when
/// the store takes no new file at all (git seldom names either); Io, naming
/// the log, when the emptying fails.
TrackedResult<void> seal_and_rotate(std::string_view agent_id, std::uint32_t gen);

}  // namespace common::tracked
