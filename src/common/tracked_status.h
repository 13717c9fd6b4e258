// What the doctor sees of the tracked store: whether git starts, whether the
// seed exists, one row per worktree git lists (clean, with uncommitted
// changes, or with commits of its own) and the worktrees git would prune
// because their folders are gone. Three parsers of git's text serve it and
// stand on their own.
//
// Looking changes nothing: every git run here is a query (the status runs
// take no optional lock, which would otherwise refresh a worktree's index),
// the seed is never created, and the paths git lists serve only as the
// directory of those queries.
//
// Concurrency: stateless; a store being changed meanwhile shows up as
// whatever git answered at each step.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::tracked {

enum class WorktreeScope { Agent, Project, Bare };

/// The state of one worktree.
struct WorktreeState {
  enum class Kind {
    Clean,
    Dirty,      ///< `count`: non-empty lines of `git status --porcelain`
    LocalOnly,  ///< `count`: commits since the seed's bootstrap commit, at least 1
  };
  Kind kind = Kind::Clean;
  std::uint64_t count = 0;

  static WorktreeState clean() { return {Kind::Clean, 0}; }
  static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified}; }
  static WorktreeState local_only(std::uint64_t commits) { return {Kind::LocalOnly, commits}; }
  bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
  WorktreeScope scope = WorktreeScope::Bare;
  std::string name;    ///< agent id or project name; empty for the seed
  std::string branch;  ///< short branch name such as "a-<id>"; empty for the seed
  WorktreeState state;
  bool operator==(const WorktreeRow&) const = default;
};

struct DoctorStatus {
  /// The seed's row and one per agent or project worktree, in git's order.
  std::vector<WorktreeRow> worktrees;
  /// Worktrees git would prune: folder names of prunable entries, then the
  /// names in git's prune report not listed yet.
  std::vector<std::string> orphans;
  bool seed_initialized = false;
  bool git_missing = false;
  bool operator==(const DoctorStatus&) const = default;
};

/// One block of `git worktree list --porcelain`.
struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  ///< the full reference, "refs/heads/a-<id>"
  bool bare = false;
  bool prunable = false;
  bool operator==(const RawWorktreeEntry&) const = default;
};

/// Limit of each git run of doctor_status.
inline constexpr std::chrono::milliseconds STATUS_GIT_LIMIT{500};

/// The store as git sees it. Never fails: git that cannot start gives
/// `git_missing`; a seed without HEAD gives the empty record; any later git
/// failure counts as empty output.
DoctorStatus doctor_status();

/// The entries of git's porcelain worktree list ("\r\n" line ends allowed);
/// a block without a "worktree" line is dropped.
std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);

/// "refs/heads/a-<id>" to (Agent, id), "refs/heads/p-<name>" to (Project,
/// name); nothing for anything else or an empty name.
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref);

/// The names in git's prune report ("Removing worktrees/<name>: <reason>").
std::vector<std::string> parse_prune_orphans(std::string_view text);

}  // namespace common::tracked
