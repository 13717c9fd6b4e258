// Whether an output stream is a terminal, for output that only makes sense
// to a person watching one (colour codes). Standard error is usually a pipe
// or a log file when kiv runs under Claude Code or from another program.
#pragma once

#include <cstdio>

namespace common::terminal {

/// True when `stream` is open on a terminal device.
bool is_terminal(std::FILE* stream);

}  // namespace common::terminal
