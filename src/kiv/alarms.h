// One-shot alarms: timed reminders an agent (the owner) sets for itself. The
// `new-alarm` command adds one to the owner's alarm file; the `poll` of the
// owner's own perch keeps the file's alarms in memory (the alarm cache), and
// when one is due spools "TIMED PULSE (...): <message>" into the owner's own
// spool, with the owner as sender, then removes it from the file. The psyche
// wrapper only reads the file.
//
// File form of home/pulses/<owner>.json: a JSON array of objects with the
// keys "epoch" (integer Unix seconds) then "message" (string), pretty-printed
// with two-blank indentation, non-ASCII written as UTF-8, no line feed at the
// end; an empty list is exactly "[]". Entries keep their order; two equal
// entries are two alarms.
//
// Concurrency: `new-alarm` commands and the owner's firing loops (two polls
// of one perch may run at once) read, change and rewrite the file. Each does
// so while holding the exclusive lock on the sibling "<file>.lock", and reads
// the file afresh under it, so no writer loses an alarm another one added,
// and no alarm is fired twice. The rewrite itself is an atomic rename, so
// readers that take no lock (the wrapper) see the old list or the new one.
// A file that cannot be read as a JSON array is never rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace kiv::new_alarm {

namespace fs = std::filesystem;

/// One pending alarm: due at `epoch` (Unix seconds), reminding of `message`.
struct AlarmEntry {
  std::int64_t epoch = 0;
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

// ---- Time specs ----

/// The current Unix time in whole seconds. Stops the process with "System
/// clock before UNIX epoch" on a clock set before 1970.
std::int64_t now_secs();

/// Due time of a spec: "+" and a relative offset (parse_relative_spec) added
/// to the current time, or an absolute time (parse_absolute_spec). Nothing is
/// trimmed. Errors are the texts of those two, or "time spec '<spec>' is out
/// of range" when the sum does not fit.
common::Result<std::int64_t> parse_time_spec(std::string_view spec);

/// Offset in seconds of "<N>m", "<N>h" or "<N>h<M>m" (the spec after its
/// "+"); N and M are signed decimal integers. Errors: "invalid hours in
/// '<rest>'", "invalid minutes in '<rest>'", "unrecognized time spec
/// '<rest>': expected +Nm, +Nh, or +NhMm" (text after an "h" that does not
/// end in "m"), "unrecognized time spec '+<rest>': expected +Nm, +Nh, or
/// +NhMm" (no "h" and no final "m"), and "time spec '+<rest>' is out of
/// range" when the offset does not fit.
common::Result<std::int64_t> parse_relative_spec(std::string_view rest);

/// Unix time of an RFC 3339 date and time with offset, or of
/// "YYYY-MM-DDTHH:MM:SS" read as local time. Errors: "ambiguous local
/// datetime '<spec>'" when that local time falls in a clock change's gap or
/// overlap, else "unrecognized time spec '<spec>': expected ISO-8601
/// (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)".
common::Result<std::int64_t> parse_absolute_spec(std::string_view spec);

// ---- The alarm file ----

/// home/pulses/<owner>.json, once `owner_id` has passed the agent-id check
/// (its message is the error). Creates the pulses directory.
common::Result<fs::path> alarm_file_path(std::string_view owner_id);

/// The lock file that guards `alarm_file`: the same path with ".lock" added.
fs::path lock_file_path(const fs::path& alarm_file);

/// The exact text of the alarm file holding `entries`. Invalid UTF-8 in a
/// message is written as U+FFFD; the conversion never fails.
std::string render_alarm_file(const std::vector<AlarmEntry>& entries);

/// What reading an alarm file found.
struct AlarmFileRead {
  enum class State {
    Missing,     ///< no file at the path
    Valid,       ///< a JSON array; `entries` holds its valid elements
    Unreadable,  ///< there, but not readable as UTF-8 text holding a JSON array
  };
  State state = State::Missing;
  std::vector<AlarmEntry> entries;
  std::optional<fs::file_time_type> mtime;
  /// Why an Unreadable file could not be used.
  std::string problem;
};

/// Reads the alarm file at `path`. Elements that are not an object with an
/// integer "epoch" fitting 64 signed bits and a string "message" are
/// skipped; other keys are ignored.
AlarmFileRead read_alarm_file(const fs::path& path);

/// The alarms at `path` with the file's modification time. A missing file
/// gives no time; a missing or unreadable file gives an empty list.
struct LoadedAlarms {
  std::vector<AlarmEntry> entries;
  std::optional<fs::file_time_type> mtime;
};
LoadedAlarms load_with_mtime(const fs::path& path);

/// Replaces the file at `path` by `entries` through an atomic write, then
/// flushes it to stable storage. The error of the write; a failed flush is
/// not reported. Creates no directory. Callers changing a list they read
/// hold the file's lock (see add_alarm and drain_due_into_cache).
common::Status write_back(const fs::path& path, const std::vector<AlarmEntry>& entries);

/// Appends `entry` to the alarm file at `path` under the file's lock, on
/// the list as it is at that moment. Refuses, writing nothing, when the
/// file is there but unreadable, or when the lock cannot be taken.
common::Status add_alarm(const fs::path& path, const AlarmEntry& entry);

// ---- The alarm cache and firing ----

/// The earliest epoch strictly after the current time, or nothing when no
/// entry lies in the future.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

/// Spools "TIMED PULSE (target=<due>; fired=<now>): <message>" (both times
/// local RFC 3339 with offset) into the spool of `owner_id`, sent by
/// `owner_id`. True when the row was written. Reports on standard error:
/// "[FIRE-ERROR] spool write failed for <owner>: <error>" or "[FIRE-PANIC]
/// <owner>: <what>" always; "[FIRE] ..." lines when tracing.
bool fire_alarm(const AlarmEntry& entry, std::string_view owner_id);

/// The result of firing a list.
struct FireOutcome {
  /// The entries not fired, in list order: those not yet due and those whose
  /// spool write failed (they fire again at the next drain).
  std::vector<AlarmEntry> remaining;
  /// How many alarms were spooled.
  std::size_t fired = 0;
};

/// Fires every entry whose epoch is at or before the current time.
FireOutcome fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view owner_id);

/// One firing round of the owner's poll. Does nothing (and touches no file)
/// when `cache` holds no due alarm. Otherwise, under the file's lock, reads
/// the file at `path` afresh, fires its due alarms, rewrites it without the
/// ones that were spooled (alarms added since the cache was loaded stay),
/// and leaves in `cache` the file's alarms that remain. A file that cannot
/// be read fires nothing, is left as it is, and empties the cache.
///
/// A lock that cannot be taken fires nothing this round ("[FIRE-ERROR] alarm
/// file lock failed for <owner>: <error>"). A rewrite that fails after
/// alarms were spooled is reported ("[FIRE-ERROR] could not rewrite <path>:
/// <error>"); those alarms leave the cache but stay in the file, and fire
/// again once the file is read afresh.
///
/// The poll loads the cache with load_with_mtime at its start and again
/// whenever the file's modification time has changed, so that alarms added
/// by `new-alarm` are seen; each wait ends no later than
/// next_pulse_epoch(cache).
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view owner_id,
                          const fs::path& path);

}  // namespace kiv::new_alarm
