/*
 * Serialises work on the tracked store through lock files: one for the whole store, counted per
 * thread so nested holds share it, and one per worktree branch, locked anew at each call.
 */
#include "common/tracked/tracked_lock.h"

#include <system_error>

#include "common/home/kivery.h"
#include "common/platform/private_fs.h"

namespace common::tracked {

namespace fs = std::filesystem;

namespace {

thread_local int store_lock_depth = 0;

std::string branch_for(git::TrailerScope scope, std::string_view name) {
  return scope == git::TrailerScope::Agent ? kivery::agent_branch(name)
                                           : kivery::project_branch(name);
}

}  // namespace

fs::path store_lock_path() { return kivery::tracked_root() / ".store.lock"; }

fs::path locks_dir() { return kivery::tracked_root() / ".locks"; }

fs::path worktree_lock_path(git::TrailerScope scope, std::string_view name) {
  return locks_dir() / (branch_for(scope, name) + ".lock");
}

TrackedResult<StoreLock> StoreLock::acquire() {
  if (store_lock_depth > 0) {
    // With depth 1 this makes 2 and returns an object without a file lock, so the outermost object
    // must outlive the nested ones.
    ++store_lock_depth;
    return StoreLock(std::nullopt);
  }
  auto lock = file_lock::FileLock::acquire(store_lock_path());
  if (!lock) return TrackedError::io(lock.error());
  // Counted only once the file is locked, so a failed acquire leaves the depth at 0.
  ++store_lock_depth;
  return StoreLock(std::move(*lock));
}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : lock_(std::move(other.lock_)), active_(other.active_) {
  // A moved-from optional still counts as engaged, so it is emptied here; clearing active_ makes
  // the two destructors lower the depth once.
  other.lock_.reset();
  other.active_ = false;
}

StoreLock::~StoreLock() {
  if (!active_) return;
  --store_lock_depth;
  lock_.reset();
}

TrackedResult<file_lock::FileLock> lock_worktree(git::TrailerScope scope, std::string_view name) {
  const fs::path path = worktree_lock_path(scope, name);
  // Another user's lock folder (or one open to others) could hold their
  // locks on our worktrees.
  if (auto st = private_fs::ensure_private_dir(path.parent_path(), "tracked lock directory");
      !st.ok()) {
    return TrackedError::io(st.error());
  }
  auto lock = file_lock::FileLock::acquire(path);
  if (!lock) return TrackedError::io(lock.error());
  return std::move(*lock);
}

}  // namespace common::tracked
