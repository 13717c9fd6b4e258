/*
 * Creates empty files through open flags alone and writes no bytes. empty_marker_in opens the
 * directory first and creates the name relative to that descriptor, so swapping the directory's
 * path in between changes nothing. create_marker_exclusive leaves the decision to O_EXCL, with no
 * separate look beforehand.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/platform/disk_space.h"
#include "common/platform/marker_file.h"
#include "common/platform/os_error.h"

namespace common::marker_file {

namespace {

// Opened only to be closed again; the marker carries no content.
Status close_marker(int fd) {
  // Linux has already released the descriptor when close reports EINTR, so that is no failure and
  // must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return Status::failure(os_error::describe_errno(errno));
  return Status::success();
}

}  // namespace

Status empty_marker_in(const std::filesystem::path& dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return Status::failure("not a file name: " + std::string(name));
  }
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return Status::failure(os_error::describe_errno(errno));
  // O_NONBLOCK: a FIFO at the name must not hold the process until some
  // reader appears; on a regular file it changes nothing.
  const int fd = ::openat(dir_fd, std::string(name).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // Saved before close, which may overwrite errno; it has meaning only when fd is negative.
  const int open_err = errno;
  ::close(dir_fd);
  if (fd < 0) {
    return Error{os_error::describe_errno(open_err), disk_space::is_storage_errno(open_err)
                                                         ? Error::Kind::Storage
                                                         : Error::Kind::Other};
  }
  struct stat st {};
  // A FIFO that has a reader opens without error, so the type is judged on the descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::failure("not a regular file: " + (dir / name).string());
  }
  return close_marker(fd);
}

Result<bool> create_marker_exclusive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Of two racing callers, one creates the file and the other gets false here.
    if (errno == EEXIST) return false;
    return Error{os_error::describe_errno(errno)};
  }
  auto closed = close_marker(fd);
  if (!closed.ok()) return Error{closed.error()};
  return true;
}

}  // namespace common::marker_file
