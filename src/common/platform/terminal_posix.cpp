/*
 * Asks isatty() about the descriptor beneath a stream.
 */
#include <unistd.h>

#include "common/platform/terminal.h"

namespace common::terminal {

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const int fd = ::fileno(stream);
  // A stream with no descriptor gives -1 and counts as no terminal.
  return fd >= 0 && ::isatty(fd) == 1;
}

bool stdin_is_terminal() { return is_terminal(stdin); }

}  // namespace common::terminal
