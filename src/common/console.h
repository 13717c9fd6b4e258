// The two coloured one-line notices that commands write to standard error: a
// cyan status line with an icon the caller picks, and a red warning line
// with a fixed warning sign. Colour is always on; there is no terminal check.
// Each line goes out in a single write so that lines from processes sharing
// a terminal do not interleave mid-line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace common::console {

/// ESC "[36m" icon " " message ESC "[0m" "\n"
std::string status_line(std::string_view icon, std::string_view message);

/// ESC "[31m" "⚠" " " message ESC "[0m" "\n"
std::string warning_line(std::string_view message);

/// Writes status_line(icon, message) to `out` in one write.
void write_status_line(std::FILE* out, std::string_view icon, std::string_view message);

/// Writes warning_line(message) to `out` in one write.
void write_warning_line(std::FILE* out, std::string_view message);

/// Writes the status line to standard error; nothing goes to standard output.
void eprint_status_line(std::string_view icon, std::string_view message);

/// Writes the warning line to standard error; nothing goes to standard output.
void eprint_warning_line(std::string_view message);

}  // namespace common::console
