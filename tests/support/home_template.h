// Test helper: a home built once and handed, as a copy, to each run of a
// road that needs it in the same state (its store made, its agent started
// and crashed). Building such a home takes a dozen git runs and a `live
// start`; a copy takes one `cp`.
//
// A copy must be what a fresh build would have left, so a kept home is used
// only while that holds:
// - Paths: the home's files that name the home itself (git's links between
//   a worktree and its administrative folder) are rewritten to name the
//   copy. A home whose own path stands in a database or any other binary
//   file is not kept (SQLite's log checksums its pages; no rewrite of it
//   is sound).
// - Processes: the processes that made the home were killed before it was
//   kept, as in a fresh build, and records name them (a pid file, a
//   perch's record, a registry row). A copy is handed out only while none
//   of them runs: pids are reused, and one that passed on to a living
//   process would make a stale record look current.
// - Age: a copy is handed out only for MAX_AGE after the home was built;
//   then it is built again, so that no record's age (a pulse, a retention)
//   differs from a fresh build's by more than a few minutes.
// - Git's index: a copy's files have other inode numbers and change times
//   than the index records, so git would read each tracked file again and
//   see it as changed-then-same; an index that records any file is
//   refreshed in the copy before it is handed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class HomeTemplate {
 public:
  /// How long a kept home serves before it is built again.
  static constexpr std::chrono::minutes MAX_AGE{10};

  /// `store`: where the kept copies live (made when missing).
  explicit HomeTemplate(std::filesystem::path store);

  /// Whether a kept home can be handed out now (kept, not too old, none of
  /// its processes running).
  bool usable() const;

  /// Keeps a copy of `home` and of `project_state` (a project's `.claude`
  /// folder, which may be missing), built by the processes `pids` (all
  /// ended). Answers why it was not kept; nothing when it was.
  std::optional<std::string> keep(const std::filesystem::path& home,
                                  const std::filesystem::path& project_state,
                                  std::vector<std::uint32_t> pids);

  /// Puts a copy of the kept home at `home` (which must not exist) and of
  /// the kept project state at `project_state` (removed first). Answers
  /// why it could not; nothing when it did.
  std::optional<std::string> restore(const std::filesystem::path& home,
                                     const std::filesystem::path& project_state) const;

  /// Forgets the kept home (the next run builds one afresh).
  void drop();

 private:
  std::filesystem::path store_;
  std::optional<std::filesystem::path> home_;  // the path the kept home was built at
  bool project_state_kept_ = false;
  std::vector<std::uint32_t> pids_;
  std::chrono::steady_clock::time_point built_{};
  int generation_ = 0;
};

}  // namespace testing_support
