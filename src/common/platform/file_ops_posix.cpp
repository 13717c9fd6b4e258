/*
 * Renames, creates and appends through direct system calls, and hands a failed call back as the
 * bare errno text, without the path. is_exists_error relies on that: it compares the whole text,
 * so a prefix added to those errors would stop it from matching. Creating and appending share
 * write_all and also report a failed close.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/file_ops.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"

namespace common::file_ops {

namespace {

Error errno_error(int err) { return Error{os_error::describe_errno(err)}; }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    // A write may take only part of the bytes: with 10 left and n of 4, the next round writes the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::success();
}

}  // namespace

Result<std::string> read_regular_no_follow(const std::filesystem::path& path) {
  // One no-follow reader for the whole program.
  return private_fs::read_regular_file(path);
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::success();
  }
  // Only these two errors lead to the fallback; others, EEXIST among them, are the final answer.
  if (errno != EINVAL && errno != ENOSYS) return errno_error(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing target just the same; then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno_error(errno);
  // The new name is made before the old one goes, so the file has a name throughout.
  if (::unlink(from.c_str()) != 0) return errno_error(errno);
  return Status::success();
}

bool is_exists_error(const std::string& error) { return error == os_error::describe_errno(EEXIST); }

Status create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the test for an existing entry and the creation one step, so no other process can
  // slip a file in between.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  Status written = write_all(fd, bytes);
  const int closed = ::close(fd);
  // Closing can report a write error that came late; an earlier error from write_all is kept
  // instead.
  if (written.ok() && closed != 0) written = errno_error(errno);
  if (!written.ok()) ::unlink(path.c_str());
  return written;
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  // Non-blocking, so a FIFO planted there fails the open instead of hanging it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_error(errno);
  struct stat st {};
  // The check looks at the open descriptor, so swapping the name afterwards does not change which
  // file is written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{std::string(NOT_REGULAR)};
  }
  const Status written = write_all(fd, bytes);
  if (::close(fd) != 0 && written.ok()) return errno_error(errno);
  return written;
}

}  // namespace common::file_ops
