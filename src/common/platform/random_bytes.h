// Bytes from the operating system's random source, for identifiers that
// other processes must not be able to guess or repeat (new session ids).
#pragma once

#include <cstddef>
#include <string>

#include "common/core/result.h"

namespace common::random_bytes {

/// `count` random bytes; the system's description of the error when the
/// source cannot be read.
Result<std::string> random_bytes(std::size_t count);

}  // namespace common::random_bytes
