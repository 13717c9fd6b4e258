// The locks of the tracked store. Git keeps its own repository consistent,
// but not the store's steps that span several git commands, nor two
// commits racing for one worktree's index:
// - the store lock (<tracked>/.store.lock) is held while the seed is created
//   or completed, while a worktree is created (and the stale entries git
//   would trip over are pruned), and while a migration pass moves files;
// - one lock per worktree (<tracked>/.locks/<branch>.lock, outside every
//   worktree so no commit ever stages it) is held while files are staged and
//   committed in that worktree, so commits take turns instead of failing on
//   git's index.lock.
// Lock files live in the tracked root with names the legacy import never
// takes for agent files, and are never removed (see file_lock.h).
//
// The store lock may be taken again by the thread that holds it (the
// migration ensures worktrees, which ensure the seed); only the outermost
// hold locks the file. Worktree locks are not re-entrant. Order: the store
// lock before a worktree lock, never the other way round, so ensure a
// worktree before taking its lock.
//
// Concurrency: processes and threads exclude each other on both kinds of
// lock; the operating system drops a lock whose holder died.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/platform/file_lock.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// <tracked>/.store.lock
std::filesystem::path store_lock_path();

/// <tracked>/.locks: the worktree locks, and any other lock of one agent's
/// files in the store.
std::filesystem::path locks_dir();

/// <tracked>/.locks/<branch>.lock, with the branch of `scope` and `name`.
std::filesystem::path worktree_lock_path(git::TrailerScope scope, std::string_view name);

/// A hold of the store lock for the lifetime of the object.
class StoreLock {
 public:
  /// Waits for the store lock, or joins the hold this thread already has.
  /// Io when the lock file cannot be opened or locked.
  static TrackedResult<StoreLock> acquire();

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(std::optional<file_lock::FileLock> lock) : lock_(std::move(lock)) {}

  std::optional<file_lock::FileLock> lock_;  // only the outermost hold has it
  bool active_ = true;
};

/// Waits for the lock of one worktree. Io when it cannot be taken.
TrackedResult<file_lock::FileLock> lock_worktree(git::TrailerScope scope, std::string_view name);

}  // namespace common::tracked
