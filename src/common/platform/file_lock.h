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
//
// A lock file must be a regular file of this user, opened without
// following a link. Anyone who can open a lock file can hold its lock for
// as long as they like, and a home that was once open to others may hold a
// lock file another user made (and may still have open): such a file is
// refused, never waited on. Nothing here ever removes or replaces it, since
// a process of ours that replaced it could take a lock that a second one,
// still looking at the old name, replaces again; `doctor --fix` moves it
// aside, and the name is free for a lock file of ours after that.
//
// A process with a time limit of its own (a hook, which Claude Code ends
// after its timeout and every step after the wait with it) bounds every
// wait on a lock once with limit_waits(): an acquire then fails after the
// limit, and its caller goes on without the step the lock guards.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/core/result.h"

namespace common::file_lock {

class FileLock {
 public:
  /// Opens `lock_path` (creating it with mode 0600 when missing; its
  /// directory must exist) and waits until this object holds its exclusive
  /// lock, or at most the limit set by limit_waits(). A symbolic link, a
  /// file that is not regular and another user's file are refused ("refusing
  /// lock file <path>: <why>"); a wait past the limit fails with "lock <path>
  /// is held by another process (waited <n> ms)"; other errors name the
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

/// From now on, every acquire() of this process waits at most `limit` for
/// a lock another holder has; with nothing, as long as it takes (as when
/// this was never called).
void limit_waits(std::optional<std::chrono::milliseconds> limit);

}  // namespace common::file_lock
