// The seed of the tracked store: one bare repository, <tracked>/seed, whose
// `main` holds a single empty bootstrap commit. Every agent and project
// worktree is a linked worktree of it on a branch of its own, started from
// `main`, so all their commits live in the seed's object store.
//
// Layout of the tracked root (<home>/psyches/tracked):
//   seed/                 the bare seed repository
//   agents/<id>/          agent worktrees, branch a-<id>
//   projects/<name>/      project worktrees, branch p-<name>
//   .store.lock, .locks/  the store's locks (tracked_lock.h)
//   <id>.md, <id>.log, <id>-memformat.xml   legacy flat files, imported by
//                         the migration (tracked_migrate.h)
// Anything else in the root (other subsystems' files, an old .git folder)
// is left alone.
//
// Every commit of the store is made under one identity, given with `-c` on
// the command line and never written into any configuration.
//
// Concurrency: the seed is created or completed under the store lock, so
// processes racing to first use make one bootstrap commit between them. A
// complete seed is recognised from two small files without running git or
// taking the lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/tracked_error.h"

namespace common::tracked {

/// The store's git identity.
inline constexpr std::string_view STORE_USER_NAME = "nuq-bootstrap";
inline constexpr std::string_view STORE_USER_EMAIL = "nuq-bootstrap@localhost";

/// Limit of each git command that builds the seed or adds a worktree.
inline constexpr std::chrono::milliseconds SEED_STEP_LIMIT{2000};
/// Limit of a `worktree prune`.
inline constexpr std::chrono::milliseconds PRUNE_LIMIT{500};

/// Subject of the bootstrap commit.
inline constexpr std::string_view BOOTSTRAP_SUBJECT = "init: tracked seed";

/// "-c", "user.name=<name>", "-c", "user.email=<address>".
std::vector<std::string> identity_options();

/// "-C", `dir`, identity_options(), then `tail`: the arguments of a git
/// command that writes a ref, a reflog or a commit of the store, so that
/// what git records names the store and never the user's identity.
std::vector<std::string> with_store_identity(const std::string& dir, std::vector<std::string> tail);

/// True when `seed`'s HEAD names refs/heads/main and main is set (a loose
/// or packed ref): what a finished bootstrap leaves. Runs no git.
bool seed_is_complete(const std::filesystem::path& seed);

/// Makes sure the seed exists and is complete, then lets a migration pass
/// run (its outcome ignored), and answers the seed's path. A missing or
/// partial seed (a crash after `init`, before `main` or before HEAD moved)
/// is completed under the store lock with only the steps it lacks: `init`,
/// the configuration keys, the bootstrap commit only while `main` is absent
/// (and never moving an existing `main`), the symbolic HEAD. Each git step
/// has SEED_STEP_LIMIT; the first failure ends the call (map_git_error).
TrackedResult<std::filesystem::path> ensure_seed();

}  // namespace common::tracked
