// Whether a stream is an interactive terminal. Colour codes only make sense
// to a person watching one (standard error is usually a pipe or a log file
// when kiv runs under Claude Code), and a command that takes optional input
// on standard input reads it only when it is not one, so a person running
// the command by hand is not left waiting.
#pragma once

#include <cstdio>

namespace common::terminal {

/// True when `stream` is open on a terminal device.
bool is_terminal(std::FILE* stream);

/// True when standard input is a terminal.
bool stdin_is_terminal();

}  // namespace common::terminal
