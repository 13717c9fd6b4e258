// The session environment file: the file Claude Code names in
// CLAUDE_ENV_FILE, whose `export` lines it applies to the session's later
// shell commands. The session-start hook appends these lines to it, each
// ending in a single line feed:
//
//   export KIV="<exe>"
//   export LIVE="<exe> live"
//   export KIV_SESSION_ID="<session id>"
//
// Inside the double quotes every "\", double quote, "$" and backquote is
// preceded by a backslash, so a shell that sources the file reads the value
// back unchanged (a usual path or session id needs none of them and stays
// byte-identical). A value holding a control character is never written: a
// line feed in it could forge an extra `export` line. The file is appended
// to and never shortened; a reader takes the last KIV line. Other hooks
// write to the file too; what they left without a final line feed gets one
// before our lines, or the first of them would join their last line. The
// session's shell runs these lines, so a file created here is the user's
// alone (mode 0600). The version
// trampoline rewrites the KIV and LIVE lines in it, whole, through a
// temporary sibling and a rename.
//
// Shared file: Claude Code reads it, and one session's hooks append to it;
// several session starts of one session are not run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace kiv::session_env {

/// The variable naming the session environment file.
inline constexpr const char* ENV_FILE_VAR = "CLAUDE_ENV_FILE";

/// CLAUDE_ENV_FILE when set (valid UTF-8) and not empty.
std::optional<std::filesystem::path> env_file_path();

/// The path of the running executable as text; nothing when it cannot be
/// had or is not valid UTF-8. An executable replaced on disk since the start
/// (by a version trampoline, say) still gives its path, without the
/// " (deleted)" the system appends.
std::optional<std::string> running_exe_text();

/// True when `text` holds a byte below 0x20 or DEL.
bool has_control_char(std::string_view text);

/// `value` with a backslash before every "\", double quote, "$" and
/// backquote.
std::string escape_value(std::string_view value);

/// `export <name>="<escaped value>"` and a line feed; nothing when `value`
/// holds a control character.
std::optional<std::string> export_line(std::string_view name, std::string_view value);

/// The KIV and LIVE lines for `exe`; nothing when `exe` holds a control
/// character.
std::optional<std::string> exe_lines(std::string_view exe);

/// Appends `text` to the file in one write so that it begins on a line of
/// its own (another hook may have left the file without a final line feed),
/// creating the file with mode 0600 when missing. Fails with the cause alone
/// (see append_file.h) when it cannot be opened or written whole.
common::Status append(const std::filesystem::path& file, std::string_view text);

/// The value of the last line that begins with `export KIV="` and closes
/// its quote, escapes undone; nothing when there is none. Lines end at "\n",
/// a "\r" before it dropped.
std::optional<std::string> parse_kiv_from_env_file(std::string_view text);

/// `text` rebuilt line by line with every line that begins with
/// "export KIV=" or "export LIVE=" pointing at `exe`; every other line kept.
/// Lines are joined with "\n", a final "\n" added; CRLF ends become "\n".
/// Nothing when `exe` holds a control character.
std::optional<std::string> rewrite_exe_lines(std::string_view text, std::string_view exe);

}  // namespace kiv::session_env
