// Changing this process's own environment, which every child it starts
// afterwards inherits. Only the start of a command does it, before any
// other thread runs: the C library's environment is not safe to change
// while another thread reads it.
#pragma once

#include <string>

namespace common::env_write {

/// Sets `name` to `value`, replacing any value it had; false when the
/// platform refuses (an invalid name, or no memory).
bool set(const std::string& name, const std::string& value);

}  // namespace common::env_write
