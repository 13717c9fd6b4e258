// Commits into a worktree of the tracked store. A commit stages the named
// files one by one, then commits under the store's identity with a message
// of the subject, an empty line and the provenance trailers of the
// committing process's current directory (not of the worktree), taken
// afresh for every commit.
//
// Concurrency: commits of one worktree take turns under its worktree lock
// (tracked_lock.h). Under that lock a git lock file older than the commit's
// limit can only be the leftover of a git killed at its limit, which would
// fail every later commit; it is removed, with a warning.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/git.h"
#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// Limit of each "add" and "commit" of an ordinary payload commit.
inline constexpr std::chrono::milliseconds COMMIT_LIMIT{500};

/// The first line of `body`, trimmed, cut to 50 characters (Unicode scalar
/// values) with "…" after a cut; empty for a blank first line.
std::string cap_short_50(std::string_view body);

/// "<kind>: <id> <event> — <excerpt>", or "<kind>: <id> <event>" when the
/// excerpt (cap_short_50 of `body`) is empty. Nothing is validated.
std::string compose_commit_subject(std::string_view kind, std::string_view agent_id,
                                   std::string_view event, std::string_view body);

/// Stages `files` (paths relative to `folder`) in order and commits them
/// with `subject` and the trailers of `scope`, each git command under
/// `limit`. A path that is absolute or climbs out with ".." is refused
/// (GitFailed) before git runs. The first failing git command ends a try
/// (map_git_error); a try git refused that left the files uncommitted is
/// made once more, and the second try's failure is the call's. A commit
/// with nothing changed fails with git's output.
/// A commit git made whose subject is not `subject` (git commits the
/// message it reads back from a file it could not write whole) fails
/// (GitFailed), the branch moved back to the commit's parent.
TrackedResult<void> commit_worktree_payload(const std::filesystem::path& folder,
                                            const std::vector<std::string>& files,
                                            std::string_view subject, git::TrailerScope scope,
                                            std::chrono::milliseconds limit);

/// commit_worktree_payload for a caller that already holds the lock of this
/// worktree (lock_worktree), so that what it does around the commit happens
/// in the same turn.
TrackedResult<void> commit_worktree_payload_locked(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& files,
                                                   std::string_view subject,
                                                   git::TrailerScope scope,
                                                   std::chrono::milliseconds limit);

/// ensure_agent_worktree(agent_id), then commit_worktree_payload there with
/// scope Agent and `limit`.
TrackedResult<void> commit_agent_payload_with_timeout(std::string_view agent_id,
                                                      const std::vector<std::string>& files,
                                                      std::string_view subject,
                                                      std::chrono::milliseconds limit);

/// Whether every one of `files` (paths relative to `folder`, a worktree)
/// stands in the folder as its last commit holds it, nothing staged or
/// changed: a commit that failed with nothing to commit left them
/// committed. False when git cannot tell.
bool committed_as_they_stand(const std::filesystem::path& folder,
                             const std::vector<std::string>& files,
                             std::chrono::milliseconds limit = COMMIT_LIMIT);

/// commit_agent_payload_with_timeout with COMMIT_LIMIT.
TrackedResult<void> commit_agent_payload(std::string_view agent_id,
                                         const std::vector<std::string>& files,
                                         std::string_view subject);

}  // namespace common::tracked
