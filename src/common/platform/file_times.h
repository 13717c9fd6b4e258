// When a file came into being. Most Linux file systems keep a file's
// creation ("birth") time beside its modification time; some (older ones,
// some network and overlay mounts) do not, and then there is no answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace common::file_times {

/// The creation time of the file at `path`, following a symbolic link;
/// nothing when its metadata cannot be read or the file system keeps no
/// creation time.
std::optional<std::chrono::system_clock::time_point> creation_time(
    const std::filesystem::path& path);

}  // namespace common::file_times
