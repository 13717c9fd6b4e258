// Reading a file that someone else placed where we look, such as a drop an
// agent leaves in its project, without being steered elsewhere: the file is
// opened without following a symbolic link in its last component, and only a
// regular file is read. Its modification time comes from the same open file,
// so both describe one file even when the name is replaced meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/core/result.h"

namespace common::regular_file {

/// A regular file's bytes and its modification time.
struct RegularFile {
  std::string bytes;
  /// Unix seconds of the last modification; nothing when unavailable.
  std::optional<std::int64_t> mtime_epoch;
  /// The file belongs to the user this process runs as.
  bool owned_by_caller = false;
  /// Its group or other write permission is set: users besides its owner
  /// may change its text.
  bool others_can_write = false;
  /// How many names the file has.
  std::uint64_t link_count = 1;

  /// No one else can have written it: others have no write permission on
  /// it and it has no other name (a hard link elsewhere would let them).
  bool closed_to_writers() const { return !others_can_write && link_count == 1; }
};

/// The regular file at `path`, opened without following a symbolic link.
/// A link, a directory, a device or any other kind of entry is an error,
/// as is a failed open or read (the error is the system's description).
Result<RegularFile> read_no_follow(const std::filesystem::path& path);

/// read_no_follow, but a file of more than `max_bytes` is an error
/// ("larger than <max_bytes> bytes") and is never read whole.
Result<RegularFile> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes);

/// read_no_follow of the entry `name` of the open folder `dir_fd` (see
/// folder_handle.h), capped when `max_bytes` is given.
Result<RegularFile> read_no_follow_at(int dir_fd, const std::string& name,
                                      std::optional<std::size_t> max_bytes);

}  // namespace common::regular_file
