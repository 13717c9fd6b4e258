// The record a psyche wrapper hands to its successor when it hands itself
// over to a newer build: the psyche's Claude session, the wrapper's
// generation and the time of its last fresh session. It is stored as
// "wrapper-state.json" in the psyche's perch directory; the live agents read
// the same file, without consuming it, to learn the psyche's session id.
//
// File form, pretty-printed in field order, no newline after the brace:
//   {
//     "session_uuid": "abc-123",
//     "gen": 42,
//     "last_fresh_launch_epoch": 1714000000
//   }
// Read strictly: all three keys once each (any order, other keys ignored),
// a string, an unsigned 32-bit and a signed 64-bit integer; an array of the
// three values in field order is read as the record too.
//
// Concurrency: the wrapper writes while other processes read. Writes go to a
// temporary sibling unique to the writer and reach the final name by a
// rename, so a reader sees the old whole file, the new whole file or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace common::wrapper_state {

namespace fs = std::filesystem;

/// The handoff record.
struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  std::int64_t last_fresh_launch_epoch = 0;
  bool operator==(const WrapperHandoffState&) const = default;
};

/// Diagnostic text: WrapperHandoffState { session_uuid: "...", gen: N,
/// last_fresh_launch_epoch: N }
std::string debug_string(const WrapperHandoffState& state);
std::ostream& operator<<(std::ostream& out, const WrapperHandoffState& state);

/// The perch directory of `agent_id` joined with "wrapper-state.json". Creates
/// the kivery directory when missing, never the perch directory. The id is
/// joined as given: callers pass ids they have validated.
fs::path wrapper_state_path(std::string_view agent_id);

/// Writes `state` to `path` in the five-line form, replacing the file in one
/// step. The I/O error on failure (the target is then untouched).
Status write_atomic(const fs::path& path, const WrapperHandoffState& state);

/// Creates the directory of wrapper_state_path(agent_id) and writes `state`
/// there with write_atomic. Fails with the invalid-id message, writing
/// nothing, when `agent_id` is not a well-formed agent id.
Status write_wrapper_state(std::string_view agent_id, const WrapperHandoffState& state);

/// The record of `agent_id`, leaving the file as it is; nothing when the id
/// is not well formed, or the file is missing, unreadable, not UTF-8 or
/// malformed.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id);

/// The record at `path`, removing the file once it could be read (a malformed
/// file is removed too, so it is consumed exactly once). Nothing, and nothing
/// removed, when the file cannot be read.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path);

}  // namespace common::wrapper_state
