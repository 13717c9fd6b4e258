// An exclusive lock on a file, held for the lifetime of one object, so that
// processes that read, change and rewrite a shared small file take turns.
//
// The lock is advisory and lives on a separate lock file that is never
// removed (removing it would let two processes lock two different files of
// the same name). It is held per open file: two FileLock objects on the same
// path exclude each other even within one process, so a holder must not
// acquire the same lock again. A process forked while the lock is held
// shares it until that process starts another program (the descriptor is
// closed on exec) or ends. The operating system drops the lock when every
// holder has ended, however it ended.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace common::file_lock {

class FileLock {
 public:
  /// Opens `lock_path` (creating it with mode 0600 when missing; its
  /// directory must exist) and waits until this object holds its exclusive
  /// lock. A symbolic link at `lock_path` is never followed, and anything
  /// but a regular file of this user is refused. The error names the
  /// failing step and the OS error.
  static Result<FileLock> acquire(const std::filesystem::path& lock_path);

  /// The same without waiting: nothing when another holder has the lock.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& lock_path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  /// Releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();

  int fd_ = -1;
};

}  // namespace common::file_lock
