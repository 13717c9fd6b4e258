// The switch for extra diagnostic lines: on when NUQ_TRACE is set to anything
// but the empty text or "0". Read afresh at every call, never cached.
#pragma once

namespace common::trace {

/// True when NUQ_TRACE is set to a text that is neither empty nor exactly "0".
bool enabled();

}  // namespace common::trace
