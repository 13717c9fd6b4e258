// The doctor's look at the room left on the home's file system. Every
// message, record and commit of kiv is a write under the home: with no
// space or no inode left, sends fail and hooks cannot mark what they
// showed, and the other checks' errors would only name the files. This row
// names the cause itself.
//
// Row "disk": free space and free inodes of the file system holding the
// home (the nearest existing folder above it when the home is missing).
// Pass with both figures; Warn when either runs low (below LOW_FREE_BYTES,
// or LOW_FREE_INODES on a file system that counts inodes); Fail when either
// is gone, since nothing can then be stored; Warn when the file system
// cannot be asked.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/platform/disk_space.h"
#include "kiv/doctor.h"

namespace kiv::doctor {

/// Free space below which the row warns.
inline constexpr std::uint64_t LOW_FREE_BYTES = 64ull * 1024 * 1024;
/// Free inodes below which the row warns.
inline constexpr std::uint64_t LOW_FREE_INODES = 1000;

/// The row for the room `room` of the file system at `where`.
DiagRow disk_row(const std::filesystem::path& where, const common::disk_space::Room& room);

/// The row "disk" for the file system holding `home`.
DiagRow check_disk_room(const std::filesystem::path& home);

}  // namespace kiv::doctor
