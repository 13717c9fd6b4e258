// The shape of a Claude session id. Session ids arrive from outside (hook
// JSON on standard input, the KIV_SESSION_ID variable, command lines) and
// name files of the session cache, so each one is checked before it becomes
// part of a path or an argument.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace common::session_id {

/// The longest session id accepted, in bytes. Claude Code's ids are UUIDs
/// (36 bytes); ids made by generate_session_id are shorter still.
inline constexpr std::size_t MAX_SESSION_ID_LEN = 128;

/// True when `id` is 1 to MAX_SESSION_ID_LEN bytes of ASCII letters, ASCII
/// digits, "-" and "_": a UUID and a generated id pass, while anything that
/// could climb out of a directory or end an argument does not.
bool is_valid_session_id(std::string_view id);

/// True for the 8-4-4-4-12 form of Claude Code's session ids: exactly 36
/// bytes with "-" at 8, 13, 18 and 23 and ASCII hex digits (either case)
/// everywhere else. The check for an id that becomes an argument of the
/// `claude` program or the name of its transcript.
bool is_uuid_shape(std::string_view text);

/// A new random (version 4) UUID in lower-case 8-4-4-4-12 form, from the
/// system's random source. Fails with the system's description when that
/// source cannot be read.
Result<std::string> generate_uuid_v4();

}  // namespace common::session_id
