// Environment variables as the system reads them: a variable counts as set
// only when it is present and its value is valid UTF-8 text.
#pragma once

#include <optional>
#include <string>

namespace common::env {

/// The value of `name`, or nothing when it is absent or not valid UTF-8.
std::optional<std::string> get(const char* name);

/// The value of `name` when set and not empty, else nothing.
std::optional<std::string> get_non_empty(const char* name);

/// True when `name` is present at all (any value, even empty).
bool is_present(const char* name);

}  // namespace common::env
