#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "common/core/hook_road.h"
#include "common/platform/file_lock.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"

namespace common::file_lock {

namespace {

using Clock = std::chrono::steady_clock;

// The wait limit of limit_waits() in milliseconds; negative: none.
std::atomic<long long> wait_limit_ms{-1};

// Opens the lock file and checks what was opened: never through a link
// (a planted one would make us create or lock another file), never
// blocking on a pipe, and only a regular file of ours.
Result<int> open_lock_file(const std::filesystem::path& lock_path) {
  const int fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return Error{"refusing lock file " + lock_path.string() + ": it is a symbolic link"};
    return Error{"cannot open lock file " + lock_path.string() + ": " +
                 os_error::describe_errno(err)};
  }
  // Made 0600, so one open to others was opened up since (a home once open
  // to them): they may have it open still, and hold its lock for as long as
  // they like whatever its mode is now. Refused like theirs.
  if (std::string why = private_fs::open_file_refusal(fd, true); !why.empty()) {
    ::close(fd);
    return Error{"refusing lock file " + lock_path.string() + ": " + why};
  }
  return fd;
}

// One flock call, again after a signal: 0, or the errno of the failure
// (EWOULDBLOCK when `how` does not wait and another holder has the lock).
int lock_once(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Takes the lock on `fd`, waiting at most `limit` when there is one; 0, or
// the errno of the failure (EWOULDBLOCK when the limit passed). Polled:
// flock has no time limit of its own, and a signal to cut it short would be
// process-wide state. The first try takes a free lock with one call.
int lock_within(int fd, std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return lock_once(fd, LOCK_EX);
  const auto deadline = Clock::now() + *limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int err = lock_once(fd, LOCK_EX | LOCK_NB);
    if (err != EWOULDBLOCK) return err;
    const auto now = Clock::now();
    if (now >= deadline) return err;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

KIV_HOOK_ROAD void limit_waits(std::optional<std::chrono::milliseconds> limit) {
  wait_limit_ms = limit ? std::max<long long>(limit->count(), 0) : -1;
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path) {
  auto fd = open_lock_file(lock_path);
  if (!fd.ok()) return Error{fd.error()};
  const long long ms = wait_limit_ms;
  const auto limit = ms < 0
                         ? std::nullopt
                         : std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
  if (const int err = lock_within(*fd, limit); err != 0) {
    ::close(*fd);
    if (err == EWOULDBLOCK) {
      return Error{"lock " + lock_path.string() + " is held by another process (waited " +
                   std::to_string(ms) + " ms)"};
    }
    return Error{"cannot lock " + lock_path.string() + ": " + os_error::describe_errno(err)};
  }
  return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& lock_path) {
  auto fd = open_lock_file(lock_path);
  if (!fd.ok()) return Error{fd.error()};
  if (const int err = lock_once(*fd, LOCK_EX | LOCK_NB); err != 0) {
    ::close(*fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return Error{"cannot lock " + lock_path.string() + ": " + os_error::describe_errno(err)};
  }
  return std::optional<FileLock>(FileLock(*fd));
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
