// The shape of a Claude session id. Session ids arrive from outside (hook
// JSON on standard input, the KIV_SESSION_ID variable, command lines) and
// name files of the session cache, so each one is checked before it becomes
// part of a path or an argument.
#pragma once

#include <cstddef>
#include <string_view>

namespace common::session_id {

/// The longest session id accepted, in bytes. Claude Code's ids are UUIDs
/// (36 bytes); ids made by generate_session_id are shorter still.
inline constexpr std::size_t MAX_SESSION_ID_LEN = 128;

/// True when `id` is 1 to MAX_SESSION_ID_LEN bytes of ASCII letters, ASCII
/// digits, "-" and "_": a UUID and a generated id pass, while anything that
/// could climb out of a directory or end an argument does not.
bool is_valid_session_id(std::string_view id);

}  // namespace common::session_id
