// What the doctor sees of the tracked store: whether git starts, whether the
// seed exists, one row per whole worktree git lists (clean, with uncommitted
// changes, with commits of its own, or unknown when git could not tell),
// the worktrees git would prune because their folders are gone, and every
// worktree that is not whole (tracked_health.h): each admin entry git lists
// and each folder under agents/ and projects/ gets its row or its fault.
// Three parsers of git's text serve it and stand on their own.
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
    Unknown,    ///< a git query failed; `detail` says how. Never taken for clean.
  };
  Kind kind = Kind::Clean;
  std::uint64_t count = 0;
  std::string detail;

  static WorktreeState clean() { return {Kind::Clean, 0, {}}; }
  static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified, {}}; }
  static WorktreeState local_only(std::uint64_t commits) { return {Kind::LocalOnly, commits, {}}; }
  static WorktreeState unknown(std::string why) { return {Kind::Unknown, 0, std::move(why)}; }
  bool operator==(const WorktreeState&) const = default;
};

struct WorktreeRow {
  WorktreeScope scope = WorktreeScope::Bare;
  std::string name;    ///< agent id or project name; empty for the seed
  std::string branch;  ///< short branch name such as "a-<id>"; empty for the seed
  WorktreeState state;
  bool operator==(const WorktreeRow&) const = default;
};

/// A worktree that is not whole.
struct BrokenWorktree {
  WorktreeScope scope = WorktreeScope::Agent;
  std::string name;
  std::string branch;   ///< the branch it should be on, "a-<id>" or "p-<name>"
  std::string problem;  ///< what is wrong, e.g. "HEAD does not parse"
  bool operator==(const BrokenWorktree&) const = default;
};

struct DoctorStatus {
  /// The seed's row and one per whole agent or project worktree, in git's
  /// order.
  std::vector<WorktreeRow> worktrees;
  /// Worktrees git would prune: folder names of prunable entries, then the
  /// names in git's prune report not listed yet.
  std::vector<std::string> orphans;
  bool seed_initialized = false;
  bool git_missing = false;
  /// Worktrees that are not whole: admin entries git lists, in its order,
  /// then folders under agents/ and projects/ that no listed entry covers.
  std::vector<BrokenWorktree> broken;
  /// How the worktree list failed, when it did (then no folder is judged).
  std::optional<std::string> list_error;
  bool operator==(const DoctorStatus&) const = default;
};

/// One block of `git worktree list --porcelain`.
struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  ///< the full reference, "refs/heads/a-<id>"
  bool bare = false;
  bool prunable = false;
  /// The reason of a "locked" line ("" for a lock without one).
  std::optional<std::string> locked;
  bool operator==(const RawWorktreeEntry&) const = default;
};

/// Limit of each git run of doctor_status.
inline constexpr std::chrono::milliseconds STATUS_GIT_LIMIT{500};

/// The store as git sees it. Never fails: git that cannot start gives
/// `git_missing`; a seed without HEAD gives the empty record; a failed list
/// gives `list_error`, a failed status or count the Unknown state, and a
/// failed prune report no further orphans.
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
