// Starting a live agent. For now this module only names the file through
// which the agent's running psyche wrapper announces itself: the wrapper
// writes its own pid there, a handoff rewrites it with the successor's, and
// health checks and stops read it.
//
// The file is replaced whole through an atomic rename, so a reader sees one
// whole pid or none; it lies in the private status directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace live::start {

/// <home>/status/.psyche-wrapper-<self_id>.pid; creates the status directory
/// (mode 0700) when missing. The id is joined as given: callers pass ids
/// they have validated.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

}  // namespace live::start
