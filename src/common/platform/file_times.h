// When a file came into being, and when its status last changed. Most Linux
// file systems keep a file's creation ("birth") time beside its
// modification time; some (older ones, some network and overlay mounts) do
// not, and then there is no answer. Every file system keeps the status
// change time: it moves whenever the file is written, or linked, unlinked
// or renamed under any of its names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace common::file_times {

/// The creation time of the file at `path`, following a symbolic link;
/// nothing when its metadata cannot be read or the file system keeps no
/// creation time.
std::optional<std::chrono::system_clock::time_point> creation_time(
    const std::filesystem::path& path);

/// The status change time of the file at `path` (not following a symbolic
/// link), nanoseconds since the Unix epoch; nothing when it cannot be read.
std::optional<std::int64_t> status_change_time_ns(const std::filesystem::path& path);

}  // namespace common::file_times
