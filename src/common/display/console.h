// The two one-line notices that commands write to standard error: a status
// line with an icon the caller picks, cyan on a terminal, and a warning line
// with a fixed warning sign, red on a terminal. Colour codes go out only when
// the stream is a terminal and NO_COLOR is not set (https://no-color.org: any
// value but the empty text); elsewhere (a pipe, a log file, Claude Code's
// capture) the same line is written without them. Each line goes out in a
// single write so that lines from processes sharing a terminal do not
// interleave mid-line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace common::console {

/// ESC "[36m" icon " " message ESC "[0m" "\n"; without `colour`, just
/// icon " " message "\n".
std::string status_line(std::string_view icon, std::string_view message, bool colour = true);

/// ESC "[31m" "⚠" " " message ESC "[0m" "\n"; without `colour`, just
/// "⚠" " " message "\n".
std::string warning_line(std::string_view message, bool colour = true);

/// True when lines written to `out` carry colour: `out` is a terminal and
/// NO_COLOR is absent or empty.
bool wants_colour(std::FILE* out);

/// Writes status_line(icon, message, wants_colour(out)) to `out` in one write.
void write_status_line(std::FILE* out, std::string_view icon, std::string_view message);

/// Writes warning_line(message, wants_colour(out)) to `out` in one write.
void write_warning_line(std::FILE* out, std::string_view message);

/// Writes the status line to standard error; nothing goes to standard output.
void eprint_status_line(std::string_view icon, std::string_view message);

/// Writes the warning line to standard error; nothing goes to standard output.
void eprint_warning_line(std::string_view message);

}  // namespace common::console
