// Whether a standard stream is an interactive terminal. A command that
// takes optional input on standard input reads it only when it is not one,
// so a person running the command by hand is not left waiting for input.
#pragma once

namespace common::terminal {

/// True when standard input is a terminal.
bool stdin_is_terminal();

}  // namespace common::terminal
