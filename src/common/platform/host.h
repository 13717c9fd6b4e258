// The machine as the operating system names it. The one place that asks the
// platform for the host name; callers decide how to show it.
#pragma once

#include <optional>
#include <string>

namespace common::host {

/// The host name as the system reports it (raw bytes, possibly not UTF-8),
/// or nothing when it cannot be read or is empty.
std::optional<std::string> host_name();

}  // namespace common::host
