/*
 * Reads the switch through env::get, so a value that is not UTF-8 counts as off.
 */
#include "common/core/trace.h"

#include "common/core/env.h"

namespace common::trace {

bool enabled() {
  const auto value = env::get("NUQ_TRACE");
  return value && !value->empty() && *value != "0";
}

}  // namespace common::trace
