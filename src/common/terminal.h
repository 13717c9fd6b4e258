// Whether a standard stream is connected to a terminal: a command that may
// read its text from standard input does so only when something is piped
// in, never waiting on a person at a terminal who was not asked.
#pragma once

namespace common::terminal {

/// True when standard input is a terminal.
bool stdin_is_terminal();

}  // namespace common::terminal
