// Agent and project worktrees of the tracked store: <tracked>/agents/<id>
// on branch a-<id> and <tracked>/projects/<name> on branch p-<name>, each a
// linked worktree of the seed (tracked_seed.h) started from `main`.
//
// A worktree is used only when it is whole (tracked_health.h): a `.git`
// alone may belong to an add that another process is still checking out,
// or to one that git never finished. A worktree the store has seen whole
// is recognised from its marker without git or a lock; any other is checked
// under the store lock, where adds take turns, and made whole:
// - absent: added (a folder deleted while its branch lives on is checked
//   out again from that branch, the history continuing);
// - a stray folder without `.git` (left by a crash or by hand): an empty one
//   is removed, a non-empty one moved aside, the worktree added and its
//   files put back over the checkout (the checked-out versions stay in the
//   branch's history);
// - a half-made worktree (an add killed at its limit: HEAD that does not
//   parse, a lock saying "initializing", an empty or partial checkout) or a
//   `.git` naming an entry that is gone: its link dropped, its entries
//   unlocked and pruned, its files moved aside, the worktree added again and
//   the files put back, with a warning naming the folder;
// - a folder whose branch was lost with the seed: the same, on a new branch
//   whose first commit holds the folder's files.
// Every git command that writes a ref or reflog runs under the store's
// identity.
//
// Files moved aside wait in <tracked>/.aside-<branch>.<pid>[.<n>] until
// they are put back. A repair that dies before that (killed in its `worktree
// add`) leaves them there; the next process that makes that worktree whole
// (any use of it, or the doctor's repair) puts them back over the checkout,
// with a warning. Names of an older build, .aside-<branch>-<pid>[-<n>], are
// read too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/result.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// agent_worktree_path or project_worktree_path of `name`; creates nothing
/// below the tracked root.
std::filesystem::path worktree_path_for(git::TrailerScope scope, std::string_view name);

/// "a-<name>" or "p-<name>".
std::string branch_name_for(git::TrailerScope scope, std::string_view name);

/// "agents" or "projects".
std::string_view scope_dir_name(git::TrailerScope scope);

/// The worktree folder of `name`, created when missing. InvalidId (before
/// any other work, even without git) when validate_id_chars refuses the
/// name; the errors of ensure_seed; for a refused add GitFailed("worktree
/// add timed out"), GitFailed("worktree add (fallback) timed out") or
/// WorktreeFailed with git's error output.
TrackedResult<std::filesystem::path> ensure_worktree(git::TrailerScope scope,
                                                     std::string_view name);

/// Makes the worktree of `name` whole under the store lock, for the
/// doctor's repair: a folder that is there, or files of it left aside, are
/// made whole (and put back) as ensure_worktree would; without either,
/// entries left locked by an interrupted add are unlocked and pruned (the
/// next use adds the worktree again).
TrackedResult<void> mend_worktree(git::TrailerScope scope, std::string_view name);

/// What every leftover folder's name begins with.
inline constexpr std::string_view ASIDE_PREFIX = ".aside-";

/// Files that a repair moved aside and did not put back.
struct LeftAside {
  /// The leftover in the tracked root.
  std::filesystem::path aside;
  /// The worktree they belong to; nothing when the name does not tell.
  std::optional<std::pair<git::TrailerScope, std::string>> owner;
};

/// The leftovers in the tracked root that hold something, by path. Reads
/// only (an older build's name may need one git query to tell its branch).
std::vector<LeftAside> files_left_aside();

/// `git worktree prune --expire=now` in the seed, under the store lock:
/// drops the entries of worktrees whose folders are gone. The error text
/// is the git runner's (or the lock's).
Status prune_stale_entries();

/// ensure_worktree for an agent id.
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);

/// ensure_worktree for a project name.
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

}  // namespace common::tracked
