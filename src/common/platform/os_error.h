// The text of an operating-system error, as the system shows every failed
// file, process or socket call: the system's own description followed by
// the error's number, so that a message can be matched and looked up.
#pragma once

#include <string>

namespace common::os_error {

/// The description of an errno value, as the system shows I/O errors:
/// "<description> (os error <number>)".
std::string describe_errno(int err);

}  // namespace common::os_error
