#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/file_lock.h"
#include "common/platform/os_error.h"

namespace common::file_lock {

namespace {

// Opens the lock file, creating it when missing. Never through a link: a
// planted one would make us create or lock another file. And only a regular
// file of ours: one another user put there could be held by them forever.
Result<int> open_lock_file(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Error{"cannot open lock file " + lock_path.string() + ": " +
                 os_error::describe_errno(errno)};
  }
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (!ours) {
    ::close(fd);
    return Error{"refusing lock file " + lock_path.string() +
                 ": it is not a regular file of this user"};
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path) {
  const auto opened = open_lock_file(lock_path);
  if (!opened.ok()) return Error{opened.error()};
  const int fd = *opened;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Error{"cannot lock " + lock_path.string() + ": " + os_error::describe_errno(err)};
  }
  return FileLock(fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& lock_path) {
  const auto opened = open_lock_file(lock_path);
  if (!opened.ok()) return Error{opened.error()};
  const int fd = *opened;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return Error{"cannot lock " + lock_path.string() + ": " + os_error::describe_errno(err)};
  }
  return std::optional<FileLock>(FileLock(fd));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file drops its lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace common::file_lock
