/*
 * Joins strerror's text and the number, as in "Permission denied (os error 13)".
 */
#include <cstring>

#include "common/platform/os_error.h"

namespace common::os_error {

std::string describe_errno(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace common::os_error
