// Agent and project worktrees of the tracked store: <tracked>/agents/<id>
// on branch a-<id> and <tracked>/projects/<name> on branch p-<name>, each a
// linked worktree of the seed (tracked_seed.h) started from `main`.
//
// A worktree counts as present exactly when <folder>/.git exists; an
// existing worktree's check runs no git and takes no lock. Creating one
// happens under the store lock, with .git checked again there, so racing
// processes create it once. A folder deleted while its branch lives on is
// checked out again from that branch, with the history continuing. A stray
// folder without .git (left by a crash or by hand) would make git refuse the
// add forever: an empty one is removed, a non-empty one is moved aside, the
// worktree added, and its files put back over the checkout (the checked-out
// versions stay in the branch's history).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/git.h"
#include "common/tracked_error.h"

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

/// ensure_worktree for an agent id.
TrackedResult<std::filesystem::path> ensure_agent_worktree(std::string_view id);

/// ensure_worktree for a project name.
TrackedResult<std::filesystem::path> ensure_project_worktree(std::string_view name);

}  // namespace common::tracked
