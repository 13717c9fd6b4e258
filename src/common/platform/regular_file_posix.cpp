/*
 * All three entry points share one reader and differ only in where a relative name starts and
 * whether a size cap applies. The reader opens the name once, then takes the type, the metadata
 * and the bytes from that descriptor, never looking the name up again. A failure at any step
 * returns an error without the bytes read so far.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/platform/regular_file.h"

namespace common::regular_file {

namespace {

Result<RegularFile> read_capped(int dir_fd, const char* name, std::optional<std::size_t> max) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Result<RegularFile>::failure(os_error::describe_errno(errno));
  // Declared right after the open succeeds, so every later return closes the descriptor.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Result<RegularFile>::failure(os_error::describe_errno(errno));
  if (!S_ISREG(st.st_mode)) return Result<RegularFile>::failure("not a regular file");
  RegularFile file;
  file.mtime_epoch = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  file.owned_by_caller = st.st_uid == private_fs::current_uid();
  file.others_can_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  file.link_count = static_cast<std::uint64_t>(st.st_nlink);
  const auto too_large = [max] {
    return Result<RegularFile>::failure("larger than " + std::to_string(*max) + " bytes");
  };
  // Refuses by the reported size before reading anything; with a cap of 10, a 10-byte file passes
  // and an 11-byte one fails.
  if (max && static_cast<std::uint64_t>(st.st_size) > *max) return too_large();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<RegularFile>::failure(os_error::describe_errno(errno));
    }
    file.bytes.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one buffer beyond the cap is ever held.
    if (max && file.bytes.size() > *max) return too_large();  // grew while read
  }
  return file;
}

}  // namespace

Result<RegularFile> read_no_follow(const std::filesystem::path& path) {
  // AT_FDCWD resolves a relative path against the working directory.
  return read_capped(AT_FDCWD, path.c_str(), std::nullopt);
}

Result<RegularFile> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_capped(AT_FDCWD, path.c_str(), max_bytes);
}

Result<RegularFile> read_no_follow_at(int dir_fd, const std::string& name,
                                      std::optional<std::size_t> max_bytes) {
  return read_capped(dir_fd, name.c_str(), max_bytes);
}

}  // namespace common::regular_file
