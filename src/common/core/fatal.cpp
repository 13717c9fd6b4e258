/*
 * Raises the fatal stop as an exception, so the stack unwinds first.
 */
#include "common/core/fatal.h"

namespace common {

void fatal(const std::string& message) { throw FatalError(message); }

}  // namespace common
