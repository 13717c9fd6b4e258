// Writing bytes whole to one of the process's standard streams, and reading
// one to its end (whether one is a terminal is common/platform/terminal.h's
// question). This is the platform layer for them; nothing above it asks the
// system about descriptors 0 to 2.
//
// Reads and writes go straight to the descriptor, bypassing stdio's buffer,
// so a caller that uses a stream this way must not also use it through
// stdio.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"

namespace common::std_streams {

enum class Stream { In, Out, Err };

/// Writes every byte of `bytes` to `stream`, continuing short writes and
/// writes a signal interrupted, so a stop request never leaves half a line
/// behind. Fails with the system's error (a reader that went away, a full
/// disk).
Status write_all(Stream stream, std::string_view bytes);

/// Everything `stream` gives until its end (on a terminal: the end-of-file
/// key, asked for once). Fails with the system's error when a read fails
/// (a failing device, a descriptor not open for reading, a folder): what
/// came before it is not the whole input, so none of it is given.
Result<std::string> read_to_end(Stream stream);

}  // namespace common::std_streams
