// The psyche status record of a live agent, `<home>/status/<id>.json`:
// which psyche generation runs, its Claude session name and when it was
// last started. `live start` and the psyche wrapper read the generation to
// label the seal of the previous generation's session log; the code that
// starts a new generation writes it.
//
// As written: a pretty JSON object, keys in field order, two-space indent,
// no final line feed. As read: any JSON object holding each key once with a
// value of its kind, other keys ignored; anything else reads as no status.
//
// Who shares the file: `live start` and the psyche wrapper of the agent.
// Every write replaces the file whole through a unique temporary sibling and
// a rename under the agent's status lock (<home>/status/.<id>.json.lock), so
// a reader never meets a half-written file and writers take turns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace live::context {

struct PsycheStatus {
  std::uint32_t generation = 0;
  /// "<self_id>-psyche-<generation>-<HH>-<MM>", stored as given.
  std::string session_name;
  /// Local start time "%Y-%m-%dT%H:%M:%S+hh:mm", stored as given.
  std::string last_started;
  bool operator==(const PsycheStatus&) const = default;
};

/// <home>/status/<self_id>.json; creates the status directory (the process
/// stops when it cannot). `self_id` must be a valid agent id.
std::filesystem::path psyche_status_path(std::string_view self_id);

/// The agent's status; nothing for an invalid id, a missing, unreadable or
/// malformed file, a key given twice or a value out of its kind or range.
std::optional<PsycheStatus> read_psyche_status(std::string_view self_id);

/// The rendered file text of `status`.
std::string render_psyche_status(const PsycheStatus& status);

/// Writes the agent's status whole; an invalid id writes nothing and every
/// failure is silent.
void write_psyche_status(std::string_view self_id, const PsycheStatus& status);

}  // namespace live::context
