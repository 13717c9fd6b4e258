/*
 * Wraps setenv; its final argument 1 lets an existing value be overwritten.
 */
#include <stdlib.h>

#include "common/platform/env_write.h"

namespace common::env_write {

bool set(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace common::env_write
