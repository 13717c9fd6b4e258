// The room a file system has left, and whether a failed call says it had
// none. A full disk, a file system without a free inode and a failing device
// all make writes fail; kiv names such a failure with its file and cause
// and the doctor reports the room left, so the user knows what to free.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/core/result.h"

namespace common::disk_space {

/// Free room of one file system, as an unprivileged process may use it.
struct Room {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  /// Free and total inodes; both 0 when the file system does not count
  /// them (it then never runs out of them).
  std::uint64_t free_inodes = 0;
  std::uint64_t total_inodes = 0;
  /// It is mounted read-only: nothing can be written there at all.
  bool read_only = false;
};

/// The room of the file system holding `path`.
Result<Room> room_of(const std::filesystem::path& path);

/// Whether `err` (an errno value) says the file system refused to store
/// data: no space, no inode, over quota, a file too large, an I/O error or a
/// read-only file system.
bool is_storage_errno(int err);

}  // namespace common::disk_space
