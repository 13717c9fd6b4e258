/*
 * Asks the POSIX isatty call whether standard input is a terminal.
 */
#include <unistd.h>

#include "common/terminal.h"

namespace common::terminal {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace common::terminal
