// What a hook handler takes from Claude Code: the hook's JSON on standard
// input, read once and capped, the three members the session hooks act on,
// and the perch of the session it names.
//
// Input: one JSON object, of which `session_id`, `source`, `agent_type`
// and `agent_id` are read (each a string; null counts as absent; every other member is
// ignored). The input is read whole but kept only up to
// MAX_HOOK_INPUT_BYTES: Claude Code's hook inputs are a few hundred bytes
// (a PreToolUse input carries a tool's input, which is not read here), and
// a longer one is read to its end, discarded and treated as malformed, so
// no input makes a hook slow or large. It is scanned once, in one pass that
// checks every byte but builds no document and copies only the keys and
// strings of the top-level object (so deep nesting costs no more than its
// length, and a long tool input little more than reading it), and every step
// of a hook gets the same parsed record.
//
// A member is unusable when the input is not one JSON object with nothing
// but white space after it (a UTF-8 byte-order mark before it included),
// or when the member holds anything but a string or null, or is named
// twice. Malformed is what the JSON grammar does not allow, including a
// string that is not UTF-8 or holds an unpaired surrogate escape, and a
// number beyond the range of a double. A step that reads an unusable member
// does nothing; a step that reads other members is not affected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/messaging/waits.h"

namespace kiv::hook_input {

/// The longest hook input kept, in bytes.
inline constexpr std::size_t MAX_HOOK_INPUT_BYTES = 1024 * 1024;

/// The longest a hook waits for one file lock (see common/messaging/waits.h).
inline constexpr auto HOOK_LOCK_WAIT = common::waits::HOOK_FILE_LOCK_WAIT;

/// Bounds every lock wait of this process by HOOK_LOCK_WAIT: the first step
/// of a hook handler.
void bound_lock_waits();

/// All of `in` read to its end; the empty text when it held more than
/// `max_bytes` (the rest read and discarded) or could not be read.
std::string read_capped(std::FILE* in = stdin, std::size_t max_bytes = MAX_HOOK_INPUT_BYTES);

/// One member of the input as the hooks read it.
struct Member {
  /// False when the member cannot be used (see the top of this file).
  bool usable = false;
  /// The string, when usable and given; absent when missing or null.
  std::optional<std::string> text;
  bool operator==(const Member&) const = default;
};

/// The members of one hook input.
struct HookInput {
  Member session_id;
  Member source;
  Member agent_type;
  /// Present only when a subagent (the Agent tool's) runs the hook; its
  /// calls carry the session id of the session that started it.
  Member agent_id;
  bool operator==(const HookInput&) const = default;
};

/// Parses `text` once. Empty or malformed text gives three unusable members.
HookInput parse(std::string_view text);

/// The usable, non-empty `session_id` of `input`.
std::optional<std::string> session_id(const HookInput& input);

/// True when the hook runs for a subagent's tool call or prompt: the input
/// names an `agent_id` (any value, or one that cannot be read). Such a
/// call must not take the session's messages: they wait for the main agent.
/// False for unusable input as a whole (no member was read at all).
bool is_subagent_call(const HookInput& input);

/// The perch of the calling session, for hooks that only read: the perch
/// whose record holds `session` (when that is a well-formed session id),
/// else the perch of the Claude process above. Never writes a record: only
/// the session start moves a perch to a new session.
std::optional<std::string> find_session_perch(const std::optional<std::string>& session);

}  // namespace kiv::hook_input
