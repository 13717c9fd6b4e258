/*
 * Turns one statvfs call into byte and inode counts, and sorts errno values into storage failures
 * and others.
 */
#include <sys/statvfs.h>

#include <cerrno>

#include "common/platform/disk_space.h"
#include "common/platform/os_error.h"

namespace common::disk_space {

Result<Room> room_of(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Error{path.string() + ": " + os_error::describe_errno(errno)};
  }
  // The block counts below are in units of f_frsize; a zero there falls back to f_bsize. With unit
  // 4096, 1000 available blocks give 4096000 free bytes.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  Room room;
  room.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * unit;
  room.total_bytes = static_cast<std::uint64_t>(st.f_blocks) * unit;
  room.free_inodes = st.f_favail;
  room.total_inodes = st.f_files;
  room.read_only = (st.f_flag & ST_RDONLY) != 0;
  return room;
}

bool is_storage_errno(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EIO || err == EROFS;
}

}  // namespace common::disk_space
