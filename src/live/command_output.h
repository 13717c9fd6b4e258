// What the live-agent commands print: whole lines on standard output or
// standard error, each flushed at once so that a caller reading both
// streams sees them in the order they were written.
#pragma once

#include <cstdio>
#include <string_view>

namespace live::command_output {

/// Writes `text` to `stream` and flushes it.
void write_all(std::FILE* stream, std::string_view text);

/// Writes `message` and a line feed to standard error; gives exit status 1.
int fail(std::string_view message);

/// Writes `line` and a line feed to standard output; gives exit status 0, or
/// 1 when standard output failed.
int succeed(std::string_view line);

}  // namespace live::command_output
