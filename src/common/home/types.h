// The perch record: the type `InfoJson` kept in every perch directory as
// "info.json", its two value types, the reading and writing rules of its JSON
// text, and the process questions asked about the ids it holds.
//
// Every writer of a record uses to_json_text, so the text is always compact
// with its keys in field order; session cleanup finds a session's records by
// searching that text for "session_id":"<id>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/core/result.h"

namespace common::types {

/// The process that serves a perch: a process id (number form), or a text
/// (text form; "BUSY" once the perch's listener has ended). A text is never
/// read as a number: "1234" in quotes stays text.
class PidValue {
 public:
  /// The number 0.
  PidValue() = default;
  static PidValue number(std::uint32_t pid) { return PidValue(pid); }
  static PidValue text(std::string value) { return PidValue(std::move(value)); }

  bool is_number() const { return value_.index() == 0; }
  bool is_text() const { return value_.index() == 1; }
  /// The id when in number form, else nothing.
  std::optional<std::uint32_t> as_number() const;
  /// The text when in text form, else nothing.
  std::optional<std::string> as_text() const;

  bool operator==(const PidValue&) const = default;

 private:
  explicit PidValue(std::uint32_t pid) : value_(pid) {}
  explicit PidValue(std::string text) : value_(std::move(text)) {}
  std::variant<std::uint32_t, std::string> value_{std::uint32_t{0}};
};

/// The kind of a perch. Written as the lower-case name ("listener", ...).
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

/// The JSON text of a kind: "listener", "capsule", "live", "psyche", "spine",
/// "touch" or "working".
std::string_view to_text(PerchState state);

/// The kind whose text is exactly `text` (case counts), else nothing.
std::optional<PerchState> perch_state_from_text(std::string_view text);

/// A perch of `state` as a refusal names it: "a Spine's perch", "the perch
/// of a Spine's Touch", "a psyche's perch", else "a <state> perch".
std::string describe_perch_kind(PerchState state);

/// True for the kinds a background process owns rather than a user's
/// session: psyche, Spine and Touch. Their wrapper brings them up and takes
/// them down; no session lookup answers them, no session resumes them.
bool is_background_perch(PerchState state);

/// True when a perch of `held` kind is not for a taker of `taker` kind: the
/// two differ and one of them is a background perch (is_background_perch). Such a
/// perch's messages and life belong to its wrapper, and a wrapper's perch
/// must not be another's; a listener, live or working perch may pass
/// between the user's own kinds.
bool is_other_kind(PerchState held, PerchState taker);

/// The record of one perch. Field order is the key order of the file.
struct InfoJson {
  std::string kiv_id;
  /// When the perch was set up, as time::format_timestamp() gives it.
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  /// The Claude Code process of the owning session (get_parent_pid()).
  std::optional<std::uint32_t> parent_pid;
  /// When `parent_pid` started (clock ticks since boot), so that a process
  /// given its id later is not taken for it. Builds that do not know the key
  /// skip it on reading and drop it when they rewrite the record.
  std::optional<std::uint64_t> parent_start;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  /// The owning session's working directory, with forward slashes.
  std::optional<std::string> cwd;
  /// Repositories the agent worked in, in the order first added.
  std::vector<std::string> project_history;

  /// A new record stamped with the current time: `pid` in number form, no
  /// `parent_id` or `agent_id`, an empty project history.
  static InfoJson create(std::string kiv_id, std::string mode, std::uint32_t pid,
                         std::string session_id, PerchState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  bool operator==(const InfoJson&) const = default;
};

/// Reads the text of an "info.json". Fails on anything but one JSON object
/// with every required key, values of the right types and ranges, and no key
/// given twice. Unknown keys are skipped; null optional values read as absent.
Result<InfoJson> parse_info_json(std::string_view text);

namespace detail {
/// parse_info_json through the full JSON parser alone. parse_info_json reads
/// a record of the plain common shape without it and must answer exactly as
/// this does, error texts included; tests hold the two side by side.
Result<InfoJson> parse_info_json_full(std::string_view text);
}  // namespace detail

/// The record as compact JSON, keys in field order; optional fields only when
/// present, the project history only when not empty. Never fails: invalid
/// UTF-8 in a text is written as U+FFFD.
std::string to_json_text(const InfoJson& info);

/// The record in `perch_dir`/info.json, or nothing when the file cannot be
/// read or does not parse.
std::optional<InfoJson> read_info_in(const std::filesystem::path& perch_dir);

/// True when `pid` names a running process (a zombie does not count; 0 and
/// ids above INT_MAX never do).
bool is_process_alive(std::uint32_t pid);

/// The start time of `parent_pid` as a record keeps it (parent_start);
/// nothing when there is no parent or its start cannot be read.
std::optional<std::uint64_t> start_of_parent(std::optional<std::uint32_t> parent_pid);

/// True while the process a record names by `pid` and, where the record
/// keeps it, `start` (clock ticks since boot) still runs: the pid is alive
/// and shows that start; without a start, the pid is alive and runs as this
/// user (an id reused by another user's process is not the one recorded).
bool recorded_process_runs(std::uint32_t pid, std::optional<std::uint64_t> start);

/// True while the Claude Code process `info` names as its parent runs
/// (recorded_process_runs of `parent_pid` and `parent_start`). False for a
/// record without a parent.
bool recorded_parent_runs(const InfoJson& info);

/// The `pid` of the record in `perch_dir` when it is in number form; nothing
/// when the record is missing, unreadable or holds a text such as "BUSY".
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);

/// The `parent_pid` of the record in `perch_dir`; nothing when the record is
/// missing, unreadable or has none.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

/// The Claude Code process above the calling process: find_claude_ancestor()
/// started from the calling process. While a ParentPidOnce lives, only the
/// first call walks the process chain.
std::optional<std::uint32_t> get_parent_pid();

/// While one lives, get_parent_pid answers every call after the first from
/// that first walk up the process chain. For a hook: it lives a moment
/// under one Claude process and asks several lookups that each want that
/// process, and the walk is the dearest step of each. Not for a process
/// that may outlive its parent. Scopes may nest; the answer is forgotten
/// when the last one ends, and a child forked meanwhile walks its own chain.
class ParentPidOnce {
 public:
  ParentPidOnce();
  ~ParentPidOnce();
  ParentPidOnce(const ParentPidOnce&) = delete;
  ParentPidOnce& operator=(const ParentPidOnce&) = delete;
};

/// Walks up from `start` at most 10 parent links and answers the first
/// ancestor whose name (kernel name or argv[0] base name), lower-cased,
/// contains "claude"; failing that, the direct parent of `start`. Nothing
/// when the parent of `start` cannot be learnt or is 0 (for the calling
/// process the kernel tells it without its entry; for another, its entry
/// must read). The name of `start` itself is never tested. Reads only the
/// entries on the way up.
std::optional<std::uint32_t> find_claude_ancestor(std::uint32_t start);

}  // namespace common::types
