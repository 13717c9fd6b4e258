// Whether a worktree of the tracked store is whole, and what is wrong with
// it when it is not.
//
// A worktree is whole when its folder holds a `.git` file naming an
// administrative entry under <seed>/worktrees, that entry names the folder
// back, no add of git's is still marked unfinished there (its `locked` file
// saying "initializing"), the entry's HEAD names the worktree's branch, and
// that branch resolves to a commit. git writes `.git` early in a `worktree
// add`, before HEAD is set and the files are checked out, and a git killed
// at its limit never clears its "initializing" lock, so `.git` alone says
// nothing about wholeness.
//
// Once the store has seen a worktree whole (under the store lock), it
// writes a marker into the worktree's administrative entry, holding the
// folder's path. Later checks of that worktree read four small files and
// run no git: the marker goes with the entry when git prunes it or the seed
// is lost, and the `.git` link, HEAD and lock are read again each time.
//
// Everything here only reads, except mark_whole and unlock_interrupted_adds,
// which the caller runs under the store lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// The marker file in a worktree's administrative entry.
inline constexpr std::string_view WHOLE_MARKER = "kiv-whole";

/// What git's `locked` file says while its `worktree add` has not finished.
inline constexpr std::string_view ADD_IN_PROGRESS = "initializing";

/// Why a worktree is not whole.
struct WorktreeFault {
  enum class Kind {
    Missing,         ///< no folder at all
    NoGitLink,       ///< a folder without `.git`
    BadGitLink,      ///< `.git` names no administrative entry of the seed
    AdminGone,       ///< `.git` names an entry that does not exist
    AdminElsewhere,  ///< the entry names another folder
    AddInterrupted,  ///< the entry is still locked "initializing"
    HeadUnparsable,  ///< the entry's HEAD is no reference to the branch
    BranchMissing,   ///< HEAD names the branch, which resolves to no commit
  };
  Kind kind = Kind::Missing;
  /// What is wrong, as a phrase for a report: "HEAD does not parse".
  std::string problem;
  bool operator==(const WorktreeFault&) const = default;
};

/// The administrative entry `<folder>/.git` names (git.h).
using git::linked_admin;

/// True when `admin`'s `locked` file says git's add never finished.
bool add_interrupted(const std::filesystem::path& admin);

/// Whether two paths name the same place (git.h).
using git::same_place;

/// The faults that files alone show, in the order of the Kind list up to
/// HeadUnparsable; nothing when the files look whole. Runs no git.
std::optional<WorktreeFault> fault_in_files(const std::filesystem::path& seed,
                                            const std::filesystem::path& folder,
                                            std::string_view branch);

/// fault_in_files, then whether HEAD resolves to a commit (one git query).
/// GitFailed or GitUnavailable when git gives no clear answer: a worktree is
/// never called whole or broken on a guess.
TrackedResult<std::optional<WorktreeFault>> find_fault(const std::filesystem::path& seed,
                                                       const std::filesystem::path& folder,
                                                       std::string_view branch);

/// True when the store has seen this worktree whole and its link, lock and
/// HEAD still say so. Runs no git and takes no lock.
bool marked_whole(const std::filesystem::path& folder, std::string_view branch);

/// Writes the marker for the whole worktree at `folder`. Caller holds the
/// store lock and has just found it whole.
Status mark_whole(const std::filesystem::path& folder);

/// The administrative entries under `seed` whose back link names `folder`.
std::vector<std::filesystem::path> admin_entries_naming(const std::filesystem::path& seed,
                                                        const std::filesystem::path& folder);

/// Removes the "initializing" lock of every entry naming `folder`, so that
/// git's prune can drop them; answers how many it unlocked. Caller holds the
/// store lock (no add of ours is running).
int unlock_interrupted_adds(const std::filesystem::path& seed, const std::filesystem::path& folder);

}  // namespace common::tracked
